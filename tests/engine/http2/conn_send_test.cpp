// The send path: slots, stream ids, heads, DATA under flow control and the rotation between
// senders, trailers, batches and credits.
#include "conn_fixture.h"

namespace kestrun::http2 {
namespace {

using namespace testing;

TEST(ConnSlots, ClaimReleaseAndLimit) {
  Connection conn(config(Role::Client));
  conn.apply_stream_limit(1);
  EXPECT_TRUE(conn.try_claim_slot());
  EXPECT_FALSE(conn.try_claim_slot());
  EXPECT_FALSE(conn.can_open());
  conn.release_slot_count();
  EXPECT_TRUE(conn.try_claim_slot());
  conn.release_slot_count();
  conn.release_slot_count();  // never below zero
  EXPECT_EQ(conn.num_open_streams(), 0u);
  conn.apply_stream_limit(std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(conn.try_claim_slot());
}

TEST(ConnOpenStream, IdsIncreaseAndRunOut) {
  Connection conn(config(Role::Client));
  conn.begin();
  Peer peer(true);
  (void)peer.take(conn);
  open_streams(conn, 2);
  EXPECT_EQ(conn.next_stream_id(), 5u);
  const std::vector<Event> events = peer.take(conn);
  const auto heads = only_ptr<HeadersFrame>(events);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0]->stream_id, 1u);
  EXPECT_EQ(heads[1]->stream_id, 3u);
  EXPECT_EQ(*heads[1]->block->path(), "/");
  EXPECT_EQ(conn.find(1)->state.text(), "Open { local: Streaming, remote: AwaitingHeaders }");

  conn.set_next_stream_id(kMaxStreamId);
  ASSERT_TRUE(conn.try_claim_slot());
  HeaderBlock block = get_block(true);
  EXPECT_EQ(conn.open_stream(block, false, 7).stream_id, kMaxStreamId);
  EXPECT_EQ(conn.find(kMaxStreamId)->state.text(), "HalfClosedLocal(AwaitingHeaders)");
  ASSERT_TRUE(conn.try_claim_slot());
  const std::uint32_t before = conn.num_open_streams();
  const OpenOutcome o = conn.open_stream(block, false, 9);
  EXPECT_EQ(o.error.message(), "stream ID space exhausted (OverflowedStreamId)");
  EXPECT_EQ(o.error.reason, 7u);
  EXPECT_EQ(conn.num_open_streams(), before - 1);  // the slot went back
}

TEST(ConnOpenStream, ExtendedConnectWaitsForThePeersSetting) {
  // RFC 8441: a client sends :protocol only once the server sent SETTINGS_ENABLE_CONNECT_PROTOCOL = 1,
  // and the request keeps :scheme and :path; the stream stays open both ways.
  Connection conn(config(Role::Client));
  conn.begin();
  Peer peer(true);
  (void)peer.take(conn);
  BuildResult b = request_block(0, "CONNECT", "/chat", http::HeaderMap{}, false, "https", "example.com:443",
                                "websocket");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(conn.try_claim_slot());
  const OpenOutcome refused = conn.open_stream(b.block, false, 1);
  EXPECT_EQ(refused.error.message(), "extended CONNECT needs the peer's SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441 section 3)");
  EXPECT_EQ(conn.num_open_streams(), 0u);  // the slot went back
  EXPECT_FALSE(conn.has_pending());

  SettingsFrame s;
  s.settings.enable_connect_protocol = true;
  ASSERT_FALSE(conn.recv_settings(s).error);
  EXPECT_TRUE(conn.peer_enable_connect_protocol());
  (void)peer.take(conn);  // the acknowledgement
  ASSERT_TRUE(conn.try_claim_slot());
  const OpenOutcome opened = conn.open_stream(b.block, false, 1);
  ASSERT_EQ(opened.stream_id, 1u);
  EXPECT_EQ(conn.find(1)->state.text(), "Open { local: Streaming, remote: AwaitingHeaders }");
  const std::vector<Event> events = peer.take(conn);
  const auto heads = only_ptr<HeadersFrame>(events);
  ASSERT_EQ(heads.size(), 1u);
  const HeaderBlock& sent = *heads[0]->block;
  EXPECT_EQ(sent.method(), "CONNECT");
  EXPECT_EQ(sent.protocol(), "websocket");
  EXPECT_EQ(sent.scheme(), "https");
  EXPECT_EQ(sent.path(), "/chat");
  EXPECT_EQ(sent.authority(), "example.com:443");
  EXPECT_FALSE(heads[0]->end_stream);

  // RFC 8441 section 3: once 1, the setting may not go back to 0.
  s.settings.enable_connect_protocol = false;
  EXPECT_EQ(conn.recv_settings(s).error.message(), "SETTINGS_ENABLE_CONNECT_PROTOCOL withdrawn");
}

TEST(ConnOpenStream, AnIdInUseIsRefused) {
  // Only a misused next id can collide (a setter, or a server opening streams); found by fuzzing.
  Connection conn(config(Role::Server));
  open_requests(conn, 1);
  ASSERT_TRUE(conn.try_claim_slot());
  HeaderBlock block = get_block(false);
  const OpenOutcome o = conn.open_stream(block, false, 9);
  EXPECT_EQ(o.error.kind, ConnFailure::Kind::UnexpectedFrameType);
  EXPECT_EQ(conn.num_open_streams(), 0u);
  EXPECT_EQ(conn.num_streams(), 1u);
  EXPECT_FALSE(conn.has_pending());
}

TEST(ConnOpenStream, RefusedAfterFailure) {
  Connection conn(config(Role::Client));
  std::vector<std::pair<HandleId, Stop>> aborted;
  ASSERT_TRUE(conn.fail(false, "connection closed", aborted));
  ASSERT_TRUE(conn.try_claim_slot());
  HeaderBlock block = get_block(false);
  const OpenOutcome o = conn.open_stream(block, false, 1);
  EXPECT_FALSE(o.stream_id);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(conn.num_open_streams(), 0u);
  EXPECT_FALSE(conn.has_pending());
}

TEST(ConnSendData, FramesWithinEveryLimit) {
  Connection conn(config(Role::Client));
  open_streams(conn, 1);
  const std::string body(100000, 'b');
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> sizes;
  for (int i = 0; i < 5; ++i) {
    const SendOutcome s = conn.send_data(1, body, offset, true);
    ASSERT_FALSE(s.error);
    sizes.push_back(s.sent);
    offset += s.sent;
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16384, 16384, 16384, 16383, 0}));
  // Both windows are spent: the stream does not wait in the connection queue.
  EXPECT_FALSE(conn.find(1)->in_conn_queue);
  EXPECT_EQ(conn.find(1)->send_buffered, 65535u);
  // The peer opens its windows; the stream's own window first, the connection's later.
  ASSERT_FALSE(conn.recv_window_update(1, 100000).error);
  SendOutcome s = conn.send_data(1, body, offset, true);
  EXPECT_EQ(s.sent, 0u);
  EXPECT_TRUE(conn.find(1)->in_conn_queue);
  const WakeOutcome w = conn.recv_window_update(0, 100000);
  EXPECT_EQ(w.handles, std::vector<HandleId>{1});
  while (offset < body.size()) {
    s = conn.send_data(1, body, offset, true);
    ASSERT_GT(s.sent, 0u);
    offset += s.sent;
  }
  EXPECT_TRUE(s.done);
  EXPECT_EQ(conn.find(1)->state.text(), "HalfClosedLocal(AwaitingHeaders)");
}

TEST(ConnSendData, SendBufferRoomBoundsQueuedBytes) {
  ConnConfig cfg = config(Role::Client);
  cfg.max_send_buf_size = 20000;
  Connection conn(cfg);
  open_streams(conn, 1);
  const std::string body(50000, 'b');
  EXPECT_EQ(conn.send_data(1, body, 0, false).sent, 16384u);
  EXPECT_EQ(conn.send_data(1, body, 16384, false).sent, 3616u);
  EXPECT_EQ(conn.send_data(1, body, 20000, false).sent, 0u);
  bool stopping = false;
  (void)conn.take_pending(stopping);
  EXPECT_EQ(conn.credit_written(), std::vector<HandleId>{1});
  EXPECT_EQ(conn.find(1)->send_buffered, 0u);
  EXPECT_EQ(conn.send_data(1, body, 20000, false).sent, 16384u);
}

TEST(ConnSendData, EmptyAndStoppedStreams) {
  Connection conn(config(Role::Client));
  conn.set_clock(&fake_now);
  open_streams(conn, 2);
  SendOutcome s = conn.send_data(1, "", 0, true);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.sent, 0u);
  EXPECT_EQ(s.flags & conn_flags::kWake, conn_flags::kWake);
  EXPECT_EQ(conn.find(1)->state.text(), "HalfClosedLocal(AwaitingHeaders)");
  // A stream no longer sending: its stop (a local end: neither reason nor conn).
  s = conn.send_data(1, "x", 0, false);
  EXPECT_EQ(s.stopped, Stop{});
  // A stream the peer reset gives its received data back and leaves the table at once, so the
  // stop has neither reason nor conn; the peer's reason went out with recv_reset's verdict.
  const PeerResetOutcome reset = conn.recv_reset(3, 8);
  ASSERT_TRUE(reset.some);
  EXPECT_EQ(reset.stop, (Stop{8, false}));
  s = conn.send_data(3, "x", 0, false);
  EXPECT_EQ(s.stopped, Stop{});
  // A stream we reset and that still holds unread data keeps its record: its own stop.
  Connection held(config(Role::Client));
  held.set_clock(&fake_now);
  open_streams(held, 1, true);
  ASSERT_FALSE(held.recv_headers(response(1, 200, false), std::nullopt).error);
  ASSERT_FALSE(held.recv_data(data(1, 10, true)).error);
  ASSERT_TRUE(held.find(1));
  s = held.send_data(1, "x", 0, false);
  EXPECT_EQ(s.stopped, Stop{});
}

TEST(ConnSendData, NoStopForStreamsGoneFromTheTable) {
  Connection conn(config(Role::Client));
  const SendOutcome s = conn.send_data(41, "x", 0, false);
  ASSERT_TRUE(s.stopped);
  EXPECT_EQ(*s.stopped, Stop{});
  EXPECT_EQ(s.sent, 0u);
  EXPECT_FALSE(s.done);
}

TEST(ConnSendData, RotationAndTurnQuota) {
  Connection conn(config(Role::Client));
  ASSERT_FALSE(conn.recv_window_update(0, 1000000).error);
  open_streams(conn, 2);
  ASSERT_FALSE(conn.recv_window_update(1, 1000000).error);
  ASSERT_FALSE(conn.recv_window_update(3, 1000000).error);
  const std::string body(200000, 'b');
  std::uint32_t a = 0;
  SendOutcome s = conn.send_data(1, body, a, false);
  ASSERT_EQ(s.sent, 16384u);  // A holds the turn
  a += s.sent;
  s = conn.send_data(3, body, 0, false);
  EXPECT_EQ(s.sent, 0u);  // B waits behind A
  EXPECT_TRUE(conn.find(3)->in_rotation);
  for (int i = 0; i < 3; ++i) {
    s = conn.send_data(1, body, a, false);
    ASSERT_EQ(s.sent, 16384u);
    a += s.sent;
  }
  s = conn.send_data(1, body, a, false);
  EXPECT_EQ(s.sent, 0u);
  EXPECT_EQ(s.flags, conn_flags::kCapacity);
  EXPECT_EQ(conn.next_capacity_wake(), 3u);
  s = conn.send_data(3, body, 0, false);
  EXPECT_EQ(s.sent, 16384u);
  EXPECT_EQ(conn.send_data(1, body, a, false).sent, 0u);
}

TEST(ConnSendData, QuotaWithOtherStreamsIdleWaitsForCredit) {
  Connection conn(config(Role::Client));
  ASSERT_FALSE(conn.recv_window_update(0, 1000000).error);
  open_streams(conn, 2);  // stream 3 is active but not sending
  ASSERT_FALSE(conn.recv_window_update(1, 1000000).error);
  const std::string body(200000, 'b');
  std::uint32_t a = 0;
  for (int i = 0; i < 4; ++i) a += conn.send_data(1, body, a, false).sent;
  SendOutcome s = conn.send_data(1, body, a, false);
  EXPECT_EQ(s.sent, 0u);
  EXPECT_EQ(s.flags, 0u);
  bool stopping = false;
  (void)conn.take_pending(stopping);
  EXPECT_EQ(conn.credit_written(), std::vector<HandleId>{1});
  EXPECT_EQ(conn.send_data(1, body, a, false).sent, 16384u);
  // A single active stream is never held back.
  Connection single(config(Role::Client));
  ASSERT_FALSE(single.recv_window_update(0, 1000000).error);
  open_streams(single, 1);
  ASSERT_FALSE(single.recv_window_update(1, 1000000).error);
  a = 0;
  for (int i = 0; i < 12; ++i) {
    s = single.send_data(1, body, a, false);
    ASSERT_EQ(s.sent, 16384u) << i;
    a += s.sent;
  }
}

TEST(ConnSendData, ConnectionWindowQueueWakesInOrder) {
  Connection conn(config(Role::Client));
  open_streams(conn, 3);
  const std::string body(70000, 'b');
  std::uint32_t sent = 0;
  while (conn.conn_send_window().window_size() > 0) sent += conn.send_data(1, body, sent, false).sent;
  EXPECT_EQ(conn.send_data(3, body, 0, false).sent, 0u);
  EXPECT_EQ(conn.send_data(5, body, 0, false).sent, 0u);
  EXPECT_TRUE(conn.find(3)->in_conn_queue);
  const WakeOutcome w = conn.recv_window_update(0, 1000);
  EXPECT_EQ(w.handles, std::vector<HandleId>{3});
  SendOutcome s = conn.send_data(3, "tail", 0, true);
  EXPECT_EQ(s.sent, 4u);
  EXPECT_EQ(s.flags & conn_flags::kCapacity, conn_flags::kCapacity);  // done: stream 5's turn
  EXPECT_EQ(conn.next_capacity_wake(), 5u);
}

TEST(ConnResponse, EndOfSendResetsAnUnfinishedRequest) {
  Connection conn(config(Role::Server));
  conn.set_clock(&fake_now);
  open_requests(conn, 2);
  ASSERT_FALSE(conn.recv_data(data(3, 0, true)).error);
  Peer peer(false);
  SendOutcome s = conn.send_response_head(1, response_head(1, true));
  ASSERT_FALSE(s.error);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.handle, 1u);
  EXPECT_EQ(s.reader_stop, (Stop{0, false}));
  const std::vector<Event> events = peer.take(conn);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<HeadersFrame>(events[0]));
  EXPECT_EQ(std::get<RstStreamFrame>(events[1]).error_code, 0u);
  EXPECT_TRUE(conn.in_reset_store(1));
  // A finished request needs no reset.
  s = conn.send_response_head(3, response_head(3, true));
  EXPECT_FALSE(s.handle);
  EXPECT_FALSE(s.reader_stop);
  EXPECT_FALSE(conn.find(3));
  // Heads for streams that are gone or may not send.
  EXPECT_EQ(conn.send_response_head(99, response_head(99, false)).stopped, Stop{});
  open_requests(conn, 0);
  ASSERT_FALSE(conn.recv_headers(request(5, false), 5).error);
  ASSERT_FALSE(conn.send_response_head(5, response_head(5, false)).error);
  EXPECT_EQ(conn.send_response_head(5, response_head(5, false)).error.kind,
            ConnFailure::Kind::UnexpectedFrameType);
}

// RFC 9113 section 8.1: a response is any number of informational (1xx) heads, none ending the
// stream, then the final head. Whether the request has ended or not, the stream keeps waiting for
// the final head until it goes, and no interim head may follow it.
TEST(ConnResponse, InformationalHeadsPrecedeTheFinalOne) {
  struct Case {
    bool request_ended;
    const char* waiting;  // the state while interim heads go out
    const char* final;    // after the final head (without END_STREAM)
  };
  const Case cases[] = {
      {false, "Open { local: AwaitingHeaders, remote: Streaming }", "Open { local: Streaming, remote: Streaming }"},
      {true, "HalfClosedRemote(AwaitingHeaders)", "HalfClosedRemote(Streaming)"},
  };
  auto head = [](std::uint16_t status, bool end_stream) {
    http::HeaderMap fields;
    EXPECT_TRUE(fields.add("link", "</s.css>; rel=preload"));
    BuildResult b = response_block(1, status, std::move(fields), end_stream, true);
    EXPECT_TRUE(b.ok());
    return std::move(b.block);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    Connection conn(config(Role::Server));
    open_requests(conn, 1, c.request_ended);
    Peer peer(false);
    (void)peer.take(conn);  // the preface SETTINGS
    for (std::uint16_t status : {100, 103, 103}) {
      const SendOutcome s = conn.send_response_head(1, head(status, false));
      ASSERT_FALSE(s.error) << s.error.message();
      EXPECT_TRUE(s.done);
      EXPECT_FALSE(s.stopped);
      EXPECT_FALSE(s.reader_stop);
      EXPECT_EQ(conn.find(1)->state.text(), c.waiting);
    }
    // An interim head that would end the stream is refused and nothing is queued for it.
    const std::size_t queued = conn.pending().size();
    EXPECT_EQ(conn.send_response_head(1, head(103, true)).error.kind, ConnFailure::Kind::UnexpectedFrameType);
    EXPECT_EQ(conn.pending().size(), queued);
    EXPECT_EQ(conn.find(1)->state.text(), c.waiting);

    ASSERT_FALSE(conn.send_response_head(1, head(200, false)).error);
    EXPECT_EQ(conn.find(1)->state.text(), c.final);
    EXPECT_EQ(conn.send_response_head(1, head(103, false)).error.kind, ConnFailure::Kind::UnexpectedFrameType);

    const std::vector<Event> events = peer.take(conn);
    std::vector<std::uint16_t> statuses;
    for (const HeadersFrame* h : only_ptr<HeadersFrame>(events)) {
      EXPECT_FALSE(h->end_stream);
      EXPECT_EQ(h->stream_id, 1u);
      statuses.push_back(h->block->status.value_or(0));
    }
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{100, 103, 103, 200}));
  }
}

TEST(ConnTrailers, CloseTheSendHalf) {
  Connection conn(config(Role::Client));
  open_streams(conn, 1);
  HeaderBlock t = trailers_block(1, http::HeaderMap{});
  SendOutcome s = conn.send_trailers(1, t);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(conn.find(1)->state.text(), "HalfClosedLocal(AwaitingHeaders)");
  s = conn.send_trailers(1, t);
  EXPECT_EQ(s.stopped, Stop{});
  EXPECT_EQ(conn.send_trailers(5, t).stopped, Stop{});
}

TEST(ConnBatches, TakeCreditAndSpare) {
  Connection conn(config(Role::Client));
  open_streams(conn, 2);
  ASSERT_EQ(conn.send_data(1, "aaaa", 0, false).sent, 4u);
  ASSERT_EQ(conn.send_data(1, "bb", 0, false).sent, 2u);
  bool stopping = true;
  std::string first = conn.take_pending(stopping);
  EXPECT_FALSE(stopping);
  EXPECT_FALSE(first.empty());
  ASSERT_EQ(conn.send_data(3, "cc", 0, false).sent, 2u);
  std::string second = conn.take_pending(stopping);
  EXPECT_TRUE(conn.take_pending(stopping).empty());
  EXPECT_EQ(conn.find(1)->send_buffered, 6u);
  // Both takes are credited together, each stream once.
  EXPECT_EQ(conn.credit_written(), (std::vector<HandleId>{1, 3}));
  EXPECT_EQ(conn.find(1)->send_buffered, 0u);
  EXPECT_TRUE(conn.credit_written().empty());
  // A released buffer comes back as the spare and is reused by the next take.
  first.reserve(4096);
  const char* storage = first.data();
  conn.give_back(std::move(first));
  EXPECT_TRUE(conn.has_spare());
  conn.give_back(std::move(second));  // a second one is not kept
  (void)conn.take_pending(stopping);
  ASSERT_EQ(conn.send_data(3, "dd", 0, false).sent, 2u);
  EXPECT_EQ(conn.take_pending(stopping).data(), storage);
  conn.stop_pump();
  (void)conn.take_pending(stopping);
  EXPECT_TRUE(stopping);
}

TEST(ConnBatches, PutBackKeepsOrder) {
  Connection conn(config(Role::Client));
  conn.begin();
  bool stopping = false;
  std::string taken = conn.take_pending(stopping);
  const std::size_t n = taken.size();
  open_streams(conn, 1);
  conn.put_back(std::move(taken));
  EXPECT_EQ(conn.pending().substr(0, kPreface.size()), kPreface);
  EXPECT_GT(conn.pending().size(), n);
}

}  // namespace
}  // namespace kestrun::http2
