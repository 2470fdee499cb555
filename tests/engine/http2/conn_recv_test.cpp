// The receive path: HEADERS, DATA, WINDOW_UPDATE, RST_STREAM, PING and GOAWAY applied to the
// connection state in both roles, with the floods a hostile peer can send.
#include "conn_fixture.h"

namespace kestrun::http2 {
namespace {

using namespace testing;

std::string stream_err(std::uint32_t id, std::uint32_t reason) {
  return "stream " + std::to_string(id) + " reason " + std::to_string(reason);
}

// A compact text for an outcome's failure, for tables.
std::string describe(const ConnFailure& f) {
  switch (f.kind) {
    case ConnFailure::Kind::None: return "";
    case ConnFailure::Kind::Protocol: return "protocol " + std::to_string(f.reason) + " " + f.message();
    case ConnFailure::Kind::Stream: return stream_err(f.stream_id, f.reason);
    case ConnFailure::Kind::FlowControl: return "flow control";
    case ConnFailure::Kind::Fault: return "fault " + std::to_string(f.fault.reason);
    case ConnFailure::Kind::UnexpectedFrameType: return "unexpected frame type";
    case ConnFailure::Kind::Value: return "value " + f.message();
  }
  return "?";
}

TEST(ConnRecvHeaders, ServerOpensAndJudgesIds) {
  Connection conn(config(Role::Server));
  conn.begin();
  HeadersOutcome h = conn.recv_headers(request(5, false), 5);
  EXPECT_EQ(h.kind, HeadersKind::Opened);
  EXPECT_EQ(h.handle, 5u);
  EXPECT_TRUE(h.spare_used);
  EXPECT_EQ(conn.last_processed_id(), 5u);
  EXPECT_EQ(conn.num_streams(), 1u);
  struct Case {
    std::uint32_t id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {3, "protocol 1 invalid new stream id 3"},  // going backwards
      {4, "protocol 1 invalid new stream id 4"},  // even
      {2147483647, ""},
  };
  for (const Case& c : cases) {
    h = conn.recv_headers(request(c.id, false), 100);
    EXPECT_EQ(describe(h.error), c.error) << c.id;
    EXPECT_EQ(h.stream_id, c.id);
  }
  // Without a spare a server cannot open a stream.
  Connection other(config(Role::Server));
  EXPECT_EQ(describe(other.recv_headers(request(1, false), std::nullopt).error),
            "value recv_headers: the server role needs a spare stream handle");
}

TEST(ConnRecvHeaders, ConcurrencyLimitRefusesButCountsTheId) {
  ConnConfig cfg = config(Role::Server);
  cfg.max_concurrent_streams = 1;
  Connection conn(cfg);
  open_requests(conn, 1);
  const HeadersOutcome h = conn.recv_headers(request(3, false), 3);
  EXPECT_EQ(describe(h.error), stream_err(3, 7));
  EXPECT_FALSE(h.spare_used);
  // The id was seen: a lower one is now "invalid new stream id".
  EXPECT_EQ(describe(conn.recv_headers(request(3, false), 3).error), "protocol 1 invalid new stream id 3");
}

TEST(ConnRecvHeaders, RequestHeadOverTheLimitsOpensAStreamToAnswer) {
  // RFC 9113 section 10.5.1: the stream opens and is counted like any other, so the server can
  // answer 431 on it and the connection goes on; the application never sees it (not accepted:
  // a peer that resets it spends its rapid-reset allowance).
  ConnConfig cfg = config(Role::Server);
  cfg.max_pending_accept_reset_streams = 1;
  Connection conn(cfg);
  conn.begin();
  RecvHeaders big = request(1, false);
  big.too_large = true;
  big.has_protocol = true;  // what the block kept does not matter once it is too large
  HeadersOutcome h = conn.recv_headers(big, 1);
  EXPECT_FALSE(h.error) << h.error.message();
  EXPECT_EQ(h.kind, HeadersKind::TooLarge);
  EXPECT_EQ(h.handle, 1u);
  EXPECT_EQ(conn.num_streams(), 1u);
  ASSERT_EQ(conn.recv_headers(request(3, false), 3).kind, HeadersKind::Opened);
  EXPECT_FALSE(conn.recv_reset(1, 8).error);
  EXPECT_EQ(describe(conn.recv_reset(3, 8).error), "protocol 11 too_many_resets");
}

TEST(ConnRecvHeaders, ExtendedConnectOnlyWhenAdvertised) {
  // RFC 8441 sections 3 and 4: :protocol needs our SETTINGS_ENABLE_CONNECT_PROTOCOL and a CONNECT
  // request with :scheme, :path and :authority; otherwise the request is malformed (a stream
  // error, RFC 9113 section 8.1.1). A plain CONNECT is not affected.
  auto head = [](bool protocol, bool connect, bool scheme, bool path, bool authority) {
    RecvHeaders h = request(1, false);
    h.has_protocol = protocol;
    h.connect = connect;
    h.has_scheme = scheme;
    h.has_path = path;
    h.has_authority = authority;
    return h;
  };
  struct Case {
    const char* name;
    RecvHeaders frame;
    bool enabled;
    std::string error;
  };
  const std::string refused = stream_err(1, 1);
  const std::vector<Case> cases = {
      {"extended CONNECT, enabled", head(true, true, true, true, true), true, ""},
      {"extended CONNECT, not advertised", head(true, true, true, true, true), false, refused},
      {"protocol on GET", head(true, false, true, true, true), true, refused},
      {"without scheme", head(true, true, false, true, true), true, refused},
      {"without path", head(true, true, true, false, true), true, refused},
      {"without authority", head(true, true, true, true, false), true, refused},
      {"plain CONNECT, not advertised", head(false, true, false, false, true), false, ""},
  };
  for (const Case& c : cases) {
    ConnConfig cfg = config(Role::Server);
    cfg.enable_connect_protocol = c.enabled;
    Connection conn(cfg);
    conn.begin();
    const HeadersOutcome h = conn.recv_headers(c.frame, 1);
    EXPECT_EQ(describe(h.error), c.error) << c.name;
    EXPECT_EQ(h.kind, c.error.empty() ? HeadersKind::Opened : HeadersKind::Ignored) << c.name;
    EXPECT_EQ(conn.num_streams(), c.error.empty() ? 1u : 0u) << c.name;
  }
}

TEST(ConnRecvHeaders, PseudoHeaderShapesByBlock) {
  // RFC 9113 sections 8.1 and 8.3: a request carries :method, :scheme and :path (a plain CONNECT
  // :authority alone), a response :status alone, a trailer block none; any other shape is a
  // malformed message, a stream error that opens nothing.
  enum class Block : std::uint8_t { Request, Response, Trailers };
  struct Case {
    const char* name;
    Block block;
    void (*edit)(RecvHeaders&);
    bool ok;
  };
  const Case cases[] = {
      {"GET", Block::Request, [](RecvHeaders&) {}, true},
      {"request without :method", Block::Request, [](RecvHeaders& h) { h.has_method = false; }, false},
      {"request without :scheme", Block::Request, [](RecvHeaders& h) { h.has_scheme = false; }, false},
      {"request without :path", Block::Request, [](RecvHeaders& h) { h.has_path = false; }, false},
      {"request without :authority", Block::Request, [](RecvHeaders& h) { h.has_authority = false; }, true},
      {"request with :status", Block::Request, [](RecvHeaders& h) { h.status = 200; }, false},
      {"CONNECT", Block::Request, [](RecvHeaders& h) { h.connect = true; h.has_scheme = h.has_path = false; }, true},
      {"CONNECT with :path", Block::Request, [](RecvHeaders& h) { h.connect = true; h.has_scheme = false; }, false},
      {"CONNECT without :authority", Block::Request,
       [](RecvHeaders& h) { h.connect = true; h.has_scheme = h.has_path = h.has_authority = false; }, false},
      {"200", Block::Response, [](RecvHeaders&) {}, true},
      {"response without :status", Block::Response, [](RecvHeaders& h) { h.status.reset(); }, false},
      {"response with :path", Block::Response, [](RecvHeaders& h) { h.has_path = true; }, false},
      {"response with :method", Block::Response, [](RecvHeaders& h) { h.has_method = true; }, false},
      {"trailers", Block::Trailers, [](RecvHeaders&) {}, true},
      {"trailers with :status", Block::Trailers, [](RecvHeaders& h) { h.status = 200; }, false},
      {"trailers with :method", Block::Trailers, [](RecvHeaders& h) { h.has_method = true; }, false},
      {"trailers with :protocol", Block::Trailers, [](RecvHeaders& h) { h.has_protocol = true; }, false},
  };
  for (const Case& c : cases) {
    const bool server = c.block != Block::Response;
    Connection conn(config(server ? Role::Server : Role::Client));
    conn.begin();
    RecvHeaders frame;
    switch (c.block) {
      case Block::Request: frame = request(1, false); break;
      case Block::Response: open_streams(conn, 1); frame = response(1, 200, false); break;
      case Block::Trailers: open_requests(conn, 1); frame = trailers(1); break;
    }
    c.edit(frame);
    const std::optional<HandleId> spare = c.block == Block::Request ? std::optional<HandleId>(9) : std::nullopt;
    const HeadersOutcome h = conn.recv_headers(frame, spare);
    EXPECT_EQ(describe(h.error), c.ok ? "" : stream_err(1, 1)) << c.name;
    if (c.block == Block::Request) {
      EXPECT_EQ(conn.num_streams(), c.ok ? 1u : 0u) << c.name;
    }
  }
  // The stream state is judged before the shape: a second request head on a half-closed (remote)
  // stream fails as any block there does (RFC 9113 section 5.1), not as a malformed trailer block.
  std::string refusals[2];
  for (int i = 0; i < 2; ++i) {
    Connection conn(config(Role::Server));
    conn.begin();
    open_requests(conn, 1, true);
    refusals[i] = describe(conn.recv_headers(i == 0 ? request(1, true) : trailers(1), 9).error);
  }
  EXPECT_NE(refusals[0], stream_err(1, 1));
  EXPECT_EQ(refusals[0], refusals[1]);
}

TEST(ConnRecvHeaders, ClientHeadBlocks) {
  struct Case {
    const char* name;
    RecvHeaders frame;
    HeadersKind kind;
    std::string error;
    bool eof;
  };
  const std::vector<Case> cases = {
      {"103 early hints", response(1, 103, false), HeadersKind::Ignored, "", false},
      {"1xx with END_STREAM", response(1, 100, true), HeadersKind::Ignored, stream_err(1, 1), false},
      {"200", response(1, 200, false), HeadersKind::Head, "", false},
      {"200 END_STREAM", response(1, 200, true), HeadersKind::Head, "", true},
      {"content-length 5 and END_STREAM", response(1, 200, true, 5), HeadersKind::Ignored, stream_err(1, 1), false},
      {"304 with content-length", response(1, 304, true, 5), HeadersKind::Head, "", true},
      {"204 with content-length", response(1, 204, true, 5), HeadersKind::Head, "", true},
  };
  for (const Case& c : cases) {
    Connection conn(config(Role::Client));
    open_streams(conn, 1);
    const HeadersOutcome h = conn.recv_headers(c.frame, std::nullopt);
    EXPECT_EQ(describe(h.error), c.error) << c.name;
    if (h.error) continue;
    EXPECT_EQ(h.kind, c.kind) << c.name;
    EXPECT_EQ(h.eof, c.eof) << c.name;
    EXPECT_EQ(h.handle.has_value(), c.kind == HeadersKind::Head) << c.name;
  }
  // An invalid content-length is a stream error; after a 103 the final head still comes.
  Connection conn(config(Role::Client));
  open_streams(conn, 1);
  ASSERT_EQ(conn.recv_headers(response(1, 103, false), std::nullopt).kind, HeadersKind::Ignored);
  RecvHeaders bad = response(1, 200, false);
  bad.content_length_invalid = true;
  EXPECT_EQ(describe(conn.recv_headers(bad, std::nullopt).error), stream_err(1, 1));
}

TEST(ConnRecvHeaders, HeadRequestIgnoresResponseLength) {
  Connection conn(config(Role::Client));
  ASSERT_TRUE(conn.try_claim_slot());
  HeaderBlock block = get_block(true);
  ASSERT_TRUE(conn.open_stream(block, true, 1).stream_id);
  const HeadersOutcome h = conn.recv_headers(response(1, 200, true, 1000), std::nullopt);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.kind, HeadersKind::Head);
}

TEST(ConnRecvHeaders, Trailers) {
  Connection conn(config(Role::Server));
  open_requests(conn, 2);
  // Without END_STREAM a second block is a stream error.
  RecvHeaders unended = trailers(1);
  unended.end_stream = false;
  EXPECT_EQ(describe(conn.recv_headers(unended, 9).error), stream_err(1, 1));
  HeadersOutcome h = conn.recv_headers(trailers(3), 9);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.kind, HeadersKind::Trailers);
  EXPECT_TRUE(h.eof);
  EXPECT_EQ(h.handle, 3u);
  EXPECT_FALSE(h.spare_used);
  EXPECT_TRUE(conn.find(3)->state.is_recv_end_stream());
  // Trailers while declared bytes are missing.
  Connection cl(config(Role::Server));
  ASSERT_FALSE(cl.recv_headers(request(1, false, 10), 1).error);
  ASSERT_FALSE(cl.recv_data(data(1, 4)).error);
  EXPECT_EQ(describe(cl.recv_headers(trailers(1), 1).error), stream_err(1, 1));
}

TEST(ConnRecvHeaders, ClosedAndUnknownIdsByRole) {
  struct Case {
    const char* name;
    Role role;
    std::uint32_t id;
    std::string error;
  };
  // Client: stream 1 open, 3 ended normally and forgotten; server: streams 1 and 3 seen.
  const std::vector<Case> cases = {
      {"client, idle even id", Role::Client, 2, "protocol 1 frame on idle stream 2"},
      {"client, idle odd id", Role::Client, 7, "protocol 1 frame on idle stream 7"},
      {"client, forgotten id", Role::Client, 3, stream_err(3, 5)},
      {"server, closed id", Role::Server, 3, "protocol 1 invalid new stream id 3"},
  };
  for (const Case& c : cases) {
    Connection conn(config(c.role));
    if (c.role == Role::Client) {
      open_streams(conn, 2);
      ASSERT_FALSE(conn.recv_headers(response(3, 200, true), std::nullopt).error);
      ASSERT_FALSE(conn.send_data(3, "", 0, true).error);
      ASSERT_FALSE(conn.find(3));
    } else {
      open_requests(conn, 2, true);
      ASSERT_FALSE(conn.send_response_head(3, response_head(3, true)).error);
      ASSERT_FALSE(conn.find(3));
    }
    EXPECT_EQ(describe(conn.recv_headers(response(c.id, 200, false), c.id).error), c.error) << c.name;
  }
}

TEST(ConnRecvData, DeliversAccountsAndReleasesPadding) {
  Connection conn(config(Role::Server));
  open_requests(conn, 1);
  DataOutcome d = conn.recv_data(data(1, 5, false, 11));  // flow-controlled 16
  ASSERT_FALSE(d.error);
  EXPECT_TRUE(d.deliver);
  EXPECT_TRUE(d.budgeted);
  EXPECT_EQ(d.handle, 1u);
  EXPECT_EQ(conn.find(1)->recv_unreleased, 5u);
  EXPECT_EQ(conn.find(1)->data_budget_charged, 251u);
  EXPECT_EQ(conn.conn_recv_window().raw_window_size(), 65535 - 16);
  EXPECT_EQ(conn.conn_recv_window().available(), 65535 - 5);
  // An empty frame without END_STREAM delivers nothing; with it, an empty end.
  d = conn.recv_data(data(1, 0));
  EXPECT_FALSE(d.deliver);
  EXPECT_FALSE(d.budgeted);
  d = conn.recv_data(data(1, 0, true));
  EXPECT_TRUE(d.deliver);
  EXPECT_TRUE(d.eof);
  EXPECT_FALSE(d.budgeted);
  // DATA after END_STREAM: the stream is half-closed (remote); a connection error.
  EXPECT_EQ(describe(conn.recv_data(data(1, 1)).error), "protocol 1 unexpected DATA on stream 1");
}

TEST(ConnRecvData, WindowsAndContentLength) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> content_length;
    std::vector<RecvData> frames;
    std::string error;
    std::int32_t conn_available_after;  // what the connection window can still grant
  };
  const std::vector<Case> cases = {
      {"fits", std::nullopt, {data(1, 65535)}, "", 0},
      {"over the stream window", std::nullopt, {data(1, 65535), data(1, 1)}, stream_err(1, 3), 0},
      {"over content-length", 4, {data(1, 5)}, stream_err(1, 1), 65535},
      {"short of content-length at END_STREAM", 4, {data(1, 3, true)}, stream_err(1, 1), 65535},
      {"exact content-length", 4, {data(1, 4, true)}, "", 65531},
  };
  for (const Case& c : cases) {
    ConnConfig cfg = config(Role::Server);
    cfg.connection_window = 1 << 20;
    Connection conn(cfg);
    conn.begin();
    ASSERT_FALSE(conn.recv_headers(request(1, false, c.content_length), 1).error);
    ConnFailure last;
    for (const RecvData& f : c.frames) last = conn.recv_data(f).error;
    EXPECT_EQ(describe(last), c.error) << c.name;
    EXPECT_EQ(conn.conn_recv_window().available(), c.conn_available_after + (1 << 20) - 65535) << c.name;
  }
  // The connection window is checked first: beyond it is FLOW_CONTROL_ERROR on the connection.
  Connection conn(config(Role::Server));
  open_requests(conn, 2);
  ASSERT_FALSE(conn.recv_data(data(1, 60000)).error);
  EXPECT_EQ(describe(conn.recv_data(data(3, 6000)).error), "flow control");
}

TEST(ConnRecvData, ResetStreamsStillConsumeTheConnectionWindow) {
  Connection conn(config(Role::Server));
  conn.set_clock(&fake_now);
  open_requests(conn, 1);
  ASSERT_TRUE(conn.reset_stream(1, 8, Initiator::User).handle);
  Peer peer(false);
  (void)peer.take(conn);
  std::uint32_t updates = 0;
  for (int i = 0; i < 3; ++i) {
    const DataOutcome d = conn.recv_data(data(1, 16384));
    ASSERT_FALSE(d.error);
    EXPECT_FALSE(d.deliver);
    EXPECT_FALSE(d.handle);
    for (const auto& w : only<WindowUpdateFrame>(peer.take(conn))) updates += w.increment;
  }
  // Consumed and released at once: the peer gets its window back once half of it is unclaimed.
  EXPECT_EQ(updates, 32768u);
  // After the grace period the id is judged as forgotten.
  g_now += std::chrono::seconds(2);
  EXPECT_EQ(describe(conn.recv_data(data(1, 1)).error), stream_err(1, 5));
  g_now -= std::chrono::seconds(2);
}

TEST(ConnRecvData, EmptyAndSmallFloodsHitTheBudget) {
  Connection conn(config(Role::Server));
  open_requests(conn, 2);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(conn.recv_data(data(1, 0)).error) << i;
  EXPECT_EQ(describe(conn.recv_data(data(1, 0)).error), "protocol 11 too_many_data_frames");
  EXPECT_EQ(conn.budget().empty_frames(), 101u);

  // 1-byte frames cost 255 each against the default budget of 32767 (128 fit); consuming them
  // gives the budget back.
  Connection small(config(Role::Server));
  open_requests(small, 1);
  int accepted = 0;
  while (!small.recv_data(data(1, 1)).error) ++accepted;
  EXPECT_EQ(accepted, 32767 / 255);
  small.release_data_frame(1, 1);
  EXPECT_FALSE(small.recv_data(data(1, 1)).error);
  // Large frames earn budget back.
  Connection large(config(Role::Server));
  open_requests(large, 1);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(large.recv_data(data(1, 100)).error);
  const std::uint32_t before = large.budget().available();
  ASSERT_FALSE(large.recv_data(data(1, 1256)).error);
  EXPECT_EQ(large.budget().available(), before + 1000);
}

TEST(ConnRecvWindowUpdate, ByStream) {
  Connection conn(config(Role::Client));
  conn.set_clock(&fake_now);
  open_streams(conn, 2);
  WakeOutcome w = conn.recv_window_update(3, 10);
  ASSERT_FALSE(w.error);
  EXPECT_EQ(w.handles, std::vector<HandleId>{3});
  ASSERT_TRUE(conn.reset_stream(3, 8, Initiator::User).handle);
  EXPECT_TRUE(conn.recv_window_update(3, 10).handles.empty());  // in the reset store
  EXPECT_TRUE(conn.recv_window_update(0, 10).handles.empty());   // nobody waits
  EXPECT_EQ(describe(conn.recv_window_update(9, 10).error), "protocol 1 frame on idle stream 9");
}

TEST(ConnRecvReset, PeerResets) {
  Connection conn(config(Role::Server));
  open_requests(conn, 2);
  ASSERT_FALSE(conn.recv_data(data(3, 0, true)).error);  // stream 3: the peer finished its half
  EXPECT_EQ(describe(conn.recv_reset(0, 8).error), "protocol 1 RST_STREAM on stream 0");
  PeerResetOutcome r = conn.recv_reset(1, 8);
  ASSERT_TRUE(r.some);
  EXPECT_TRUE(r.notify_body);
  EXPECT_EQ(r.stop, (Stop{8, false}));
  EXPECT_FALSE(conn.find(1));
  r = conn.recv_reset(3, 8);
  ASSERT_TRUE(r.some);
  EXPECT_FALSE(r.notify_body);
  EXPECT_EQ(r.stop, (Stop{8, false}));
  EXPECT_FALSE(conn.recv_reset(3, 8).some);  // gone
  EXPECT_EQ(describe(conn.recv_reset(11, 8).error), "protocol 1 frame on idle stream 11");
  // Closed out but still holding data: None.
  Connection held(config(Role::Server));
  open_requests(held, 1);
  ASSERT_FALSE(held.recv_data(data(1, 10)).error);
  ASSERT_TRUE(held.recv_reset(1, 8).some);
  ASSERT_FALSE(held.find(1));  // its capacity went back at once
}

TEST(ConnRecvReset, RapidResetIsCapped) {
  ConnConfig cfg = config(Role::Server);
  cfg.max_pending_accept_reset_streams = 20;
  Connection conn(cfg);
  std::uint32_t id = 1;
  for (int i = 0; i < 20; ++i, id += 2) {
    ASSERT_EQ(conn.recv_headers(request(id, false), id).kind, HeadersKind::Opened);
    ASSERT_FALSE(conn.recv_reset(id, 8).error) << i;
  }
  ASSERT_EQ(conn.recv_headers(request(id, false), id).kind, HeadersKind::Opened);
  EXPECT_EQ(describe(conn.recv_reset(id, 8).error), "protocol 11 too_many_resets");
  // Accepting one of them makes room for one more.
  conn.accepted(1);
  EXPECT_FALSE(conn.recv_reset(id, 8).error);
  // Streams the application pulled do not count.
  Connection pulled(cfg);
  for (id = 1; id < 200; id += 2) {
    ASSERT_EQ(pulled.recv_headers(request(id, false), id).kind, HeadersKind::Opened);
    pulled.accepted(id);
    ASSERT_FALSE(pulled.recv_reset(id, 8).error);
  }
}

TEST(ConnRecvPing, AcksAndFloodBound) {
  Connection conn(config(Role::Server));
  PingFrame ping;
  ping.data = {'1', '2', '3', '4', '5', '6', '7', '8'};
  std::uint32_t flags = 0;
  for (std::uint32_t i = 0; i < Connection::kMaxPendingReplies; ++i) ASSERT_FALSE(conn.recv_ping(ping, flags));
  EXPECT_EQ(flags, conn_flags::kWake);
  // The peer does not read our acknowledgements: the buffer stops growing at the bound.
  EXPECT_EQ(conn.pending().size(), 17u * Connection::kMaxPendingReplies);
  EXPECT_EQ(describe(conn.recv_ping(ping, flags)), "protocol 11 too_many_control_frames");
  SettingsFrame s;
  EXPECT_EQ(describe(conn.recv_settings(s).error), "protocol 11 too_many_control_frames");
  // Taken but not written still counts; written (credited) frees the allowance.
  bool stopping = false;
  (void)conn.take_pending(stopping);
  EXPECT_TRUE(conn.recv_ping(ping, flags));
  (void)conn.credit_written();
  EXPECT_FALSE(conn.recv_ping(ping, flags));
  // Acknowledgements of other PINGs are ignored.
  ping.ack = true;
  EXPECT_FALSE(conn.recv_ping(ping, flags));
  EXPECT_EQ(flags, 0u);
}

TEST(ConnRecvGoAway, ClientAbortsStreamsAboveTheId) {
  Connection conn(config(Role::Client));
  open_streams(conn, 4);  // 1, 3, 5, 7
  AbortOutcome g = conn.recv_go_away(5, 0);
  ASSERT_FALSE(g.error);
  ASSERT_EQ(g.aborted.size(), 1u);
  EXPECT_EQ(g.aborted[0].first, 7u);
  EXPECT_EQ(g.aborted[0].second, (Stop{0, true}));
  EXPECT_EQ(g.flags & conn_flags::kSlotFreed, conn_flags::kSlotFreed);
  EXPECT_TRUE(conn.is_closed());
  EXPECT_EQ(conn.num_open_streams(), 3u);
  // A later GOAWAY may lower the id, never raise it.
  EXPECT_EQ(describe(conn.recv_go_away(7, 0).error), "protocol 1 GOAWAY may not raise last_stream_id");
  g = conn.recv_go_away(1, 2);
  ASSERT_FALSE(g.error);
  EXPECT_EQ(g.aborted.size(), 2u);
  EXPECT_EQ(conn.peer_goaway()->error_code, 2u);
  // The client always reports a freed slot, even with nothing to abort.
  EXPECT_EQ(conn.recv_go_away(1, 2).flags & conn_flags::kSlotFreed, conn_flags::kSlotFreed);
  // Closing the last stream answers the GOAWAY and records the exchange.
  ASSERT_FALSE(conn.recv_headers(response(1, 200, true), std::nullopt).error);
  const SendOutcome s = conn.send_data(1, "", 0, true);
  EXPECT_EQ(s.flags & (conn_flags::kWake | conn_flags::kConnDone), conn_flags::kWake | conn_flags::kConnDone);
  EXPECT_TRUE(conn.goaway_replied());
  EXPECT_EQ(conn.failure_text(), "connection closed: GOAWAY exchanged");
  HeaderBlock block = get_block(true);
  EXPECT_EQ(conn.open_stream(block, false, 99).stream_id, std::nullopt);
}

TEST(ConnRecvGoAway, ServerKeepsStreamsAndGracefulIdNeedsNoReply) {
  Connection conn(config(Role::Server));
  open_requests(conn, 2);
  AbortOutcome g = conn.recv_go_away(kMaxStreamId, 0);
  EXPECT_EQ(g.flags, 0u);
  EXPECT_TRUE(g.aborted.empty());
  EXPECT_EQ(conn.num_streams(), 2u);
  EXPECT_EQ(conn.maybe_goaway_reply(), 0u);
  Connection idle(config(Role::Server));
  ASSERT_FALSE(idle.recv_go_away(0, 0).error);
  EXPECT_EQ(idle.maybe_goaway_reply(), conn_flags::kWake | conn_flags::kConnDone);
  EXPECT_EQ(idle.maybe_goaway_reply(), 0u);
}

}  // namespace
}  // namespace kestrun::http2
