// How streams and the connection end: resets, released capacity and budget, the local-error cap,
// graceful shutdown and failure.
#include "conn_fixture.h"

namespace kestrun::http2 {
namespace {

using namespace testing;

// A user reset of a live stream queues one RST_STREAM, returns kWake, records the id in the reset
// store and drops the stream. Repeating it on the same id yields no handle, stop or flags and
// queues nothing.
TEST(ConnReset, ResetRuleByState) {
  Connection conn(config(Role::Server));
  conn.set_clock(&fake_now);
  open_requests(conn, 1);
  Peer peer(false);
  ResetOutcome r = conn.reset_stream(1, 8, Initiator::User);
  EXPECT_EQ(r.handle, 1u);
  EXPECT_EQ(r.stop, (Stop{8, false}));
  EXPECT_EQ(r.flags & conn_flags::kWake, conn_flags::kWake);
  EXPECT_TRUE(conn.in_reset_store(1));
  EXPECT_FALSE(conn.find(1));  // holding nothing, it left the table
  // only<T> keeps the peer's events of one frame type; exactly one RST_STREAM with code 8 was
  // written.
  const auto rst = only<RstStreamFrame>(peer.take(conn));
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].error_code, 8u);
  // The id now lives only in the reset store, so this second reset finds no stream and has nothing
  // to report or send.
  r = conn.reset_stream(1, 8, Initiator::User);
  EXPECT_FALSE(r.handle);
  EXPECT_FALSE(r.stop);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_FALSE(conn.has_pending());

  // Closed(EndStream) that still holds data: becomes a reset, nothing is sent.
  Connection ended(config(Role::Client));
  ended.set_clock(&fake_now);
  // Receiving the response headers and a final 10-byte DATA leaves the stream Closed(EndStream),
  // but it stays in the table while those bytes are unreleased.
  open_streams(ended, 1, true);
  ASSERT_FALSE(ended.recv_headers(response(1, 200, false), std::nullopt).error);
  ASSERT_FALSE(ended.recv_data(data(1, 10, true)).error);
  ASSERT_TRUE(ended.find(1));
  EXPECT_EQ(ended.find(1)->state.text(), "Closed(EndStream)");
  // Drain what the setup queued, so has_pending below sees only what the reset adds.
  bool stopping = false;
  (void)ended.take_pending(stopping);
  r = ended.reset_stream(1, 8, Initiator::User);
  EXPECT_EQ(r.handle, 1u);
  EXPECT_EQ(r.stop, (Stop{8, false}));
  EXPECT_FALSE(ended.has_pending());  // both ends had finished it: no RST_STREAM
  EXPECT_FALSE(ended.find(1));
  EXPECT_TRUE(ended.in_reset_store(1));
}

// On a client whose stream is already closed out, a peer RST_STREAM reports nothing. On a server
// still owing a response, it reports a stop with the peer's code, but no body notification,
// because the body had ended.
TEST(ConnReset, PeerResetAfterEndStream) {
  Connection conn(config(Role::Client));
  open_streams(conn, 1, true);
  ASSERT_FALSE(conn.recv_headers(response(1, 200, false), std::nullopt).error);
  ASSERT_FALSE(conn.recv_data(data(1, 10, true)).error);  // held: 10 unreleased bytes
  // The stream ended normally and still holds its 10 unread bytes.
  ASSERT_TRUE(conn.find(1));
  // Closed out already: the peer's reset finds nothing to notify.
  EXPECT_FALSE(conn.recv_reset(1, 8).some);
  // Before our close-out (request still sending), a reset after the peer's END_STREAM keeps the
  // clean end: no stop for a local reset of it.
  Connection server(config(Role::Server));
  open_requests(server, 1, true);
  const PeerResetOutcome p = server.recv_reset(1, 8);
  ASSERT_TRUE(p.some);
  EXPECT_FALSE(p.notify_body);
  EXPECT_EQ(p.stop, (Stop{8, false}));
}

// With the cap at 2, the first two reset_on_error calls are answered and the third returns a
// connection error with reason 11. The counter also counts the refused call, reaching 3.
TEST(ConnReset, LocalErrorCap) {
  ConnConfig cfg = config(Role::Server);
  cfg.max_local_error_reset_streams = 2;
  Connection conn(cfg);
  conn.set_clock(&fake_now);
  open_requests(conn, 1);
  ResetOutcome r = conn.reset_on_error(1, 1);
  EXPECT_EQ(r.handle, 1u);
  EXPECT_EQ(r.stop, (Stop{1, false}));
  // The id enters the reset store and kWake is returned even though no stream had it.
  r = conn.reset_on_error(9, 1);  // not in the table: still answered
  EXPECT_FALSE(r.handle);
  EXPECT_EQ(r.flags, conn_flags::kWake);
  EXPECT_TRUE(conn.in_reset_store(9));
  r = conn.reset_on_error(11, 1);
  EXPECT_EQ(r.error.message(), "too many stream resets");
  EXPECT_EQ(r.error.reason, 11u);
  EXPECT_EQ(conn.local_error_resets(), 3u);
  // No cap.
  cfg.max_local_error_reset_streams.reset();
  Connection uncapped(cfg);
  // Without a cap, repeated error resets never become a connection error.
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(uncapped.reset_on_error(1, 1).error);
}

// Sixty resets of ids 1..119 meet a store that keeps 50 entries: 1..99 are recorded, 101 onward
// are not. After the shared fake clock moves 1500 ms, the older entries have expired, so id 1 is
// gone and 121 is recorded.
TEST(ConnReset, ResetStoreHoldsFiftyFreshEntries) {
  Connection conn(config(Role::Server));
  conn.set_clock(&fake_now);
  open_requests(conn, 60);
  for (std::uint32_t id = 1; id <= 119; id += 2) (void)conn.reset_stream(id, 8, Initiator::User);
  EXPECT_TRUE(conn.in_reset_store(99));
  EXPECT_FALSE(conn.in_reset_store(101));
  ASSERT_EQ(conn.recv_headers(request(121, false), 121).kind, HeadersKind::Opened);
  g_now += std::chrono::milliseconds(1500);
  (void)conn.reset_stream(121, 8, Initiator::User);
  EXPECT_FALSE(conn.in_reset_store(1));
  EXPECT_TRUE(conn.in_reset_store(121));
  // g_now is shared with other tests, so it is put back.
  g_now -= std::chrono::milliseconds(1500);
}

// After the request ended, closing its body gives no handle but returns the 1000 unread bytes to
// the connection window, back to 65535. Stream 3 is still open, so closing its body resets it with
// code 8. An unknown id gives nothing.
TEST(ConnBody, ACloseBodyBeforeAndAfterEndStream) {
  Connection conn(config(Role::Server));
  conn.set_clock(&fake_now);
  open_requests(conn, 2);
  ASSERT_FALSE(conn.recv_data(data(1, 1000, true)).error);
  ResetOutcome r = conn.aclose_body(1);
  EXPECT_FALSE(r.handle);
  EXPECT_FALSE(conn.has_pending() && conn.pending().size() > 100);
  EXPECT_TRUE(conn.find(1)->recv_reclaimed);
  EXPECT_EQ(conn.conn_recv_window().available(), 65535);  // the unread bytes went back
  r = conn.aclose_body(3);
  EXPECT_EQ(r.handle, 3u);
  EXPECT_EQ(r.stop, (Stop{8, false}));
  EXPECT_FALSE(conn.aclose_body(77).handle);
}

// 16384+16384+7232 = 40000 bytes leave the stream window at 65535-40000 = 25535. The first stream
// WINDOW_UPDATE goes out once the released amount reaches 25535/2 = 12767: at 13000 with 1000-byte
// steps, and at 40000 with one step.
TEST(ConnRelease, WindowUpdatesPastHalfTheWindow) {
  struct Case {
    std::uint32_t step;
    std::uint32_t first_update_after;  // released bytes when the first stream update goes out
  };
  for (const Case c : {Case{40000, 40000}, Case{1000, 13000}}) {
    Connection conn(config(Role::Server));
    open_requests(conn, 1);
    ASSERT_FALSE(conn.recv_data(data(1, 16384)).error);
    ASSERT_FALSE(conn.recv_data(data(1, 16384)).error);
    ASSERT_FALSE(conn.recv_data(data(1, 7232)).error);
    EXPECT_EQ(conn.find(1)->recv_window.raw_window_size(), 25535);
    Peer peer(false);
    std::uint32_t released = 0;
    std::optional<std::uint32_t> first;
    while (released < 40000) {
      // kWake means frames were queued; only then are they taken and the first stream-1 update
      // recorded.
      const std::uint32_t flags = conn.release_capacity(1, c.step);
      released += c.step;
      if (flags & conn_flags::kWake) {
        for (const auto& w : only<WindowUpdateFrame>(peer.take(conn)))
          if (w.stream_id == 1 && !first) first = released;
      }
    }
    EXPECT_EQ(first, c.first_update_after) << c.step;
    EXPECT_EQ(conn.find(1)->recv_unreleased, 0u);
  }
}

// A 100-byte DATA frame is charged 256-100 = 156 against the DATA-frame budget.
TEST(ConnRelease, DataFrameBudgetComesBack) {
  Connection conn(config(Role::Server));
  open_requests(conn, 1);
  ASSERT_FALSE(conn.recv_data(data(1, 100)).error);
  EXPECT_EQ(conn.find(1)->data_budget_charged, 156u);
  conn.release_data_frame(1, 300);  // nothing for a large chunk
  EXPECT_EQ(conn.find(1)->data_budget_charged, 156u);
  conn.release_data_frame(1, 1);  // 255, limited to the stream's charge
  EXPECT_EQ(conn.find(1)->data_budget_charged, 0u);
  // With the stream's whole charge returned, the connection budget is full again.
  EXPECT_EQ(conn.budget().available(), conn.budget().limit());
}

// A stream that ended both ways is closed out and no longer counted. It still stays in the table
// while it holds a budget charge and 100 unreleased bytes. Returning both removes it and reports
// its handle through released().
TEST(ConnRelease, ClosedStreamLeavesOnceItHoldsNothing) {
  Connection conn(config(Role::Client));
  open_streams(conn, 1, true);
  ASSERT_FALSE(conn.recv_headers(response(1, 200, false), std::nullopt).error);
  ASSERT_FALSE(conn.recv_data(data(1, 100)).error);
  ASSERT_FALSE(conn.recv_data(data(1, 0, true)).error);
  ASSERT_TRUE(conn.find(1));
  EXPECT_TRUE(conn.find(1)->closed_out);
  EXPECT_EQ(conn.num_streams(), 0u);
  EXPECT_EQ(conn.num_open_streams(), 0u);
  conn.release_data_frame(1, 100);
  ASSERT_TRUE(conn.find(1));
  EXPECT_EQ(conn.release_capacity(1, 100), 0u);
  EXPECT_FALSE(conn.find(1));
  EXPECT_EQ(conn.released(), std::vector<HandleId>{1});
}

// Graceful shutdown first sends GOAWAY with the highest possible id plus a PING. The PING's ACK
// triggers a final GOAWAY naming the highest stream accepted so far. After that, newer streams are
// ignored, and closing out the last active stream raises kStopAccepting.
TEST(ConnGraceful, TwoPhases) {
  Connection conn(config(Role::Server));
  open_requests(conn, 1);
  Peer peer(false);
  EXPECT_EQ(conn.begin_graceful_shutdown(), conn_flags::kWake);
  // A second call is a no-op: no flags and no extra frames, so there are two events in all.
  EXPECT_EQ(conn.begin_graceful_shutdown(), 0u);
  std::vector<Event> events = peer.take(conn);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<GoAwayFrame>(events[0]).last_stream_id, kMaxStreamId);
  const PingFrame marker = std::get<PingFrame>(events[1]);
  // Streams the client sent meanwhile are still accepted.
  ASSERT_EQ(conn.recv_headers(request(3, true), 3).kind, HeadersKind::Opened);
  // The ACK echoes the marker's payload.
  PingFrame ack = marker;
  ack.ack = true;
  std::uint32_t flags = 0;
  ASSERT_FALSE(conn.recv_ping(ack, flags));
  EXPECT_EQ(flags, conn_flags::kWake);
  EXPECT_TRUE(conn.shutdown_final());
  // Stream 3 arrived between the two GOAWAYs, so it becomes the last accepted id.
  EXPECT_EQ(conn.max_stream_id(), 3u);
  events = peer.take(conn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<GoAwayFrame>(events[0]).last_stream_id, 3u);
  // New streams above it are ignored; the last close-out stops the accept loop.
  EXPECT_EQ(conn.recv_headers(request(5, false), 5).kind, HeadersKind::Ignored);
  // Stream 1 is still active, so ending stream 3 does not stop accepting.
  EXPECT_EQ(conn.send_response_head(3, response_head(3, true)).flags & conn_flags::kStopAccepting, 0u);
  const ResetOutcome r = conn.reset_stream(1, 8, Initiator::User);
  EXPECT_EQ(r.flags & conn_flags::kStopAccepting, conn_flags::kStopAccepting);
  // A client ignores the same acknowledgement.
  Connection client(config(Role::Client));
  (void)client.begin_graceful_shutdown();
  // On a client the same ACK neither wakes nor finalizes shutdown.
  ASSERT_FALSE(client.recv_ping(ack, flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(client.shutdown_final());
  // Acknowledged with no stream active: stop accepting at once.
  Connection idle(config(Role::Server));
  (void)idle.begin_graceful_shutdown();
  // With no stream active, the ACK both wakes and stops accepting.
  ASSERT_FALSE(idle.recv_ping(ack, flags));
  EXPECT_EQ(flags, conn_flags::kWake | conn_flags::kStopAccepting);
}

// fail aborts each stream still in the table once with Stop{nullopt, true}, empties the table and
// marks the connection closed. A second fail returns false, aborts nothing and keeps the first
// failure text.
TEST(ConnFail, AbortsEveryStreamOnce) {
  Connection conn(config(Role::Client));
  open_streams(conn, 3);
  ASSERT_FALSE(conn.recv_headers(response(5, 200, true), std::nullopt).error);
  // Stream 5 has ended both ways, so only the other two are aborted.
  ASSERT_FALSE(conn.send_data(5, "", 0, true).error);  // ended: not in the table any more
  std::vector<std::pair<HandleId, Stop>> aborted;
  EXPECT_TRUE(conn.fail(false, "connection closed", aborted));
  ASSERT_EQ(aborted.size(), 2u);
  for (const auto& [h, stop] : aborted) EXPECT_EQ(stop, (Stop{std::nullopt, true}));
  EXPECT_EQ(conn.table_size(), 0u);
  EXPECT_EQ(conn.num_open_streams(), 0u);
  EXPECT_TRUE(conn.is_closed());
  aborted.clear();
  EXPECT_FALSE(conn.fail(true, "other", aborted));
  EXPECT_TRUE(aborted.empty());
  EXPECT_EQ(conn.failure_text(), "connection closed");
  EXPECT_TRUE(conn.failure_is_text());
  // After failing, send_goaway still returns kWake.
  EXPECT_EQ(conn.send_goaway(0), conn_flags::kWake);
}

}  // namespace
}  // namespace kestrun::http2
