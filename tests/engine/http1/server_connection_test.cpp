// The server connection state machine, driven as the server driver drives it: bytes into the
// codec, heads accepted with their body decoders, responses claimed and finished.
#include "engine/http1/server_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrun::http1 {
namespace {

using Step = NextStep;

// Test harness that stands in for the server driver: it owns the codec, the optional body decoder,
// the connection and the field list, and passes the same codec and decoder into every connection
// call; the third constructor argument is always true here.
struct Server {
  explicit Server(bool keep_alive = true, bool half_close = false) : conn(keep_alive, half_close, true) {}

  // Holds the bytes read from the transport; bytes past a body come back here when the connection
  // hands them over, so a later accept("") can parse them.
  Codec codec{CodecOptions{}};
  // Empty until a head is accepted; apply() empties it again whenever a Read result asks for the
  // decoder to be dropped.
  std::optional<BodyDecoder> decoder;
  ServerConnection conn;
  std::vector<http::Field> fields;

  // Yields nullptr when no decoder exists, so connection calls made before the first head, or
  // after a drop, see no body decoder.
  BodyDecoder* dec() { return decoder ? &*decoder : nullptr; }

  // accept_head: 0 while the head is incomplete; the parse error kind on failure.
  std::uint64_t accept(std::string_view bytes, ParseStatus* status = nullptr) {
    ParsedRequestHead head;
    // Parses the given bytes after whatever the codec already buffers; the pipelined test shows
    // accept("") finishing a request from buffered bytes alone.
    Codec::Receipt receipt = codec.receive_request(bytes, head, fields);
    if (status) *status = receipt.outcome().status;
    // An incomplete head is committed here, so its bytes stay buffered: a later "TP/1.1\r\n\r\n"
    // completes a head that ended in "HT".
    if (receipt.outcome().status != ParseStatus::kDone) {
      receipt.commit();
      return 0;
    }
    // The decoder is built from the head before accept() runs; accept() puts the bytes past the
    // head into it, which is why the codec is empty afterwards.
    BodyDecoder fresh = ServerConnection::decoder_for(head);
    // Sequence numbers start at 1 and grow by one per accepted head, so 0 is never a live request.
    const std::uint64_t seq = conn.accept(head, receipt, fresh);
    decoder = std::move(fresh);
    return seq;
  }
  // Both read steps pass through apply() so a decoder that the connection gives up is reset before
  // the step is returned.
  Step begin_read() { return apply(conn.begin_read(codec, dec())).step; }
  Step drain_done(bool complete) { return apply(conn.drain_done(complete, codec, dec())).step; }
  ServerConnection::Read apply(ServerConnection::Read r) {
    if (r.drop_decoder) decoder.reset();
    return r;
  }
  // Defaults give a 200 with Content-Length 0, no chunking and no watcher; the status must be one
  // from_u16 accepts, since its result is dereferenced.
  ServerConnection::Respond respond(std::uint64_t seq, std::uint16_t status = 200,
                                    std::optional<std::uint64_t> length = 0, bool want = false,
                                    bool chunked = false) {
    return conn.respond_head(seq, *http::StatusCode::from_u16(status), {}, length, chunked, want, codec, dec());
  }
  ServerConnection::Finish finish(std::uint64_t seq) { return conn.finish_response(seq, codec, dec()); }
  // Reads the decoder to its end or until it needs more; the body bytes seen.
  std::string read_body() {
    std::string body;
    for (;;) {
      DecodeResult r = decoder->decode();
      if (r.status != DecodeStatus::kData) break;
      body.append(r.data);
    }
    return body;
  }
};

// A bodiless HTTP/1.1 request with no Connection header, so keep-alive applies.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// With an empty codec the read parks on the transport; once the codec holds even three bytes,
// begin_read parses them without touching the transport.
TEST(ServerConnection, FreshStateReadsFromTheTransportOrParsesBufferedBytes) {
  Server s;
  EXPECT_EQ(s.begin_read(), Step::kTransport);
  EXPECT_TRUE(s.conn.idle_read_parked());
  EXPECT_FALSE(s.conn.unpark_idle_read());
  Server buffered;
  buffered.codec.feed("GET");
  EXPECT_EQ(buffered.begin_read(), Step::kParse);
}

// Each cycle parks, accepts, sees kRaise while the response is open, claims the response once and
// finishes reusable; the sequence numbers run 1, 2, 3.
TEST(ServerConnection, KeepAliveCycleNumbersRequests) {
  Server s;
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    ASSERT_EQ(s.begin_read(), Step::kTransport);
    ASSERT_FALSE(s.conn.unpark_idle_read());
    const std::uint64_t seq = s.accept(kGet);
    EXPECT_EQ(seq, expected);
    EXPECT_EQ(s.begin_read(), Step::kRaise);  // the response is unfinished
    ServerConnection::Respond r = s.respond(seq);
    EXPECT_EQ(r.code, ClaimCode::kOk);
    EXPECT_NE(s.codec.head_bytes().find("content-length: 0"), std::string_view::npos);
    EXPECT_EQ(s.respond(seq).code, ClaimCode::kAlready);
    // On the first pass seq - 1 is 0, which is also stale.
    EXPECT_EQ(s.respond(seq - 1).code, ClaimCode::kStale);
    ServerConnection::Finish f = s.finish(seq);
    EXPECT_FALSE(f.switched || f.close || f.take_transport);
    EXPECT_TRUE(s.conn.reusable());
  }
}

// A request with a body and Expect: 100-continue gives every per-request call something it could
// act on; 0 and seq + 1 (here 2) are both refused.
TEST(ServerConnection, StaleSequenceNumbersChangeNothing) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept("POST / HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  for (std::uint64_t stale : {std::uint64_t(0), seq + 1}) {
    EXPECT_EQ(s.respond(stale).code, ClaimCode::kStale);
    EXPECT_FALSE(s.conn.try_send_continue(stale));
    EXPECT_FALSE(s.conn.begin_body_read(stale));
    EXPECT_FALSE(s.conn.close_window(stale));
    // A stale number answers false here, whereas a live request with no watcher answers nullopt.
    EXPECT_EQ(s.conn.peer_closed_now(stale), std::optional<bool>(false));
    EXPECT_FALSE(s.conn.arm_watcher(stale, true, true, s.codec, s.dec()));
    EXPECT_EQ(s.conn.detach(stale, {}, s.codec, s.dec()).code, ClaimCode::kStale);
    ServerConnection::Finish f = s.finish(stale);
    EXPECT_FALSE(f.switched || f.close || f.take_transport);
  }
  EXPECT_FALSE(s.conn.responded());
  EXPECT_FALSE(s.conn.response_done());
}

TEST(ServerConnection, PipelinedRequestsComeBackThroughTheCodec) {
  Server s;
  (void)s.begin_read();
  // One 5-byte body, a whole second request and the first bytes of a third arrive in one read.
  const std::string wire = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\nGET /c HT";
  const std::uint64_t first = s.accept(wire);
  ASSERT_EQ(first, 1u);
  EXPECT_EQ(s.codec.buffered(), 0u);  // everything past the head went to the decoder
  EXPECT_EQ(s.read_body(), "hello");
  EXPECT_TRUE(s.decoder->is_complete());
  // Marks the body as fully read, so after finish the decoder's remaining bytes return to the
  // codec instead of being drained.
  s.conn.end_body_read(first, true);
  EXPECT_EQ(s.respond(first).code, ClaimCode::kOk);
  (void)s.finish(first);
  EXPECT_EQ(s.begin_read(), Step::kParse);
  EXPECT_EQ(s.codec.unread(), "GET /b HTTP/1.1\r\n\r\nGET /c HT");
  // Parsed from the codec alone; "GET /c HT" stays buffered.
  EXPECT_EQ(s.accept(""), 2u);
  (void)s.respond(2);
  (void)s.finish(2);
  EXPECT_EQ(s.begin_read(), Step::kParse);
  ParseStatus status;
  // The remaining bytes are not a whole head, so accept reports kNeedMore and returns 0 without
  // consuming them.
  EXPECT_EQ(s.accept("", &status), 0u);
  EXPECT_EQ(status, ParseStatus::kNeedMore);
  EXPECT_EQ(s.accept("TP/1.1\r\n\r\n"), 3u);
}

// An incomplete decoder's buffer is body, never the next request.
TEST(ServerConnection, RequestBodiesHoldChunkExtensionsToTheGrammar) {
  // A bare ";" after the size (RFC 9112 section 7.1.1): the request body fails before any data.
  Server s;
  (void)s.begin_read();
  // The chunk size line "5;" carries a bare semicolon, which the strict chunk grammar rejects.
  ASSERT_NE(s.accept("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n"), 0u);
  EXPECT_EQ(s.decoder->chunk_syntax(), ChunkSyntax::kStrict);
  // The very first decode fails, so no body bytes are seen.
  EXPECT_EQ(s.read_body(), "");
  EXPECT_TRUE(s.decoder->failed());
  EXPECT_EQ(s.decoder->error_message(), std::string(kBodyErrorPrefix) + "Invalid chunk extension");
}

TEST(ServerConnection, IncompleteDecoderKeepsItsBytes) {
  Server s;
  (void)s.begin_read();
  // The ten bytes after the head, "GET / HTTP", are exactly Content-Length 10, so they belong to
  // the body even though they look like a request.
  const std::uint64_t seq = s.accept("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nGET / HTTP");
  (void)s.respond(seq);
  (void)s.finish(seq);
  // The body was never read, so the next read must drain it first, and none of its bytes go back
  // to the codec.
  EXPECT_EQ(s.begin_read(), Step::kDrain);
  EXPECT_EQ(s.codec.buffered(), 0u);
  // A drain that did not reach the body's end closes the connection and takes the transport away.
  EXPECT_EQ(s.drain_done(false), Step::kClose);
  EXPECT_TRUE(s.conn.closed());
  EXPECT_FALSE(s.conn.reusable());
  EXPECT_FALSE(s.conn.has_transport());
}

TEST(ServerConnection, UnreadBodyIsDrainedOnceThenTheNextHeadIsRead) {
  Server s;
  (void)s.begin_read();
  // No body bytes arrive with the head; the three body bytes are fed to the decoder during the
  // drain.
  const std::uint64_t seq = s.accept("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
  (void)s.respond(seq);
  (void)s.finish(seq);
  EXPECT_EQ(s.begin_read(), Step::kDrain);
  EXPECT_FALSE(s.conn.begin_body_read(seq));  // the drain owns the read
  // The decoder receives the body followed by the next request, the way a transport read would
  // deliver them.
  s.decoder->feed("abcGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.read_body(), "abc");
  // A completed drain sends the bytes past the body to the codec, so the next head parses from the
  // buffer as seq + 1.
  EXPECT_EQ(s.drain_done(true), Step::kParse);
  EXPECT_EQ(s.accept(""), seq + 1);
}

TEST(ServerConnection, ParkedBodyReaderMakesTheNextReadClose) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
  // The body read is granted once; a second claim for the same request is refused.
  EXPECT_TRUE(s.conn.begin_body_read(seq));
  EXPECT_FALSE(s.conn.begin_body_read(seq));
  (void)s.respond(seq);
  (void)s.finish(seq);
  // A body reader still out after the response ends cannot be waited on, so the read closes and
  // hands over the transport; after that there is nothing left to do.
  ServerConnection::Read r = s.conn.begin_read(s.codec, s.dec());
  EXPECT_EQ(r.step, Step::kClose);
  EXPECT_TRUE(r.take_transport);
  EXPECT_EQ(s.begin_read(), Step::kNone);
}

TEST(ServerConnection, ContinueIsClaimedOnceAndNeverOvertaken) {
  struct Case {
    std::string_view head;
    bool grants;
  };
  // Only an HTTP/1.1 request that carries Expect: 100-continue is granted the continue.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n", true},
      {"POST / HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Server s;
    (void)s.begin_read();
    const std::uint64_t seq = s.accept(c.head);
    EXPECT_EQ(s.conn.try_send_continue(seq), c.grants) << c.head;
    // A continue is granted at most once, whether or not the first attempt succeeded.
    EXPECT_FALSE(s.conn.try_send_continue(seq));
    if (c.grants) {
      // After a granted continue the first claim reports the interim response and marks the
      // connection as having responded; the next claim is the final response.
      EXPECT_EQ(s.respond(seq).code, ClaimCode::kContinue);
      EXPECT_TRUE(s.conn.responded());
      EXPECT_EQ(s.respond(seq).code, ClaimCode::kOk);
      EXPECT_EQ(s.respond(seq).code, ClaimCode::kAlready);
    } else {
      EXPECT_EQ(s.respond(seq).code, ClaimCode::kOk);
    }
  }
  // A response claimed first refuses the continue.
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept(cases[0].head);
  EXPECT_EQ(s.respond(seq).code, ClaimCode::kOk);
  EXPECT_FALSE(s.conn.try_send_continue(seq));
}

// Reuse depends on the server flag, the request's version and Connection header, and how the
// response body is delimited.
TEST(ServerConnection, ReuseDecision) {
  struct Case {
    std::string_view request;
    bool keep_alive_enabled;
    std::optional<std::uint64_t> length;  // nullopt: a streamed body
    bool reused;
  };
  const Case cases[] = {
      {kGet, true, 0, true},
      {kGet, false, 0, false},                                       // server-wide keep-alive off
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true, 0, false},
      {"GET / HTTP/1.0\r\n\r\n", true, 0, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 0, true},
      {kGet, true, std::nullopt, true},                              // HTTP/1.1: chunked
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, std::nullopt, false},  // close-delimited
  };
  for (const Case& c : cases) {
    Server s(c.keep_alive_enabled);
    (void)s.begin_read();
    const std::uint64_t seq = s.accept(c.request);
    // A missing length asks for chunked encoding, which only an HTTP/1.1 request can use; an
    // HTTP/1.0 streamed body can only end by closing.
    ASSERT_EQ(s.respond(seq, 200, c.length, false, !c.length).code, ClaimCode::kOk);
    ServerConnection::Finish f = s.finish(seq);
    // A connection that is not reused closes at finish, hands over its transport, and the next
    // read has nothing to do.
    EXPECT_EQ(f.close, !c.reused) << c.request;
    EXPECT_EQ(f.take_transport, !c.reused);
    EXPECT_EQ(s.conn.closed(), !c.reused);
    EXPECT_EQ(s.begin_read(), c.reused ? Step::kTransport : Step::kNone);
  }
}

TEST(ServerConnection, ShutdownWhileIdleClosesAndAfterARequestStopsTheLoop) {
  Server idle;
  EXPECT_EQ(idle.begin_read(), Step::kTransport);
  // An idle connection accepts shutdown at once and its parked read is released, ending reuse.
  EXPECT_TRUE(idle.conn.request_shutdown());
  EXPECT_TRUE(idle.conn.unpark_idle_read());
  EXPECT_FALSE(idle.conn.reusable());

  Server busy;
  (void)busy.begin_read();
  busy.conn.unpark_idle_read();
  const std::uint64_t seq = busy.accept(kGet);
  // Shutdown is refused while a request is in flight; the response instead announces close and
  // finish closes.
  EXPECT_FALSE(busy.conn.request_shutdown());
  ASSERT_EQ(busy.respond(seq).code, ClaimCode::kOk);
  EXPECT_NE(busy.codec.head_bytes().find("connection: close"), std::string_view::npos);
  EXPECT_TRUE(busy.finish(seq).close);
}

TEST(ServerConnection, UnusableConnectionSaysCloseInTheHead) {
  // A body read that broke before the response: the head must not promise another request.
  for (std::string_view request : {kGet, std::string_view("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")}) {
    Server s;
    (void)s.begin_read();
    s.conn.unpark_idle_read();
    const std::uint64_t seq = s.accept(request);
    // Marking unusable after the head is accepted must still change the response head that has not
    // been written yet.
    s.conn.mark_unusable();
    ASSERT_EQ(s.respond(seq).code, ClaimCode::kOk);
    const std::string_view head = s.codec.head_bytes();
    EXPECT_EQ(head.find("keep-alive"), std::string_view::npos) << head;
    // Only the HTTP/1.1 request is checked for an explicit close; for HTTP/1.0 the missing
    // keep-alive is checked.
    if (request == kGet) {
      EXPECT_NE(head.find("connection: close"), std::string_view::npos) << head;
    }
    EXPECT_TRUE(s.finish(seq).close);
  }
}

TEST(ServerConnection, ProtocolSwitchHandsOffTheBytesAlreadyRead) {
  struct Case {
    std::string_view request;
    std::uint16_t status;
    bool switches;
  };
  // An upgrade needs both the request headers and a 101; a CONNECT switches on any 2xx status,
  // here 200 and 299, but not on 302.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\nEXTRA", 101, true},
      {"GET / HTTP/1.1\r\n\r\nEXTRA", 101, false},  // nobody asked to upgrade
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\nEXTRA", 200, true},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\nEXTRA", 299, true},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\nEXTRA", 302, false},
  };
  for (const Case& c : cases) {
    Server s;
    (void)s.begin_read();
    const std::uint64_t seq = s.accept(c.request);
    ASSERT_EQ(s.respond(seq, c.status, std::nullopt, true).code, ClaimCode::kOk) << c.request;
    EXPECT_FALSE(s.conn.has_watcher());  // a possible switch is never watched
    ServerConnection::Finish f = s.finish(seq);
    EXPECT_EQ(f.switched, c.switches) << c.request;
    if (c.switches) {
      // The bytes read past the head go with the switched transport instead of being parsed as a
      // request.
      EXPECT_EQ(f.leftover, "EXTRA");
      EXPECT_TRUE(f.take_transport);
      EXPECT_TRUE(s.conn.upgraded() && s.conn.closed() && !s.conn.reusable());
      // A switched connection already gave up its transport, so closing it again hands nothing
      // over.
      EXPECT_FALSE(s.conn.mark_closed().take_transport);  // never closed here again
      EXPECT_FALSE(s.conn.fail_response(seq));
    }
  }
}

TEST(ServerConnection, DetachHandsOverEverythingReadOnce) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept("GET / HTTP/1.1\r\n\r\nABC");
  // The watcher only arms once the head is negotiated and the codec is empty.
  EXPECT_FALSE(s.conn.arm_watcher(seq, true, true, s.codec, s.dec()));  // ABC went back to the codec
  EXPECT_EQ(s.codec.unread(), "ABC");
  (void)s.codec.take_unread();
  EXPECT_TRUE(s.conn.arm_watcher(seq, true, false, s.codec, s.dec()));
  // While the watcher's read is parked the detach cannot complete; once the watcher's read returns
  // with data, the second detach succeeds and hands over its bytes, the transport and the
  // watcher's data.
  EXPECT_EQ(s.conn.detach(seq, {}, s.codec, s.dec()).code, ClaimCode::kParked);
  EXPECT_TRUE(s.conn.watcher_completed(true).kept);
  ServerConnection::Detach d = s.conn.detach(seq, "DEF", s.codec, s.dec());
  EXPECT_EQ(d.code, ClaimCode::kOk);
  EXPECT_EQ(d.leftover, "DEF");
  EXPECT_TRUE(d.take_transport && d.take_watcher_data);
  EXPECT_TRUE(s.conn.upgraded());
  // A detach happens at most once per request.
  EXPECT_EQ(s.conn.detach(seq, {}, s.codec, s.dec()).code, ClaimCode::kAlready);
}

TEST(ServerConnection, WatcherSeesTheClientLeaveMidResponse) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept(kGet);
  // Before any watcher exists the peer state is unknown, which differs from the false given for
  // stale numbers.
  EXPECT_EQ(s.conn.peer_closed_now(seq), std::nullopt);
  ServerConnection::Respond r = s.respond(seq, 200, std::nullopt, /*want=*/true);
  EXPECT_TRUE(r.armed);
  EXPECT_TRUE(s.conn.watcher_parked());
  // The watcher handle is stored and later taken at most once each.
  EXPECT_TRUE(s.conn.store_watcher_handle());
  EXPECT_FALSE(s.conn.store_watcher_handle());
  // A watcher read that ended without data means the client left: the connection cannot be reused
  // and the close is reported only once.
  ServerConnection::WatcherRead w = s.conn.watcher_completed(false);
  EXPECT_TRUE(w.kept && w.peer_closed);
  EXPECT_FALSE(s.conn.reusable());
  EXPECT_TRUE(s.conn.peer_closed_flag(seq));
  EXPECT_FALSE(s.conn.watcher_completed(false).peer_closed);  // reported once
  ServerConnection::WatcherResult res = s.conn.take_watcher_result();
  // The slot is not freed while its handle is still held; taking the handle frees it on the next
  // result.
  EXPECT_TRUE(res.has_slot && !res.freed);  // the handle is still unjoined
  EXPECT_TRUE(s.conn.take_watcher_handle());
  EXPECT_FALSE(s.conn.take_watcher_handle());
  EXPECT_TRUE(s.conn.take_watcher_result().freed);
  EXPECT_FALSE(s.conn.has_watcher());
  EXPECT_TRUE(s.finish(seq).close);
}

TEST(ServerConnection, WatcherIgnoresBytesAndReadsAfterTheWindow) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept(kGet);
  ASSERT_TRUE(s.respond(seq, 200, std::nullopt, true).armed);
  // A watcher read that returned data is not a client close, and reuse survives.
  EXPECT_FALSE(s.conn.watcher_completed(true).peer_closed);
  EXPECT_TRUE(s.conn.reusable());
  Server late;
  (void)late.begin_read();
  const std::uint64_t seq2 = late.accept(kGet);
  ASSERT_TRUE(late.respond(seq2, 200, std::nullopt, true).armed);
  // The close window shuts once; afterwards an ended read no longer counts as the client leaving.
  EXPECT_TRUE(late.conn.close_window(seq2));
  EXPECT_FALSE(late.conn.close_window(seq2));
  EXPECT_EQ(late.conn.peer_closed_now(seq2), std::optional<bool>(false));
  EXPECT_FALSE(late.conn.watcher_completed(false).peer_closed);
  // The next read between requests goes through the watcher's read.
  (void)late.finish(seq2);
  // The watcher's read is still pending, so the next read between requests continues through it.
  EXPECT_EQ(late.begin_read(), Step::kWatcher);
}

TEST(ServerConnection, ArmDecisionRefusals) {
  // Each refusal leaves no slot.
  {
    // Each block hits one refusal: half-close enabled, no watcher wanted, an unread 2-byte body,
    // bytes of the next request already buffered, and an upgrade request armed with false as its
    // third argument.
    Server s(true, /*half_close=*/true);
    (void)s.begin_read();
    EXPECT_FALSE(s.respond(s.accept(kGet), 200, std::nullopt, true).armed);
  }
  {
    Server s;
    (void)s.begin_read();
    EXPECT_FALSE(s.respond(s.accept(kGet), 200, std::nullopt, /*want=*/false).armed);
  }
  {
    Server s;  // the body is not read yet: the next bytes are body bytes
    (void)s.begin_read();
    EXPECT_FALSE(s.respond(s.accept("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n"), 200, 0, true).armed);
  }
  {
    Server s;  // the next request already arrived
    (void)s.begin_read();
    const std::uint64_t seq = s.accept(kGet);
    s.codec.feed("GET");
    EXPECT_FALSE(s.respond(seq, 200, std::nullopt, true).armed);
  }
  {
    Server s;  // an upgrade request before its head is negotiated
    (void)s.begin_read();
    const std::uint64_t seq = s.accept("GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n");
    EXPECT_FALSE(s.conn.arm_watcher(seq, true, false, s.codec, s.dec()));
    EXPECT_TRUE(s.conn.arm_watcher(seq, true, true, s.codec, s.dec()));
  }
}

TEST(ServerConnection, PeerClosedRequestGetsNoResponse) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept(kGet);
  // A watcher armed straight after accept can report the client leaving before any response is
  // claimed.
  ASSERT_TRUE(s.conn.arm_watcher(seq, true, false, s.codec, s.dec()));
  EXPECT_TRUE(s.conn.watcher_completed(false).peer_closed);
  // The claim for a request whose client left is used up: the first claim reports the close and
  // later claims report kAlready.
  EXPECT_EQ(s.respond(seq).code, ClaimCode::kPeerClosed);
  EXPECT_EQ(s.respond(seq).code, ClaimCode::kAlready);
}

TEST(ServerConnection, EncoderRefusalKeepsTheClaim) {
  Server s;
  (void)s.begin_read();
  const std::uint64_t seq = s.accept(kGet);
  // 102 passes from_u16 but the response encoder refuses it, and the claim still counts as taken.
  ServerConnection::Respond r = s.respond(seq, 102);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, UserErrorCode::kUnsupportedStatusCode);
  EXPECT_EQ(s.respond(seq).code, ClaimCode::kAlready);
  // Failing the claimed response closes the connection.
  EXPECT_TRUE(s.conn.fail_response(seq));
  EXPECT_TRUE(s.conn.closed() && !s.conn.reusable());
}

// Every way to close ends reuse (a closed connection serves nothing more).
TEST(ServerConnection, EveryCloseEndsReuse) {
  {
    Server s;
    // A read failure is reported once; the second call returns false.
    EXPECT_TRUE(s.conn.fail_read());
    EXPECT_FALSE(s.conn.fail_read());
    EXPECT_FALSE(s.conn.reusable());
  }
  {
    Server s;
    // Stopping closes the connection but keeps the transport until mark_closed takes it, and
    // mark_closed then reports that the connection was already closed.
    s.conn.stop_serving();
    EXPECT_TRUE(s.conn.closed() && !s.conn.reusable() && s.conn.has_transport());
    ServerConnection::MarkClosed m = s.conn.mark_closed();
    EXPECT_TRUE(m.take_transport && m.already_closed);
  }
  {
    Server s;
    ServerConnection::MarkClosed m = s.conn.mark_closed();
    EXPECT_TRUE(m.take_transport && !m.already_closed);
    EXPECT_FALSE(s.conn.reusable());
  }
  {
    Server s;
    // On a fresh connection, failing the response with sequence 0 returns true and ends reuse.
    EXPECT_TRUE(s.conn.fail_response(0));
    EXPECT_FALSE(s.conn.reusable());
  }
}

}  // namespace
}  // namespace kestrun::http1
