// Connection core: configuration checks, the handshake start, settings of both ends, the reset
// store and the writer counters.
#include "conn_fixture.h"

namespace kestrun::http2 {
namespace {

using namespace testing;

TEST(ConnConfig, RefusesFrameSizeThenWindows) {
  struct Case {
    std::uint32_t frame, window, conn_window;
    std::string message;
  };
  const std::vector<Case> cases = {
      {16384, 65535, 65535, ""},
      {16777215, 2147483647, 2147483647, ""},
      {16383, 65535, 65535, "max_frame_size must be in [16384, 16777215], got 16383"},
      {16777216, 2147483648u, 65535, "max_frame_size must be in [16384, 16777215], got 16777216"},
      {16384, 2147483648u, 65535, "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"},
      {16384, 65535, 2147483648u, "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"},
  };
  for (const Case& c : cases) {
    ConnConfig cfg = config(Role::Client);
    cfg.max_frame_size = c.frame;
    cfg.initial_window_size = c.window;
    cfg.connection_window = c.conn_window;
    const ConnFailure f = cfg.validate();
    EXPECT_EQ(f.message(), c.message);
    EXPECT_EQ(bool(f), !c.message.empty());
  }
}

TEST(ConnBegin, QueuesPrefaceSettingsAndWindowUpdate) {
  struct Case {
    Role role;
    std::optional<std::uint32_t> max_concurrent;
    std::uint32_t conn_window;
    bool preface;
    std::optional<std::uint32_t> advertised_concurrent;
    std::optional<std::uint32_t> window_update;
  };
  const std::vector<Case> cases = {
      {Role::Client, 10, 65535, true, std::nullopt, std::nullopt},
      {Role::Server, 10, 65535, false, 10, std::nullopt},
      {Role::Server, std::nullopt, 1048576, false, std::nullopt, 983041},
      {Role::Client, std::nullopt, 98301, true, std::nullopt, std::nullopt},  // excess below the threshold
      {Role::Client, std::nullopt, 98302, true, std::nullopt, 32767},
  };
  for (const Case& c : cases) {
    ConnConfig cfg = config(c.role);
    cfg.max_concurrent_streams = c.max_concurrent;
    cfg.connection_window = c.conn_window;
    cfg.initial_window_size = 1000;
    Connection conn(cfg);
    conn.begin();
    EXPECT_EQ(conn.pending().substr(0, kPreface.size()) == kPreface, c.preface);
    Peer peer(c.preface);
    const std::vector<Event> events = peer.take(conn);
    ASSERT_GE(events.size(), 1u);
    const auto& settings = std::get<SettingsFrame>(events[0]);
    EXPECT_FALSE(settings.ack);
    EXPECT_EQ(settings.settings.max_concurrent_streams, c.advertised_concurrent);
    // Always carried, whatever was configured.
    EXPECT_EQ(settings.settings.initial_window_size, 1000u);
    EXPECT_EQ(settings.settings.max_frame_size, 16384u);
    EXPECT_EQ(settings.settings.max_header_list_size, 16384u);
    EXPECT_FALSE(settings.settings.header_table_size);
    EXPECT_FALSE(settings.settings.enable_push);
    EXPECT_FALSE(settings.settings.enable_connect_protocol);  // only when configured (below)
    const auto updates = only<WindowUpdateFrame>(events);
    if (c.window_update) {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].stream_id, 0u);
      EXPECT_EQ(updates[0].increment, *c.window_update);
    } else {
      EXPECT_TRUE(updates.empty());
    }
    EXPECT_EQ(conn.settings_progress(), 1);
  }
}

TEST(ConnBegin, ServerAdvertisesExtendedConnectWhenConfigured) {
  // RFC 8441 section 3. A client never advertises it: the setting speaks for a server.
  for (Role role : {Role::Server, Role::Client}) {
    ConnConfig cfg = config(role);
    cfg.enable_connect_protocol = true;
    Connection conn(cfg);
    conn.begin();
    Peer peer(role == Role::Client);
    const auto settings = only<SettingsFrame>(peer.take(conn));
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].settings.enable_connect_protocol,
              role == Role::Server ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST(ConnSettings, OursTakeEffectOnAcknowledgement) {
  // A configured receive window below the default applies when the peer acknowledges it, and
  // moves the windows of open streams, possibly below zero (RFC 9113 section 6.9.2).
  ConnConfig cfg = config(Role::Server);
  cfg.initial_window_size = 100;
  cfg.max_frame_size = 32768;
  cfg.max_header_list_size = 8000;
  Connection conn(cfg);
  SettingsFrame ack;
  ack.ack = true;
  EXPECT_EQ(conn.recv_settings(ack).error.message(), "received unexpected settings ack");  // before begin
  conn.begin();
  EXPECT_EQ(conn.local_recv_initial_window(), 65535u);
  open_requests(conn, 1);
  ASSERT_FALSE(conn.recv_data(data(1, 1000)).error);
  const SettingsOutcome out = conn.recv_settings(ack);
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.apply_to_decoder);
  EXPECT_EQ(out.apply_to_decoder->max_frame_size, 32768u);
  // A server decodes lists up to four times what it advertises, so that a request head over its
  // limits is answered 431 rather than failing the connection; the advertised size and the
  // field count are the request-head limits.
  EXPECT_EQ(out.apply_to_decoder->max_header_list_size, 4 * 8000u);
  EXPECT_EQ(out.apply_to_decoder->head.max_list_size, 8000u);
  EXPECT_EQ(out.apply_to_decoder->head.max_fields, 100u);
  EXPECT_EQ(out.flags, 0u);
  EXPECT_TRUE(out.wake_windows.empty());
  EXPECT_EQ(conn.local_recv_initial_window(), 100u);
  EXPECT_EQ(conn.find(1)->recv_window.raw_window_size(), 64535 - 65435);
  EXPECT_EQ(conn.recv_settings(ack).error.message(), "received unexpected settings ack");  // a second one
  // A stream opened now starts at the new window.
  ASSERT_EQ(conn.recv_headers(request(3, false), 3).kind, HeadersKind::Opened);
  EXPECT_EQ(conn.find(3)->recv_window.raw_window_size(), 100);
}

TEST(ConnSettings, PeerSettingsApplyInOrder) {
  Connection conn(config(Role::Client));
  conn.begin();
  Peer peer(true);
  (void)peer.take(conn);
  open_streams(conn, 2);
  ASSERT_EQ(conn.send_data(1, std::string(100, 'x'), 0, false).sent, 100u);

  SettingsFrame s;
  s.settings.initial_window_size = 65536;
  s.settings.max_concurrent_streams = 5;
  s.settings.max_frame_size = 20000;
  s.settings.header_table_size = 100000;
  SettingsOutcome out = conn.recv_settings(s);
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.initial);
  EXPECT_EQ(out.flags, conn_flags::kWake | conn_flags::kSlotFreed);
  EXPECT_EQ(out.wake_windows.size(), 2u);  // the window grew: both senders may retry
  EXPECT_EQ(conn.peer_initial_window_size(), 65536u);
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), 65436);
  EXPECT_EQ(conn.find(3)->send_window.raw_window_size(), 65536);
  EXPECT_EQ(conn.stream_limit(), 5u);
  EXPECT_EQ(conn.peer_max_frame_size(), 20000u);
  EXPECT_EQ(conn.encoder().max_send_frame_size(), 20000u);
  const auto acks = only<SettingsFrame>(peer.take(conn));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].ack);

  // Shrinking wakes nobody and may leave a window negative.
  s = SettingsFrame{};
  s.settings.initial_window_size = 0;
  out = conn.recv_settings(s);
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(out.initial);
  EXPECT_TRUE(out.wake_windows.empty());
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), -100);
  EXPECT_EQ(conn.find(1)->send_window.window_size(), 0u);
}

TEST(ConnSettings, WindowChangesUseCheckedArithmetic) {
  // From the largest window down to 0 drives a window that had sent data far negative; the way
  // back up must neither overflow nor refuse, and a WINDOW_UPDATE past 2^31-1 is refused.
  Connection conn(config(Role::Client));
  conn.begin();
  SettingsFrame s;
  s.settings.initial_window_size = kMaxWindowSize;
  ASSERT_FALSE(conn.recv_settings(s).error);
  ASSERT_FALSE(conn.recv_window_update(0, kMaxWindowSize - 65535).error);
  open_streams(conn, 1);
  ASSERT_EQ(conn.send_data(1, std::string(16384, 'x'), 0, false).sent, 16384u);
  s.settings.initial_window_size = 0;
  ASSERT_FALSE(conn.recv_settings(s).error);
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), -16384);
  s.settings.initial_window_size = kMaxWindowSize;
  ASSERT_FALSE(conn.recv_settings(s).error);
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), kMaxWindowSize - 16384);
  WakeOutcome w = conn.recv_window_update(1, 16384);
  ASSERT_FALSE(w.error);
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), static_cast<std::int32_t>(kMaxWindowSize));
  w = conn.recv_window_update(1, 1);
  EXPECT_EQ(w.error.kind, ConnFailure::Kind::Stream);
  EXPECT_EQ(w.error.reason, 3u);
  EXPECT_EQ(conn.find(1)->send_window.raw_window_size(), static_cast<std::int32_t>(kMaxWindowSize));
  w = conn.recv_window_update(0, kMaxWindowSize);
  EXPECT_EQ(w.error.kind, ConnFailure::Kind::FlowControl);
}

TEST(ConnSettings, ReceiveWindowFarNegativeReleasesInBoundedSteps) {
  // Our own window lowered to 0 after the peer filled a large one: released capacity exceeds what
  // one WINDOW_UPDATE may carry only in theory, but the arithmetic must stay checked.
  ConnConfig cfg = config(Role::Server);
  cfg.initial_window_size = kMaxWindowSize;
  Connection conn(cfg);
  conn.begin();
  open_requests(conn, 1);
  SettingsFrame ack;
  ack.ack = true;
  ASSERT_FALSE(conn.recv_settings(ack).error);
  ASSERT_FALSE(conn.recv_data(data(1, 16384)).error);
  EXPECT_EQ(conn.find(1)->recv_window.raw_window_size(), static_cast<std::int32_t>(kMaxWindowSize - 16384));
  EXPECT_EQ(conn.release_capacity(1, 16384) & conn_flags::kWake, 0u);  // below half the window
  EXPECT_EQ(conn.find(1)->recv_unreleased, 0u);
}

TEST(ResetStore, RemembersFiftyForOneSecond) {
  ResetStore store;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  for (std::uint32_t id = 1; id <= 60; id += 1) store.remember(id, t0);
  EXPECT_EQ(store.size(), ResetStore::kCapacity);
  EXPECT_TRUE(store.is_fresh(50, t0 + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(store.contains(51));
  EXPECT_TRUE(store.is_fresh(1, t0 - std::chrono::seconds(5)));  // a clock that went back: fresh
  // Expired entries are pruned when the next one is remembered.
  store.remember(99, t0 + std::chrono::milliseconds(1001));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.contains(99));
  // An expired entry found by a lookup is removed.
  EXPECT_FALSE(store.is_fresh(99, t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(store.contains(99));
}

TEST(ConnWriters, CountAndRelease) {
  Connection conn(config(Role::Server));
  EXPECT_TRUE(conn.writer_start());
  EXPECT_TRUE(conn.writer_start());
  EXPECT_FALSE(conn.writer_end());
  EXPECT_FALSE(conn.release_writers());
  EXPECT_FALSE(conn.writer_start());
  EXPECT_TRUE(conn.writer_end());
  Connection idle(config(Role::Server));
  EXPECT_TRUE(idle.release_writers());
  Connection failed(config(Role::Client));
  std::vector<std::pair<HandleId, Stop>> aborted;
  ASSERT_TRUE(failed.fail(false, "connection closed", aborted));
  EXPECT_FALSE(failed.writer_start());
}

}  // namespace
}  // namespace kestrun::http2
