// Frame head, per-type payload decoding, encoders and preface matching (RFC 9113 sections 3.4, 4, 6).
#include "engine/http2/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrun::http2 {
namespace {

using namespace std::string_literals;

// Big-endian 32-bit value, the byte order of multi-octet fields in these frames.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One SETTINGS parameter: a 16-bit identifier then a 32-bit value, six octets in all.
std::string setting(std::uint16_t id, std::uint32_t v) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + u32(v);
}

// Builds a frame head with the length narrowed to 32 bits; callers pass the payload size as len.
FrameHead head(FrameType type, std::uint8_t fl, std::uint32_t sid, std::size_t len) {
  return FrameHead{static_cast<std::uint32_t>(len), static_cast<std::uint8_t>(type), fl, sid};
}

// Returns the message of a connection error and an empty string for any other status. A case that
// decodes fine or fails only its stream therefore cannot match an expected message.
template <typename T>
std::string error_text(const FrameResult<T>& r) {
  return r.status == FrameStatus::ConnError ? r.error.message() : "";
}

// Octets 0-2 are the 24-bit length, 3 the type, 4 the flags and 5-8 the stream id. The id's top
// bit is reserved, so 0xffffffff reads as 0x7fffffff.
TEST(FrameHead, RoundTripsAndMasksReservedBit) {
  const std::string raw = "\x01\x02\x03\x09\x04\xff\xff\xff\xff"s;
  const FrameHead h = decode_frame_head(raw.data());
  EXPECT_EQ(h.length, 0x010203u);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.flags, 4);
  EXPECT_EQ(h.stream_id, 0x7fffffffu);  // reserved bit ignored on receive

  std::string out;
  // Encoding clears the reserved bit of the given id; the largest 24-bit length, 0xffffff, still
  // fits.
  append_frame_head(out, FrameHead{0xffffff, 1, 0x25, 0xffffffffu});
  EXPECT_EQ(out, "\xff\xff\xff\x01\x25\x7f\xff\xff\xff"s);  // never written with the reserved bit
}

// Every refusal a frame makes on its own, with the exact message of its connection error.
TEST(FrameDecode, LoadErrors) {
  struct Case {
    const char* what;
    FrameType type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
    const char* message;
  };
  // A padded frame needs its pad-length octet plus that many padding octets inside the payload, so
  // a pad of 9 in 9 octets is too much. PRIORITY on stream 0 has its own message rather than a
  // load error. A WINDOW_UPDATE whose only set bit is the reserved one fails like an explicit 0
  // increment.
  const Case cases[] = {
      {"DATA on stream 0", FrameType::Data, 0, 0, "abc", "failed to load frame: InvalidStreamId"},
      {"DATA padded, empty", FrameType::Data, flags::kPadded, 1, "", "failed to load frame: TooMuchPadding"},
      {"DATA pad 9 of 9", FrameType::Data, flags::kPadded, 1, "\x09" + std::string(8, 'x'),
       "failed to load frame: TooMuchPadding"},
      {"HEADERS on stream 0", FrameType::Headers, flags::kEndHeaders, 0, "\x82", "failed to load frame: InvalidStreamId"},
      {"HEADERS padded, empty", FrameType::Headers, flags::kPadded, 1, "", "failed to load frame: MalformedMessage"},
      {"HEADERS priority, 4 octets", FrameType::Headers, flags::kPriority, 1, "\0\0\0\0"s,
       "failed to load frame: MalformedMessage"},
      {"HEADERS pad past end", FrameType::Headers, flags::kPadded, 1, "\x03\x82\x84"s,
       "failed to load frame: TooMuchPadding"},
      {"PRIORITY on stream 0", FrameType::Priority, 0, 0, "\0\0\0\x03\x10"s, "PRIORITY frame with stream ID 0"},
      {"PRIORITY 4 octets", FrameType::Priority, 0, 1, "\0\0\0\x03"s, "failed to load frame: InvalidPayloadLength"},
      {"RST_STREAM 5 octets", FrameType::RstStream, 0, 1, "\0\0\0\x08\0"s, "failed to load frame: InvalidPayloadLength"},
      {"SETTINGS on stream 1", FrameType::Settings, 0, 1, "", "failed to load frame: InvalidStreamId"},
      {"SETTINGS ACK with payload", FrameType::Settings, flags::kAck, 0, setting(3, 1),
       "failed to load frame: InvalidPayloadLength"},
      {"SETTINGS 7 octets", FrameType::Settings, 0, 0, setting(3, 1) + "x",
       "failed to load frame: InvalidPayloadAckSettings"},
      {"ENABLE_PUSH 2", FrameType::Settings, 0, 0, setting(2, 2), "failed to load frame: InvalidSettingValue"},
      {"INITIAL_WINDOW_SIZE 2^31", FrameType::Settings, 0, 0, setting(4, 0x80000000u),
       "failed to load frame: InvalidSettingValue"},
      {"MAX_FRAME_SIZE 16383", FrameType::Settings, 0, 0, setting(5, 16383), "failed to load frame: InvalidSettingValue"},
      {"MAX_FRAME_SIZE 2^24", FrameType::Settings, 0, 0, setting(5, 16777216),
       "failed to load frame: InvalidSettingValue"},
      {"ENABLE_CONNECT_PROTOCOL 2", FrameType::Settings, 0, 0, setting(8, 2), "failed to load frame: InvalidSettingValue"},
      {"PING on stream 1", FrameType::Ping, 0, 1, "12345678", "failed to load frame: InvalidStreamId"},
      {"PING 7 octets", FrameType::Ping, 0, 0, "1234567", "failed to load frame: BadFrameSize"},
      {"PING 9 octets", FrameType::Ping, 0, 0, "123456789", "failed to load frame: BadFrameSize"},
      {"GOAWAY 7 octets", FrameType::GoAway, 0, 0, "1234567", "failed to load frame: BadFrameSize"},
      {"WINDOW_UPDATE 3 octets", FrameType::WindowUpdate, 0, 0, "\0\0\x01"s, "failed to load frame: BadFrameSize"},
      {"WINDOW_UPDATE 0", FrameType::WindowUpdate, 0, 3, u32(0), "failed to load frame: InvalidWindowUpdateValue"},
      {"WINDOW_UPDATE reserved bit only", FrameType::WindowUpdate, 0, 0, u32(0x80000000u),
       "failed to load frame: InvalidWindowUpdateValue"},
  };
  // Each case goes to its type's decoder; SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameHead h = head(c.type, c.flags, c.stream, c.payload.size());
    std::string got;
    switch (c.type) {
      case FrameType::Data: got = error_text(decode_data(h, c.payload)); break;
      case FrameType::Headers: got = error_text(decode_headers_prelude(h, c.payload)); break;
      case FrameType::Priority: got = error_text(decode_priority(h, c.payload)); break;
      case FrameType::RstStream: got = error_text(decode_rst_stream(h, c.payload)); break;
      case FrameType::Settings: got = error_text(decode_settings(h, c.payload)); break;
      case FrameType::Ping: got = error_text(decode_ping(h, c.payload)); break;
      case FrameType::GoAway: got = error_text(decode_go_away(h, c.payload)); break;
      case FrameType::WindowUpdate: got = error_text(decode_window_update(h, c.payload)); break;
      default: FAIL();
    }
    EXPECT_EQ(got, c.message);
  }
}

// Continuation floods and header-list abuse map to ENHANCE_YOUR_CALM. CONTINUATION over an
// ignorable block maps to COMPRESSION_ERROR, and frame-load failures to PROTOCOL_ERROR.
TEST(FrameDecode, ConnectionErrorReasons) {
  EXPECT_EQ(ConnectionError::of(ConnErrorKind::FrameTooLarge).reason(), ErrorCode::FrameSizeError);
  EXPECT_EQ(ConnectionError::of(ConnErrorKind::TooManyContinuations).reason(), ErrorCode::EnhanceYourCalm);
  EXPECT_EQ(ConnectionError::of(ConnErrorKind::HeaderListAbuse).reason(), ErrorCode::EnhanceYourCalm);
  EXPECT_EQ(ConnectionError::of(ConnErrorKind::ContinuationOverIgnorable).reason(), ErrorCode::CompressionError);
  EXPECT_EQ(ConnectionError::frame_load(FrameLoadError::BadFrameSize).reason(), ErrorCode::ProtocolError);
  EXPECT_EQ(ConnectionError::hpack("InvalidTableIndex").message(), "HPACK decoding failed: Hpack(InvalidTableIndex)");
  // The same HPACK detail gets a different prefix by kind: a FrameLoad error reads as a load
  // failure, while ConnectionError::hpack reads as a decoding failure.
  ConnectionError load_hpack{ConnErrorKind::FrameLoad, FrameLoadError::Hpack, "IntegerOverflow"};
  EXPECT_EQ(load_hpack.message(), "failed to load frame: Hpack(IntegerOverflow)");
}

// flow_controlled_len is the whole payload, and padding includes the pad-length octet. A 10-octet
// payload with pad length 3 and 6 data octets has 3+1 = 4 octets of padding. A lone zero
// pad-length octet counts as 1 octet of padding.
TEST(FrameDecode, Data) {
  struct Case {
    std::uint8_t flags;
    std::string payload;
    std::string data;
    std::uint32_t padding;
  };
  const Case cases[] = {
      {0, "hello", "hello", 0},
      {flags::kEndStream, "", "", 0},
      {flags::kPadded, "\x03" "abcdef" "\0\0\0"s, "abcdef", 4},  // 10 octets: 6 data, 4 overhead
      {flags::kPadded, "\x00"s, "", 1},
      {flags::kPadded | flags::kEndStream, "\x08" "x" "PPPPPPPP", "x", 9},
  };
  for (const Case& c : cases) {
    const auto r = decode_data(head(FrameType::Data, c.flags, 5, c.payload.size()), c.payload);
    ASSERT_EQ(r.status, FrameStatus::Ok);
    EXPECT_EQ(r.value.stream_id, 5u);
    EXPECT_EQ(r.value.end_stream, (c.flags & flags::kEndStream) != 0);
    EXPECT_EQ(r.value.data, c.data);
    EXPECT_EQ(r.value.flow_controlled_len, c.payload.size());
    EXPECT_EQ(r.value.padding, c.padding);
    // Data plus padding always adds up to the full flow-controlled length.
    EXPECT_EQ(r.value.flow_controlled_len - r.value.data.size(), r.value.padding);
  }
}

// With PRIORITY set, five octets follow any pad-length octet and come before the fragment: a
// 4-byte dependency whose top bit is the exclusive flag, then a weight. A dependency on the
// frame's own stream 7 is a stream error, not a connection error.
TEST(FrameDecode, HeadersPrelude) {
  struct Case {
    const char* what;
    std::uint8_t flags;
    std::string payload;
    FrameStatus status;
    std::string fragment;
  };
  const Case cases[] = {
      {"plain", flags::kEndHeaders, "\x82\x84", FrameStatus::Ok, "\x82\x84"},
      {"padded", flags::kPadded, "\x02\x82\x84PP", FrameStatus::Ok, "\x82\x84"},
      {"pad equals rest", flags::kPadded, "\x02PP", FrameStatus::Ok, ""},
      {"priority", flags::kPriority, "\x80\0\0\x03\xff\x82"s, FrameStatus::Ok, "\x82"},
      {"padded priority", flags::kPadded | flags::kPriority, "\x01\0\0\0\x03\x10\x82P"s, FrameStatus::Ok, "\x82"},
      // A stream depending on itself (exclusive bit set or not) is a stream error.
      {"self dependency", flags::kPriority, "\x80\0\0\x07\x10\x82"s, FrameStatus::StreamError, "\x82"},
      {"self dependency, bad padding", flags::kPadded | flags::kPriority, "\x09\0\0\0\x07\x10\x82"s,
       FrameStatus::StreamError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode_headers_prelude(head(FrameType::Headers, c.flags, 7, c.payload.size()), c.payload);
    // In the last case, the self-dependency is reported as a stream error even though pad length 9
    // runs past the payload, and the fragment comes back empty.
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.value.fragment, c.fragment);
  }
}

TEST(FrameDecode, ControlFrames) {
  {
    // A dependency on another stream decodes; one on its own stream, here with the exclusive bit,
    // is a stream error.
    const std::string p = "\0\0\0\x03\x10"s;
    EXPECT_EQ(decode_priority(head(FrameType::Priority, 0, 1, 5), p).status, FrameStatus::Ok);
    const std::string self = "\x80\0\0\x01\x10"s;
    EXPECT_EQ(decode_priority(head(FrameType::Priority, 0, 1, 5), self).status, FrameStatus::StreamError);
  }
  {
    const auto r = decode_rst_stream(head(FrameType::RstStream, 0, 0, 4), u32(8));
    ASSERT_EQ(r.status, FrameStatus::Ok);  // stream 0 is the owner's to judge
    EXPECT_EQ(r.value.stream_id, 0u);
    EXPECT_EQ(r.value.error_code, 8u);
  }
  {
    // PING keeps its ACK flag and its 8 opaque octets unchanged.
    const std::string p = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const auto r = decode_ping(head(FrameType::Ping, flags::kAck, 0, 8), p);
    ASSERT_EQ(r.status, FrameStatus::Ok);
    EXPECT_TRUE(r.value.ack);
    EXPECT_EQ(std::string_view(r.value.data.data(), 8), p);
  }
  {
    // The reserved bit of last_stream_id is masked off, so 0x80000005 reads as 5; the octets after
    // the two words are debug data.
    const std::string p = u32(0x80000005u) + u32(11) + "bye";
    const auto r = decode_go_away(head(FrameType::GoAway, 0, 9, p.size()), p);  // its stream is not checked
    ASSERT_EQ(r.status, FrameStatus::Ok);
    EXPECT_EQ(r.value.last_stream_id, 5u);
    EXPECT_EQ(r.value.error_code, 11u);
    EXPECT_EQ(r.value.debug_data, "bye");
  }
  {
    // The increment's reserved bit is masked the same way: 0x80000010 gives 16.
    const auto r = decode_window_update(head(FrameType::WindowUpdate, 0, 3, 4), u32(0x80000010u));
    ASSERT_EQ(r.status, FrameStatus::Ok);
    EXPECT_EQ(r.value.stream_id, 3u);
    EXPECT_EQ(r.value.increment, 16u);
  }
}

// Identifiers 9 and 0 are absent from the expected Settings, and ENABLE_PUSH 0 becomes false. The
// edge values 2^31-1 and 2^24-1 are accepted.
TEST(FrameDecode, Settings) {
  const std::string p = setting(1, 8192) + setting(2, 0) + setting(3, 100) + setting(4, 2147483647) +
                        setting(5, 16777215) + setting(6, 1000) + setting(8, 1) + setting(9, 77) + setting(0, 1) +
                        setting(3, 50);  // the later value wins
  const auto r = decode_settings(head(FrameType::Settings, 0, 0, p.size()), p);
  ASSERT_EQ(r.status, FrameStatus::Ok);
  EXPECT_FALSE(r.value.ack);
  Settings want;
  want.header_table_size = 8192;
  want.enable_push = false;
  want.max_concurrent_streams = 50;
  want.initial_window_size = 2147483647;
  want.max_frame_size = 16777215;
  want.max_header_list_size = 1000;
  want.enable_connect_protocol = true;  // RFC 8441 section 3
  EXPECT_EQ(r.value.settings, want);

  // A SETTINGS ACK with an empty payload decodes to default settings.
  const auto ack = decode_settings(head(FrameType::Settings, flags::kAck, 0, 0), "");
  ASSERT_EQ(ack.status, FrameStatus::Ok);
  EXPECT_TRUE(ack.value.ack);
  EXPECT_EQ(ack.value.settings, Settings{});
}

TEST(FrameEncode, ControlFrames) {
  std::string out;
  // Default settings encode to a bare 9-octet head: length 0, type 4, no flags, stream 0.
  encode_settings(out, Settings{}, false);
  EXPECT_EQ(out, "\0\0\0\x04\0\0\0\0\0"s);

  out.clear();
  Settings s;
  s.max_concurrent_streams = 100;
  s.enable_push = false;
  encode_settings(out, s, false);
  // Only the fields that were set are written, in identifier order: 12 octets for two parameters.
  // settings_frame_size predicts the full encoded size.
  EXPECT_EQ(out, "\0\0\x0c\x04\0\0\0\0\0"s + setting(2, 0) + setting(3, 100));
  EXPECT_EQ(out.size(), settings_frame_size(s));

  out.clear();
  s.header_table_size = 1;
  s.initial_window_size = 2;
  s.max_frame_size = 3;
  s.max_header_list_size = 4;
  s.enable_connect_protocol = true;
  encode_settings(out, s, false);
  // All seven parameters appear after the 9-octet head in ascending identifier order, skipping 7.
  EXPECT_EQ(out.substr(9), setting(1, 1) + setting(2, 0) + setting(3, 100) + setting(4, 2) + setting(5, 3) +
                               setting(6, 4) + setting(8, 1));
  EXPECT_EQ(out.size(), settings_frame_size(s));

  out.clear();
  encode_settings(out, s, true);  // an ACK carries no parameters
  EXPECT_EQ(out, "\0\0\0\x04\x01\0\0\0\0"s);

  out.clear();
  // PING ACK: type 6, flag 0x01, 8-octet payload.
  encode_ping(out, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, true);
  EXPECT_EQ(out, "\0\0\x08\x06\x01\0\0\0\0abcdefgh"s);

  out.clear();
  ASSERT_EQ(encode_rst_stream(out, 3, 8), EncodeError::None);
  EXPECT_EQ(out, "\0\0\x04\x03\0\0\0\0\x03"s + u32(8));

  out.clear();
  // Unlike the decoder, the encoder keeps the increment's reserved bit.
  ASSERT_EQ(encode_window_update(out, 0, 0x80000001u), EncodeError::None);  // written as given
  EXPECT_EQ(out, "\0\0\x04\x08\0\0\0\0\0"s + u32(0x80000001u));

  out.clear();
  // GOAWAY length 11 = 4 for the last stream id + 4 for the error code + 3 debug octets.
  ASSERT_EQ(encode_go_away(out, 7, 2, "dbg"), EncodeError::None);
  EXPECT_EQ(out, "\0\0\x0b\x07\0\0\0\0\0"s + u32(7) + u32(2) + "dbg");

  out.clear();
  // DATA on stream 1 with END_STREAM, flag 0x01.
  ASSERT_EQ(encode_data(out, 1, "hi", true), EncodeError::None);
  EXPECT_EQ(out, "\0\0\x02\0\x01\0\0\0\x01hi"s);
}

TEST(FrameEncode, RefusesWhatTheWireCannotCarry) {
  // Every refused call must leave out untouched, so this sentinel has to survive them all.
  std::string out = "keep";
  // Ids at or above 2^31 do not fit the 31-bit field; they are refused rather than masked.
  EXPECT_EQ(encode_data(out, 0x80000000u, "x", false), EncodeError::StreamIdTooLarge);
  EXPECT_EQ(encode_rst_stream(out, 0x80000000u, 0), EncodeError::StreamIdTooLarge);
  EXPECT_EQ(encode_window_update(out, 0xffffffffu, 1), EncodeError::StreamIdTooLarge);
  EXPECT_EQ(encode_go_away(out, 0x80000000u, 0, ""), EncodeError::StreamIdTooLarge);
  EXPECT_EQ(encode_header_frames(out, 0x80000000u, "x", false, 16384), EncodeError::StreamIdTooLarge);
  EXPECT_EQ(encode_data(out, 1, std::string(kMaxMaxFrameSize + 1, 'x'), false), EncodeError::PayloadTooLarge);
  EXPECT_EQ(encode_go_away(out, 1, 0, std::string(kMaxGoAwayDebugLen + 1, 'x')), EncodeError::PayloadTooLarge);
  EXPECT_EQ(out, "keep");  // nothing written

  // The largest debug data still encodes its exact length.
  out.clear();
  // With the largest debug data, the payload is exactly kMaxMaxFrameSize: 8 octets of fixed fields
  // plus kMaxGoAwayDebugLen.
  ASSERT_EQ(encode_go_away(out, 1, 0, std::string(kMaxGoAwayDebugLen, 'x')), EncodeError::None);
  EXPECT_EQ(decode_frame_head(out.data()).length, kMaxMaxFrameSize);
  EXPECT_EQ(out.size(), kFrameHeadLen + kMaxMaxFrameSize);
}

// A block larger than max is split into one HEADERS frame (type 1) followed by CONTINUATION frames
// (type 9) of at most max octets. 20000 becomes 16384 + 3616, and 40000 becomes 16384 + 16384 +
// 7232. An empty block still gives one HEADERS frame.
TEST(FrameEncode, HeaderBlockSplitting) {
  struct Case {
    std::size_t block;
    std::uint32_t max;
    bool end_stream;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> frames;  // (type, length)
  };
  const Case cases[] = {
      {0, 16384, true, {{1, 0}}},
      {16384, 16384, false, {{1, 16384}}},
      {20000, 16384, false, {{1, 16384}, {9, 3616}}},
      {40000, 16384, true, {{1, 16384}, {9, 16384}, {9, 7232}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    std::string block(c.block, 'b');
    std::string out;
    ASSERT_EQ(encode_header_frames(out, 3, block, c.end_stream, c.max), EncodeError::None);
    std::size_t pos = 0;
    std::string joined;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      ASSERT_LE(pos + kFrameHeadLen, out.size());
      const FrameHead h = decode_frame_head(out.data() + pos);
      EXPECT_EQ(h.type, c.frames[i].first);
      EXPECT_EQ(h.length, c.frames[i].second);
      EXPECT_EQ(h.stream_id, 3u);
      const bool last = i + 1 == c.frames.size();
      // END_HEADERS appears only on the last frame, and END_STREAM only on the first.
      EXPECT_EQ((h.flags & flags::kEndHeaders) != 0, last);
      EXPECT_EQ((h.flags & flags::kEndStream) != 0, i == 0 && c.end_stream);
      joined += out.substr(pos + kFrameHeadLen, h.length);
      pos += kFrameHeadLen + h.length;
    }
    EXPECT_EQ(pos, out.size());
    // The frames fill the output exactly, and their payloads rejoin into the original block.
    EXPECT_EQ(joined, block);
  }
}

// Any prefix of the preface, including empty input, is Partial. The full preface is Matched
// whatever follows. A differing byte gives Mismatch as soon as it is seen, even in the last octet.
TEST(Preface, Match) {
  struct Case {
    std::string data;
    PrefaceMatch want;
  };
  const Case cases[] = {
      {"", PrefaceMatch::Partial},
      {"PRI * HT", PrefaceMatch::Partial},
      {std::string(kPreface), PrefaceMatch::Matched},
      {std::string(kPreface) + "junk", PrefaceMatch::Matched},
      {"GET / HTTP/1.1\r\n", PrefaceMatch::Mismatch},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", PrefaceMatch::Mismatch},
      {"P", PrefaceMatch::Partial},
      {"X", PrefaceMatch::Mismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(match_preface(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace kestrun::http2
