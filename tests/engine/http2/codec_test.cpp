// The connection framing state: the decode loop, CONTINUATION assembly, limits, the preface, and
// header blocks through HPACK in both directions (RFC 9113 sections 3.4, 4, 6; RFC 7541).
#include "engine/http2/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::http2 {
namespace {

using namespace std::string_literals;

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t fl, std::uint32_t sid, std::string_view payload) {
  std::string out;
  append_frame_head(out, FrameHead{static_cast<std::uint32_t>(payload.size()), type, fl, sid});
  out += payload;
  return out;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPush = 5, kPing = 6,
                       kGoAway = 7, kWindow = 8, kCont = 9;
constexpr std::uint8_t EH = flags::kEndHeaders, ES = flags::kEndStream;

// HPACK literal without indexing, literal name, raw strings (RFC 7541 section 6.2.2).
std::string lit(std::string_view name, std::string_view value) {
  std::string out = "\x00"s;
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}
// Literal with incremental indexing, literal name (RFC 7541 section 6.2.1).
std::string lit_indexed(std::string_view name, std::string_view value) { return "\x40"s + lit(name, value).substr(1); }

const std::string kGetRoot = "\x82\x86\x84"s + lit(":authority", "h");  // GET http / h

std::string describe(const Event& e) {
  struct V {
    std::string operator()(const HeadersFrame& f) const {
      std::string s = "HEADERS " + std::to_string(f.stream_id) + (f.end_stream ? " es" : "");
      const HeaderBlock& b = *f.block;
      for (PseudoHeader p : {PseudoHeader::Method, PseudoHeader::Scheme, PseudoHeader::Authority, PseudoHeader::Path, PseudoHeader::Protocol})
        if (b.pseudo[static_cast<std::size_t>(p)]) s += " " + std::string(pseudo_header_name(p)) + "=" + *b.pseudo[static_cast<std::size_t>(p)];
      if (b.status) s += " :status=" + std::to_string(*b.status);
      b.fields.for_each([&](std::string_view n, std::string_view v, bool) { s += " " + std::string(n) + "=" + std::string(v); });
      if (f.content_length.value) s += " cl=" + std::to_string(*f.content_length.value);
      if (f.content_length.invalid) s += " cl=invalid";
      if (b.too_large) s += " too_large";
      return s;
    }
    std::string operator()(const DataFrame& f) const {
      return "DATA " + std::to_string(f.stream_id) + (f.end_stream ? " es " : " ") + std::string(f.data) + " fc=" +
             std::to_string(f.flow_controlled_len) + " pad=" + std::to_string(f.padding);
    }
    std::string operator()(const PriorityFrame& f) const { return "PRIORITY " + std::to_string(f.stream_id); }
    std::string operator()(const RstStreamFrame& f) const {
      return "RST " + std::to_string(f.stream_id) + " " + std::to_string(f.error_code);
    }
    std::string operator()(const SettingsFrame& f) const {
      std::string s = f.ack ? "SETTINGS ack" : "SETTINGS";
      if (f.settings.max_concurrent_streams) s += " mcs=" + std::to_string(*f.settings.max_concurrent_streams);
      if (f.settings.initial_window_size) s += " iws=" + std::to_string(*f.settings.initial_window_size);
      return s;
    }
    std::string operator()(const PingFrame& f) const {
      return std::string(f.ack ? "PING ack " : "PING ") + std::string(f.data.data(), 8);
    }
    std::string operator()(const GoAwayFrame& f) const {
      return "GOAWAY " + std::to_string(f.last_stream_id) + " " + std::to_string(f.error_code) + " " +
             std::string(f.debug_data);
    }
    std::string operator()(const WindowUpdateFrame& f) const {
      return "WINDOW " + std::to_string(f.stream_id) + " " + std::to_string(f.increment);
    }
    std::string operator()(const StreamErrorFrame& f) const {
      return "STREAM_ERROR " + std::to_string(f.stream_id) + " " + std::to_string(f.error_code);
    }
  };
  return std::visit(V{}, e);
}

// Feeds `input` in pieces of `step` octets (0 = whole); returns the events, or the error message.
struct Fed {
  std::vector<std::string> events;
  std::string error;
  ErrorCode reason = ErrorCode::NoError;
};

Fed feed(FrameDecoder& d, std::string_view input, std::size_t step = 0) {
  Fed out;
  std::vector<Event> events;
  if (step == 0) step = input.size() ? input.size() : 1;
  std::size_t pos = 0;
  do {
    // A copy per call: views must not depend on the caller's bytes outliving the call's events.
    const std::string piece(input.substr(pos, step));
    const ReceiveResult r = d.receive(piece, events);
    if (!r.ok()) {
      EXPECT_TRUE(events.empty());
      out.error = r.error->message();
      out.reason = r.error->reason();
      return out;
    }
    for (const Event& e : events) out.events.push_back(describe(e));
    pos += step;
  } while (pos < input.size());
  return out;
}

using Lines = std::vector<std::string>;

// A connection's worth of frames of every kind decodes to the same events whether it arrives
// whole, a byte at a time, or in odd-sized reads.
TEST(Decoder, WholeAndByteByByteAgree) {
  const std::string block = kGetRoot + lit("user-agent", "a long value split across frames");
  std::string in;
  in += frame(kSettings, 0, 0, "\0\x03"s + u32(100) + "\0\x04"s + u32(65535));
  in += frame(kSettings, flags::kAck, 0, "");
  in += frame(kHeaders, 0, 1, block.substr(0, 30));  // split inside the user-agent value
  in += frame(kCont, 0, 1, block.substr(30, 5));
  in += frame(kCont, EH, 1, block.substr(35));
  in += frame(kData, flags::kPadded, 1, "\x03" "abcdef" "\0\0\0"s);
  in += frame(0x42, 0xff, 1, "unknown frames are skipped");
  in += frame(kData, ES, 1, "end");
  in += frame(kHeaders, EH | flags::kPriority, 3, "\0\0\0\x03\x10"s + "\x88");  // self dependency
  in += frame(kPing, 0, 0, "12345678");
  in += frame(kHeaders, EH | ES, 5, "\x88"s + lit("content-length", "12"));
  in += frame(kPriority, 0, 5, "\0\0\0\x01\x10"s);
  in += frame(kRst, 0, 5, u32(8));
  in += frame(kWindow, 0, 0, u32(1000));
  in += frame(kGoAway, 0, 0, u32(5) + u32(0) + "bye");

  const Lines want = {
      "SETTINGS mcs=100 iws=65535",
      "SETTINGS ack",
      "HEADERS 1 :method=GET :scheme=http :authority=h :path=/ user-agent=a long value split across frames",
      "DATA 1 abcdef fc=10 pad=4",
      "DATA 1 es end fc=3 pad=0",
      "STREAM_ERROR 3 1",
      "PING 12345678",
      "HEADERS 5 es :status=200 content-length=12 cl=12",
      "PRIORITY 5",
      "RST 5 8",
      "WINDOW 0 1000",
      "GOAWAY 5 0 bye",
  };
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    SCOPED_TRACE(step);
    FrameDecoder d;
    const Fed got = feed(d, in, step);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.events, want);
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_FALSE(d.awaiting_continuation());
  }
}

// A block cut into HEADERS and CONTINUATION frames at every octet (and into three frames at a
// sample of pairs) decodes the same as the whole block: cuts fall inside integers, inside
// Huffman strings, and between representations.
TEST(Decoder, EverySplitPointOfABlock) {
  FrameEncoder enc;
  enc.set_send_header_table_size(1024);  // the block opens with a table size update
  http::HeaderMap fields;
  ASSERT_TRUE(fields.add("accept", "text/html"));
  ASSERT_TRUE(fields.add("accept", "*/*"));
  ASSERT_TRUE(fields.add("x-long", std::string(300, 'z')));  // a length needing two octets
  ASSERT_TRUE(fields.add("cookie", "id=1"));
  BuildResult r = request_block(1, "GET", "https://example.org/a?b=c", fields, true, {}, {});
  ASSERT_TRUE(r.ok());
  std::string framed;
  ASSERT_EQ(enc.encode_header_block(framed, r.block), EncodeError::None);
  const std::string block = framed.substr(9);

  const Lines want = {"HEADERS 1 es :method=GET :scheme=https :authority=example.org :path=/a?b=c accept=text/html "
                      "accept=*/* x-long=" + std::string(300, 'z') + " cookie=id=1"};
  for (std::size_t k = 0; k <= block.size(); ++k) {
    SCOPED_TRACE(k);
    FrameDecoder d;
    const Fed got = feed(d, frame(kHeaders, ES, 1, block.substr(0, k)) + frame(kCont, EH, 1, block.substr(k)));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.events, want);
    EXPECT_EQ(d.hpack().table().max_size(), 1024u);
  }
  for (std::size_t i = 1; i < block.size(); i += 7) {
    for (std::size_t j = i; j < block.size(); j += 11) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      FrameDecoder d;
      const Fed got = feed(d, frame(kHeaders, ES, 1, block.substr(0, i)) + frame(kCont, 0, 1, block.substr(i, j - i)) +
                                  frame(kCont, EH, 1, block.substr(j)));
      ASSERT_EQ(got.events, want);
    }
  }
}

TEST(Decoder, BuffersIncompleteFrames) {
  FrameDecoder d;
  const std::string ping = frame(kPing, 0, 0, "12345678");
  EXPECT_TRUE(feed(d, ping.substr(0, 8)).events.empty());
  EXPECT_EQ(d.buffered(), 8u);
  EXPECT_TRUE(feed(d, ping.substr(8, 5)).events.empty());
  EXPECT_EQ(d.buffered(), 13u);
  EXPECT_EQ(feed(d, ping.substr(13) + ping.substr(0, 3)).events, Lines{"PING 12345678"});
  EXPECT_EQ(d.buffered(), 3u);
}

// Every connection error the decode loop raises itself, with reason and exact message.
TEST(Decoder, ConnectionErrors) {
  const std::string open = frame(kHeaders, 0, 1, "\x82");  // no END_HEADERS
  struct Case {
    const char* what;
    std::string input;
    ErrorCode reason;
    const char* message;
  };
  const Case cases[] = {
      {"frame over the limit", "\0\x40\x01\0\0\0\0\0\x01"s, ErrorCode::FrameSizeError,
       "frame length exceeds SETTINGS_MAX_FRAME_SIZE"},
      {"interleaved frame", open + frame(kPing, 0, 0, "12345678"), ErrorCode::ProtocolError,
       "expected CONTINUATION frame"},
      {"interleaved unknown frame", open + frame(0x42, 0, 0, ""), ErrorCode::ProtocolError,
       "expected CONTINUATION frame"},
      {"stray CONTINUATION", frame(kCont, EH, 1, "\x82"), ErrorCode::ProtocolError,
       "received unexpected CONTINUATION frame"},
      {"CONTINUATION on another stream", open + frame(kCont, EH, 3, "\x84"), ErrorCode::ProtocolError,
       "CONTINUATION frame stream ID does not match previous frame stream ID"},
      {"PUSH_PROMISE", frame(kPush, EH, 1, u32(2) + "\x82"), ErrorCode::ProtocolError,
       "PUSH_PROMISE received but server push is disabled"},
      {"PRIORITY on stream 0", frame(kPriority, 0, 0, "\0\0\0\x01\x10"s), ErrorCode::ProtocolError,
       "PRIORITY frame with stream ID 0"},
      {"frame load error", frame(kData, 0, 0, "x"), ErrorCode::ProtocolError, "failed to load frame: InvalidStreamId"},
      {"HPACK index 0", frame(kHeaders, EH, 1, "\x80"), ErrorCode::ProtocolError,
       "HPACK decoding failed: Hpack(InvalidTableIndex)"},
      {"HPACK index past the tables", frame(kHeaders, EH, 1, "\xbe"), ErrorCode::ProtocolError,
       "HPACK decoding failed: Hpack(InvalidTableIndex)"},
      {"block ends inside a string", frame(kHeaders, EH, 1, "\x00\x03" "abc\x05" "ab"s), ErrorCode::ProtocolError,
       "HPACK decoding failed: Hpack(NeedMore(StringUnderflow))"},
      {"block ends inside an integer", frame(kHeaders, EH, 1, "\xff"), ErrorCode::ProtocolError,
       "HPACK decoding failed: Hpack(NeedMore(IntegerUnderflow))"},
      {"block ends inside an integer, after CONTINUATION", open + frame(kCont, EH, 1, "\xff"),
       ErrorCode::ProtocolError, "HPACK decoding failed: Hpack(NeedMore(IntegerUnderflow))"},
      {"uppercase name", frame(kHeaders, EH, 1, lit("Content-Type", "x")), ErrorCode::ProtocolError,
       "HPACK decoding failed: Hpack(InvalidUtf8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder d;
    const Fed got = feed(d, c.input);
    EXPECT_EQ(got.error, c.message);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(Decoder, OversizedFrameRefusedAtItsHead) {
  FrameDecoder d;
  const std::string big = frame(kData, 0, 1, std::string(16385, 'x'));
  // Only the head has arrived: refused at once, and the frame stays buffered.
  EXPECT_EQ(feed(d, big.substr(0, 9)).error, "frame length exceeds SETTINGS_MAX_FRAME_SIZE");
  EXPECT_EQ(d.buffered(), 9u);

  FrameDecoder raised;
  raised.set_max_recv_frame_size(16385);
  const Fed got = feed(raised, big);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.error, "");
}

TEST(Decoder, ErrorDiscardsTheCallsEventsAndKeepsTheRest) {
  FrameDecoder d;
  const std::string ping = frame(kPing, 0, 0, "abcdefgh");
  const std::string bad = frame(kData, 0, 0, "x");
  const Fed got = feed(d, ping + bad + ping);
  EXPECT_EQ(got.error, "failed to load frame: InvalidStreamId");
  EXPECT_TRUE(got.events.empty());
  // The first PING and the bad frame were consumed; the last PING stays buffered.
  EXPECT_EQ(d.buffered(), ping.size());
  EXPECT_EQ(feed(d, "").events, Lines{"PING abcdefgh"});
}

TEST(Decoder, StreamErrorsKeepTheBatch) {
  FrameDecoder d;
  std::string in = frame(kPing, 0, 0, "11111111");
  in += frame(kHeaders, EH, 1, "\x82"s + lit("connection", "close") + "\x84");  // malformed
  in += frame(kPriority, 0, 3, "\0\0\0\x03\x10"s);                              // self dependency
  in += frame(kPing, 0, 0, "22222222");
  EXPECT_EQ(feed(d, in).events, (Lines{"PING 11111111", "STREAM_ERROR 1 1", "STREAM_ERROR 3 1", "PING 22222222"}));

  // A malformed first fragment is reported at once and keeps no partial block, so the
  // CONTINUATION that follows is unexpected.
  FrameDecoder e;
  EXPECT_EQ(feed(e, frame(kHeaders, 0, 1, lit("te", "gzip"))).events, Lines{"STREAM_ERROR 1 1"});
  EXPECT_EQ(feed(e, frame(kCont, EH, 1, "\x82")).error, "received unexpected CONTINUATION frame");

  // So does a self-dependent HEADERS frame without END_HEADERS.
  FrameDecoder f;
  EXPECT_EQ(feed(f, frame(kHeaders, flags::kPriority, 1, "\0\0\0\x01\x10\x82"s)).events, Lines{"STREAM_ERROR 1 1"});
  EXPECT_EQ(feed(f, frame(kCont, EH, 1, "\x84")).error, "received unexpected CONTINUATION frame");
}

TEST(Decoder, MalformedMarkSurvivesASplitRepresentation) {
  // The forbidden field is in the first fragment, which ends inside the next representation;
  // the block is still reported malformed once it completes.
  FrameDecoder d;
  const std::string block = lit("connection", "x") + lit("accept", "text/plain");
  const std::size_t cut = lit("connection", "x").size() + 4;
  EXPECT_TRUE(feed(d, frame(kHeaders, 0, 1, block.substr(0, cut))).events.empty());
  EXPECT_EQ(feed(d, frame(kCont, EH, 1, block.substr(cut))).events, Lines{"STREAM_ERROR 1 1"});
}

TEST(Decoder, SelfDependentHeadersKeepTheHpackTableInStep) {
  // The refused block inserts an entry into the dynamic table; the next block refers to it.
  FrameDecoder d;
  std::string in = frame(kHeaders, EH | flags::kPriority, 1, "\0\0\0\x01\x10"s + "\x88" + lit_indexed("x-a", "1"));
  in += frame(kHeaders, EH, 3, "\x88\xbe");  // :status 200, index 62
  EXPECT_EQ(feed(d, in).events, (Lines{"STREAM_ERROR 1 1", "HEADERS 3 :status=200 x-a=1"}));
  EXPECT_EQ(d.hpack().table().size(), 3u + 1u + 32u);
}

TEST(Decoder, ContinuationFloodStopsAtTheAllowance) {
  EXPECT_EQ(continuation_allowance(16777216, 16384), 1280u);
  EXPECT_EQ(continuation_allowance(16777216, 16777215), 5u);
  EXPECT_EQ(continuation_allowance(100, 16384), 5u);
  EXPECT_EQ(continuation_allowance(1 << 20, 16384), 80u);
  EXPECT_EQ(continuation_allowance(0xffffffffu, 16384), 327678u);

  const std::string open = frame(kHeaders, 0, 1, "\x82");
  const std::string more = frame(kCont, 0, 1, "");
  std::string allowed = open;
  for (int i = 0; i < 1280; ++i) allowed += more;
  {
    FrameDecoder d;
    EXPECT_EQ(d.max_continuation_frames(), 1280u);
    EXPECT_EQ(feed(d, allowed).error, "");
    // A final CONTINUATION with END_HEADERS does not count against the allowance.
    EXPECT_EQ(feed(d, frame(kCont, EH, 1, "\x84")).events, Lines{"HEADERS 1 :method=GET :path=/"});
  }
  {
    FrameDecoder d;
    const Fed got = feed(d, allowed + more + frame(kCont, EH, 1, ""));
    EXPECT_EQ(got.error, "too_many_continuations");
    EXPECT_EQ(got.reason, ErrorCode::EnhanceYourCalm);
    EXPECT_EQ(d.buffered(), 9u);  // stopped at the 1281st; the rest is not decoded
  }
  {
    // The allowance follows the limits.
    FrameDecoder d;
    d.set_max_header_list_size(1 << 20);
    std::string in = open;
    for (int i = 0; i < 81; ++i) in += more;
    EXPECT_EQ(feed(d, in).error, "too_many_continuations");
  }
}

TEST(Decoder, HeaderListLimits) {
  {
    // Entries from the one that reaches the limit on are dropped; the block is still delivered.
    FrameDecoder d;
    d.set_max_header_list_size(100);
    const std::string block = "\x88"s + lit("aa", "b1") + lit("aa", "b2") + lit("x", "y");  // 42, 78, 114
    EXPECT_EQ(feed(d, frame(kHeaders, EH, 1, block)).events, Lines{"HEADERS 1 :status=200 aa=b1"});
  }
  {
    FrameDecoder d;
    d.set_max_header_list_size(100);
    std::string block;
    for (int i = 0; i < 12; ++i) block += lit("aa", "bb");  // 432 > 400
    const Fed got = feed(d, frame(kHeaders, EH, 1, block));
    EXPECT_EQ(got.error, "decoded header list size over abuse limit");
    EXPECT_EQ(got.reason, ErrorCode::EnhanceYourCalm);
  }
  {
    // Over size, a representation split across frames may not grow past the limit.
    FrameDecoder d;
    d.set_max_header_list_size(100);
    const std::string first = lit("aa", "b1") + lit("aa", "b2") + lit("aa", "b3") + "\x00\x02" "aa\x40"s;
    EXPECT_TRUE(feed(d, frame(kHeaders, 0, 1, first)).events.empty());  // 4 octets pending
    const Fed got = feed(d, frame(kCont, 0, 1, std::string(88, 'v')));  // 4 + 9 + 88 > 100
    EXPECT_EQ(got.error, "CONTINUATION frame header block size over ignorable limit");
    EXPECT_EQ(got.reason, ErrorCode::CompressionError);
  }
  {
    // Within the limit so far, but one representation split across frames may not grow past the
    // abuse limit (4 * 100): it would be buffered whole before it decodes.
    FrameDecoder d;
    d.set_max_header_list_size(100);
    const std::string first = "\x00\x02" "aa\x7f\xf5\x02"s + std::string(100, 'v');  // value of 500 octets
    EXPECT_TRUE(feed(d, frame(kHeaders, 0, 1, first)).events.empty());
    EXPECT_TRUE(feed(d, frame(kCont, 0, 1, std::string(250, 'v'))).events.empty());  // 107 + 250 pending
    const Fed got = feed(d, frame(kCont, 0, 1, std::string(40, 'v')));  // 357 + 9 + 40 > 400
    EXPECT_EQ(got.error, "CONTINUATION frame header block size over ignorable limit");
  }
  {
    // The same split is fine while the block is within its limit.
    FrameDecoder d;
    d.set_max_header_list_size(1000);
    const std::string first = lit("aa", "b1") + "\x00\x02" "aa\x40"s;
    EXPECT_TRUE(feed(d, frame(kHeaders, 0, 1, first)).events.empty());
    EXPECT_TRUE(feed(d, frame(kCont, 0, 1, std::string(40, 'v'))).events.empty());
    EXPECT_EQ(feed(d, frame(kCont, EH, 1, std::string(24, 'v'))).events,
              Lines{"HEADERS 1 aa=b1 aa=" + std::string(64, 'v')});
  }
}

// A server's request-head limits: the advertised list size and a field count (RFC 9113 section
// 10.5.1). A block over them is decoded whole, keeps nothing past the limit, and is marked.
TEST(Decoder, RequestHeadLimits) {
  // kGetRoot is 42 + 43 + 38 + 43 = 166 octets of list; "\x82\x86\x84" is 123.
  struct Case {
    const char* name;
    HeadLimits limits;
    std::string block;
    std::string want;
  };
  const HeadLimits list200{200, 0}, three{0, 3};
  const std::vector<Case> cases = {
      {"within both", {1000, 3}, kGetRoot + lit("a", "1") + lit("b", "2"),
       "HEADERS 1 :method=GET :scheme=http :authority=h :path=/ a=1 b=2"},
      {"list at the limit", list200, kGetRoot + lit("a", "b"),
       "HEADERS 1 :method=GET :scheme=http :authority=h :path=/ a=b"},
      {"list one over", list200, kGetRoot + lit("ab", "c") + lit("e", "f"),
       "HEADERS 1 :method=GET :scheme=http :authority=h :path=/ too_large"},
      {"pseudo-headers over", list200, lit(":authority", std::string(126, 'h')) + "\x82\x86\x84",
       "HEADERS 1 :authority=" + std::string(126, 'h') + " too_large"},
      {"count at the limit", three, "\x82\x86\x84"s + lit("a", "") + lit("b", "") + lit("c", ""),
       "HEADERS 1 :method=GET :scheme=http :path=/ a= b= c="},
      {"count one over", three, "\x82\x86\x84"s + lit("a", "") + lit("b", "") + lit("c", "") + lit("d", ""),
       "HEADERS 1 :method=GET :scheme=http :path=/ a= b= c= too_large"},
      {"no limits", {}, "\x82\x86\x84"s + lit("a", "") + lit("b", "") + lit("c", "") + lit("d", ""),
       "HEADERS 1 :method=GET :scheme=http :path=/ a= b= c= d="},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (step ? " byte by byte" : " whole"));
      FrameDecoder d;
      d.set_head_limits(c.limits);
      EXPECT_EQ(feed(d, frame(kHeaders, EH, 1, c.block), step).events, Lines{c.want});
    }
  }
}

TEST(Decoder, RequestHeadOverTheLimitsKeepsTheTableInStep) {
  // Four fields with incremental indexing, the fourth over the count: all four still enter the
  // dynamic table, so the next block's reference to the newest entry (index 62) decodes.
  FrameDecoder d;
  d.set_head_limits(HeadLimits{0, 3});
  std::string block = "\x82\x86\x84"s;
  for (const char* name : {"k0", "k1", "k2", "k3"}) block += lit_indexed(name, "v");
  EXPECT_EQ(feed(d, frame(kHeaders, EH, 1, block) + frame(kHeaders, EH, 3, "\x82\x86\x84\xbe"s)).events,
            (Lines{"HEADERS 1 :method=GET :scheme=http :path=/ k0=v k1=v k2=v too_large",
                   "HEADERS 3 :method=GET :scheme=http :path=/ k3=v"}));
  EXPECT_EQ(d.hpack().table().count(), 4u);
}

TEST(Decoder, LargeRequestHeadsAreAnsweredNotFatal) {
  // What a server configured like the default one (64 KiB advertised, 100 fields, lists decoded
  // up to four times that) makes of a 150 KB field and of 10,000 fields sent by an encoder that
  // splits blocks into CONTINUATION frames: one marked block each, the connection intact, and
  // no more than the limits kept.
  http::HeaderMap big;
  ASSERT_TRUE(big.add("x-big", std::string(150000, 'x')));
  http::HeaderMap many;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(many.add("x-h" + std::to_string(i), "v"));
  for (const http::HeaderMap* fields : {&big, &many}) {
    FrameEncoder enc;
    std::string wire;
    BuildResult r = request_block(1, "GET", "https://example.com/", *fields, true, {}, {});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(enc.encode_header_block(wire, r.block), EncodeError::None);
    BuildResult next = request_block(3, "GET", "https://example.com/next", {}, true, {}, {});
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(enc.encode_header_block(wire, next.block), EncodeError::None);
    FrameDecoder d;
    d.set_max_header_list_size(4 * 65536);
    d.set_head_limits(HeadLimits{65536, 100});
    std::vector<Event> events;
    ASSERT_TRUE(d.receive(wire, events).ok());
    ASSERT_EQ(events.size(), 2u);
    const HeaderBlock& refused = *std::get<HeadersFrame>(events[0]).block;
    EXPECT_TRUE(refused.too_large);
    EXPECT_LE(refused.fields.size(), 100u);
    EXPECT_LE(refused.field_size, 65536u);
    const HeaderBlock& after = *std::get<HeadersFrame>(events[1]).block;
    EXPECT_FALSE(after.too_large);
    EXPECT_EQ(after.path(), "/next");
  }
}

TEST(Decoder, ClientPrefaceInReceive) {
  const std::string settings = frame(kSettings, 0, 0, "");
  {
    FrameDecoder d(true);
    EXPECT_TRUE(feed(d, std::string(kPreface) + settings, 5).error.empty());
    EXPECT_TRUE(d.preface_done());
  }
  {
    FrameDecoder d(true);
    EXPECT_EQ(feed(d, std::string(kPreface) + settings).events, Lines{"SETTINGS"});
  }
  {
    FrameDecoder d(true);
    EXPECT_TRUE(feed(d, "PRI * HTTP/2").events.empty());
    EXPECT_FALSE(d.preface_done());
    const Fed got = feed(d, ".1\r\n");
    EXPECT_EQ(got.error, "bad client connection preface");
    EXPECT_EQ(got.reason, ErrorCode::ProtocolError);
  }
  {
    // Without expect_preface the preface octets are just a bad frame head.
    FrameDecoder d;
    EXPECT_NE(feed(d, std::string(kPreface)).error, "");
  }
}

TEST(Decoder, FeedPreface) {
  FrameDecoder d;
  EXPECT_EQ(d.feed_preface("PRI * "), PrefaceMatch::Partial);
  EXPECT_EQ(d.buffered(), 0u);  // the matcher's bytes are not counted
  EXPECT_EQ(d.feed_preface(kPreface.substr(6)), PrefaceMatch::Matched);
  EXPECT_EQ(d.feed_preface("PR"), PrefaceMatch::Partial);  // a fresh match starts
  FrameDecoder e;
  EXPECT_EQ(e.feed_preface(std::string(kPreface) + "\0\0\0"s), PrefaceMatch::Matched);
  EXPECT_EQ(e.buffered(), 3u);  // the bytes after the preface move to the read buffer
  EXPECT_FALSE(FrameDecoder(true).preface_done());  // feed_preface never marks it done
  FrameDecoder f;
  EXPECT_EQ(f.feed_preface("GET"), PrefaceMatch::Mismatch);
  EXPECT_EQ(f.feed_preface(kPreface), PrefaceMatch::Mismatch);  // the diverged bytes stay
}

// --- encoding -------------------------------------------------------------------------------

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Encoder, HeaderBlocks) {
  FrameEncoder enc;
  std::string out;
  BuildResult resp = response_block(1, 200, {}, false, false);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(enc.encode_header_block(out, resp.block), EncodeError::None);
  EXPECT_EQ(hex(out), "00 00 01 01 04 00 00 00 01 88");

  BuildResult req = request_block(1, "GET", "/", {}, false, "https", "h");
  ASSERT_TRUE(req.ok());
  out.clear();
  ASSERT_EQ(enc.encode_header_block(out, req.block), EncodeError::None);
  const std::string first = out.substr(9);
  EXPECT_EQ(hex(first.substr(0, 3)), "82 87 41");
  EXPECT_EQ(hex(first.substr(first.size() - 1)), "84");

  out.clear();
  ASSERT_EQ(enc.encode_header_block(out, req.block), EncodeError::None);
  EXPECT_LT(out.size() - 9, first.size());  // the authority now comes from the dynamic table
}

TEST(Encoder, RefusedBlockLeavesTheTable) {
  FrameEncoder enc;
  http::HeaderMap fields;
  ASSERT_TRUE(fields.add("x-custom", "v"));
  BuildResult r = response_block(0x80000000u, 200, fields, false, false);
  ASSERT_TRUE(r.ok());
  std::string out;
  EXPECT_EQ(enc.encode_header_block(out, r.block), EncodeError::StreamIdTooLarge);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(enc.hpack().table().size(), 0u);
}

TEST(Encoder, Data) {
  FrameEncoder enc;
  std::string out;
  EXPECT_EQ(enc.encode_data(out, 1, std::string(16385, 'x'), false), EncodeError::PayloadTooLarge);
  EXPECT_TRUE(out.empty());
  enc.set_max_send_frame_size(16385);
  EXPECT_EQ(enc.encode_data(out, 1, std::string(16385, 'x'), true), EncodeError::None);
  EXPECT_EQ(out.size(), 9u + 16385u);
}

// What one end encodes the other decodes, across CONTINUATION frames and table updates.
TEST(Codec, RoundTrip) {
  Codec client(Role::Client);
  Codec server(Role::Server, true);
  EXPECT_TRUE(client.is_client());
  std::string wire(kPreface);
  server.encoder.set_max_send_frame_size(16384);
  client.encoder.set_send_header_table_size(256);

  http::HeaderMap fields;
  ASSERT_TRUE(fields.add("accept", "*/*"));
  ASSERT_TRUE(fields.add("x-big", std::string(40000, 'q')));
  ASSERT_TRUE(fields.add("accept", "text/html"));
  ASSERT_TRUE(fields.add("cookie", "a=b"));
  for (std::uint32_t id : {1u, 3u}) {
    BuildResult r = request_block(id, "POST", "https://example.com/upload?x=1", fields, id == 3, {}, {});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(client.encoder.encode_header_block(wire, r.block), EncodeError::None);
  }
  ASSERT_EQ(client.encoder.encode_data(wire, 1, "payload", true), EncodeError::None);

  for (std::size_t step : {wire.size(), std::size_t{1000}}) {
    Codec s(Role::Server, true);
    const Fed got = feed(s.decoder, wire, step);
    ASSERT_EQ(got.error, "");
    const std::string head = ":method=POST :scheme=https :authority=example.com :path=/upload?x=1 accept=*/* "
                             "accept=text/html x-big=" + std::string(40000, 'q') + " cookie=a=b";
    EXPECT_EQ(got.events, (Lines{"HEADERS 1 " + head, "HEADERS 3 es " + head, "DATA 1 es payload fc=7 pad=0"}));
    EXPECT_EQ(s.decoder.hpack().table().max_size(), 256u);
  }
}

}  // namespace
}  // namespace kestrun::http2
