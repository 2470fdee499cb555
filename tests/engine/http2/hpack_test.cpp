#include "engine/http2/hpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/http2/huffman.h"
#include "tests/engine/http2/testdata_json.h"

namespace kestrun::http2 {
namespace {

using testing::from_hex;
using testing::to_hex;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- helpers ----

struct Decoded {
  DecodeResult result;
  Pairs headers;
  std::size_t unconsumed = 0;
};

Decoded decode(HpackDecoder& d, std::string_view wire, BlockPart part = BlockPart::First) {
  Decoded out;
  out.result = d.decode(wire, [&](const HpackHeader& h) {
    out.headers.emplace_back(std::string(h.field.name), std::string(h.field.value));
    return true;
  }, part);
  out.unconsumed = wire.size();
  return out;
}

Pairs table_of(const DynamicTable& t) {
  Pairs out;
  for (std::size_t i = 0; i < t.count(); ++i)
    out.emplace_back(std::string(t.get(i).field.name), std::string(t.get(i).field.value));
  return out;
}

Pairs table_of(const EncoderTable& t) {
  Pairs out;
  for (std::size_t i = 0; i < t.count(); ++i)
    out.emplace_back(std::string(t.get(i).field.name), std::string(t.get(i).field.value));
  return out;
}

std::string raw_string(std::string_view s) {  // a non-Huffman HPACK string (short)
  std::string out;
  hpack_detail::encode_integer(static_cast<std::uint32_t>(s.size()), 7, 0x00, out);
  out.append(s);
  return out;
}

// A literal representation with a raw name (name_index 0) or an indexed name, and a raw value.
std::string literal(std::uint8_t pattern, unsigned prefix, std::uint32_t name_index, std::string_view name,
                    std::string_view value) {
  std::string out;
  hpack_detail::encode_integer(name_index, prefix, pattern, out);
  if (name_index == 0) out += raw_string(name);
  out += raw_string(value);
  return out;
}

PseudoHeader pseudo_of(std::string_view name) {
  for (PseudoHeader p : {PseudoHeader::Authority, PseudoHeader::Method, PseudoHeader::Scheme, PseudoHeader::Path,
                         PseudoHeader::Protocol, PseudoHeader::Status})
    if (pseudo_header_name(p) == name) return p;
  return PseudoHeader::None;
}

// Encodes pairs in the given order through the field-at-a-time interface.
std::string encode(HpackEncoder& e, const Pairs& headers) {
  std::string out;
  e.begin_block(out);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (PseudoHeader p = pseudo_of(name); p != PseudoHeader::None)
      e.encode_pseudo(p, value, out);
    else
      e.encode_field(name, value, i == 0 || headers[i - 1].first != name, false, out);
  }
  return out;
}

// ---- integers (RFC 7541 section 5.1) ----

TEST(HpackInteger, RoundTripsShortestForm) {
  struct Case {
    std::uint32_t value;
    unsigned prefix;
    const char* hex;
  };
  const Case cases[] = {
      {10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"},  // RFC 7541 C.1
      {30, 5, "1e"}, {31, 5, "1f00"},     {127, 7, "7f00"}, {128, 7, "7f01"},
      {0, 4, "00"},  {4096, 5, "1fe11f"}, {0xFFFFFFFu + 31, 5, "1fffffff7f"},
  };
  for (const Case& c : cases) {
    std::string out;
    hpack_detail::encode_integer(c.value, c.prefix, 0, out);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    std::string_view in = out;
    std::uint32_t v = 0;
    const DecodeResult r = hpack_detail::decode_integer(in, c.prefix, v);
    EXPECT_EQ(r.status, DecodeStatus::Done);
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(HpackInteger, UnderflowAndOverflow) {
  struct Case {
    const char* hex;
    DecodeStatus status;
    HpackError error;
  };
  const Case cases[] = {
      {"ff", DecodeStatus::NeedMore, HpackError::NeedMoreIntegerUnderflow},
      {"ff80", DecodeStatus::NeedMore, HpackError::NeedMoreIntegerUnderflow},
      {"ffffffff", DecodeStatus::NeedMore, HpackError::NeedMoreIntegerUnderflow},
      {"ffffffffff", DecodeStatus::Error, HpackError::IntegerOverflow},  // a fifth octet that continues
      {"ff8080808001", DecodeStatus::Error, HpackError::IntegerOverflow},
  };
  for (const Case& c : cases) {
    const std::string wire = from_hex(c.hex);
    std::string_view in = wire;
    std::uint32_t v = 0;
    const DecodeResult r = hpack_detail::decode_integer(in, 7, v);
    EXPECT_EQ(r.status, c.status) << c.hex;
    EXPECT_EQ(r.error, c.error) << c.hex;
    EXPECT_EQ(in.size(), wire.size()) << c.hex;  // nothing consumed
  }
  // The largest value five octets carry with a 7-bit prefix decodes without wrapping.
  const std::string wire = from_hex("ffffffff7f");
  std::string_view in = wire;
  std::uint32_t v = 0;
  EXPECT_EQ(hpack_detail::decode_integer(in, 7, v).status, DecodeStatus::Done);
  EXPECT_EQ(v, 127u + 0xFFFFFFFu);
}

TEST(HpackString, LengthPrefixAcrossSizes) {
  // Encoded lengths on both sides of the one-octet prefix limit (127), including strings of 30-bit
  // codes whose encoding fills the worst-case room exactly.
  const std::string inputs[] = {
      "",
      "a",
      std::string(201, 'a'),  // 5 bits each: 126 octets, the longest one-octet prefix
      std::string(202, 'a'),  // 127 octets: the shortest two-octet prefix
      std::string(100, '\n'),     // 30 bits each
      std::string(5000, '\xfe'),  // 27 bits each
  };
  for (const std::string& text : inputs) {
    std::string out = "prefix";
    hpack_detail::encode_string(text, out);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    std::string_view in = std::string_view(out).substr(6);
    if (text.empty()) {
      EXPECT_EQ(in, std::string_view("\0", 1));
      continue;
    }
    EXPECT_EQ(static_cast<unsigned char>(in[0]) & 0x80, 0x80);
    std::uint32_t len = 0;
    ASSERT_EQ(hpack_detail::decode_integer(in, 7, len).status, DecodeStatus::Done);
    ASSERT_EQ(len, in.size()) << text.size();
    EXPECT_EQ(len, huffman_encoded_length(text));
    std::string decoded(huffman_decoded_max(len), '\0');
    std::size_t n = 0;
    ASSERT_TRUE(huffman_decode(in, decoded.data(), n));
    decoded.resize(n);
    EXPECT_EQ(decoded, text);
  }
}

// ---- RFC 7541 Appendix C request series, Huffman (C.4) ----

struct Step {
  const char* wire;
  Pairs headers;
  Pairs table;  // newest first
  std::size_t table_size;
};

const std::vector<Step>& c4_requests() {
  static const std::vector<Step> steps = {
      {"828684418cf1e3c2e5f23a6ba0ab90f4ff",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
       {{":authority", "www.example.com"}},
       57},
      {"828684be5886a8eb10649cbf",
       {{":method", "GET"},
        {":scheme", "http"},
        {":path", "/"},
        {":authority", "www.example.com"},
        {"cache-control", "no-cache"}},
       {{"cache-control", "no-cache"}, {":authority", "www.example.com"}},
       110},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/index.html"},
        {":authority", "www.example.com"},
        {"custom-key", "custom-value"}},
       {{"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}},
       164},
  };
  return steps;
}

TEST(HpackAppendixC, RequestsWithHuffmanDecodeAndEncodeExactly) {
  HpackDecoder decoder;
  HpackEncoder encoder;
  for (const Step& step : c4_requests()) {
    const Decoded got = decode(decoder, from_hex(step.wire));
    EXPECT_EQ(got.result.status, DecodeStatus::Done);
    EXPECT_EQ(got.headers, step.headers);
    EXPECT_EQ(table_of(decoder.table()), step.table);
    EXPECT_EQ(decoder.table().size(), step.table_size);
    // The encoder picks the same representations as the RFC for these requests.
    EXPECT_EQ(to_hex(encode(encoder, step.headers)), step.wire);
    EXPECT_EQ(table_of(encoder.table()), step.table);
  }
}

// The whole Appendix C file: integers, single representations, the four series with their table
// states, and decode errors.
TEST(HpackAppendixC, PublicVectorFile) {
  const auto path = testing::testdata_dir() / "rfc7541-appendix-c.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no test data at " << path;
  testing::Json doc;
  ASSERT_TRUE(testing::read_json_file(path, doc));
  auto pairs = [](const testing::Json& list) {
    Pairs out;
    for (const testing::Json& p : list.array) out.emplace_back(p.array.at(0).string, p.array.at(1).string);
    return out;
  };

  for (const testing::Json& c : doc["integer"].array) {
    std::string out;
    hpack_detail::encode_integer(static_cast<std::uint32_t>(c["value"].number),
                                 static_cast<unsigned>(c["prefix_bits"].number), 0, out);
    EXPECT_EQ(to_hex(out), c["wire"].string) << c["name"].string;
  }
  for (const testing::Json& c : doc["single"].array) {
    HpackDecoder d;
    const Decoded got = decode(d, from_hex(c["wire"].string));
    EXPECT_EQ(got.result.status, DecodeStatus::Done) << c["name"].string;
    EXPECT_EQ(got.headers, pairs(c["headers"])) << c["name"].string;
    EXPECT_EQ(table_of(d.table()), pairs(c["dyn_table_newest_first"])) << c["name"].string;
    EXPECT_EQ(d.table().size(), static_cast<std::size_t>(c["dyn_size"].number)) << c["name"].string;
  }
  ASSERT_EQ(doc["series"].array.size(), 4u);
  for (const testing::Json& series : doc["series"].array) {
    HpackDecoder d;
    const auto table_size = static_cast<std::uint32_t>(series["table_size"].number);
    if (table_size != kDefaultHeaderTableSize) {
      // The peer announces the smaller table at the start of the first block.
      std::string update;
      hpack_detail::encode_integer(table_size, 5, 0x20, update);
      ASSERT_EQ(decode(d, update).result.status, DecodeStatus::Done);
    }
    for (const testing::Json& step : series["steps"].array) {
      const Decoded got = decode(d, from_hex(step["wire"].string));
      EXPECT_EQ(got.result.status, DecodeStatus::Done) << series["name"].string;
      EXPECT_EQ(got.headers, pairs(step["headers"])) << series["name"].string;
      EXPECT_EQ(table_of(d.table()), pairs(step["dyn_table_newest_first"])) << series["name"].string;
      EXPECT_EQ(d.table().size(), static_cast<std::size_t>(step["dyn_size"].number)) << series["name"].string;
    }
  }
  for (const testing::Json& c : doc["decode_errors"].array) {
    HpackDecoder d;
    const Decoded got = decode(d, from_hex(c["wire"].string));
    EXPECT_TRUE(got.result.status == DecodeStatus::Error || got.result.status == DecodeStatus::NeedMore)
        << c["name"].string;
  }
}

// Every story of the public corpus decodes to its list, one decoder per story.
TEST(HpackStories, PublicCorpusDecodes) {
  testing::UnpackedStories stories;
  if (stories.dir().empty()) GTEST_SKIP() << "no story archive under " << testing::testdata_dir();
  std::size_t blocks = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stories.dir())) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || file.rfind("story_", 0) != 0) continue;
    testing::Json doc;
    ASSERT_TRUE(testing::read_json_file(entry.path(), doc)) << entry.path();
    HpackDecoder d;
    for (const testing::Json& c : doc["cases"].array) {
      if (!c.find("wire")) continue;
      if (const testing::Json* size = c.find("header_table_size"))
        d.set_recv_header_table_size(static_cast<std::uint32_t>(size->number));
      Pairs want;
      for (const testing::Json& h : c["headers"].array) want.emplace_back(h.object.at(0).first, h.object.at(0).second.string);
      const Decoded got = decode(d, from_hex(c["wire"].string));
      ASSERT_EQ(got.result.status, DecodeStatus::Done)
          << entry.path() << " seqno " << c["seqno"].number << ": " << hpack_error_name(got.result.error);
      ASSERT_EQ(got.headers, want) << entry.path() << " seqno " << c["seqno"].number;
      ++blocks;
    }
  }
  EXPECT_GT(blocks, 0u);
}

// ---- decoding rules ----

TEST(HpackDecode, ErrorsAndNeedMore) {
  struct Case {
    const char* what;
    std::string wire;
    DecodeStatus status;
    HpackError error;
  };
  const std::string huff_zero_pad("\x00\x81\x00", 3);
  const std::vector<Case> cases = {
      {"index 0", "\x80", DecodeStatus::Error, HpackError::InvalidTableIndex},
      {"index 62, empty table", "\xbe", DecodeStatus::Error, HpackError::InvalidTableIndex},
      {"name index 62, empty table", literal(0x40, 6, 62, "", "v"), DecodeStatus::Error,
       HpackError::InvalidTableIndex},
      {"index needing 6 octets", from_hex("ffffffffff"), DecodeStatus::Error, HpackError::IntegerOverflow},
      {"index cut short", "\xff", DecodeStatus::NeedMore, HpackError::NeedMoreIntegerUnderflow},
      {"size update to 4097", from_hex("3fe21f"), DecodeStatus::Error, HpackError::InvalidMaxDynamicSize},
      {"size update after a field", "\x82\x20", DecodeStatus::Error, HpackError::InvalidMaxDynamicSize},
      {"huffman padded with 8 ones", from_hex("0081ff"), DecodeStatus::Error, HpackError::InvalidHuffmanCode},
      {"huffman padded with a zero", huff_zero_pad, DecodeStatus::Error, HpackError::InvalidHuffmanCode},
      {"huffman EOS", from_hex("0085fffffffffc"), DecodeStatus::Error, HpackError::InvalidHuffmanCode},
      {"unknown pseudo-header", literal(0x00, 4, 0, ":foo", "x"), DecodeStatus::Error,
       HpackError::InvalidPseudoheader},
      {"uppercase name", literal(0x00, 4, 0, "Content-Type", "x"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {"space in name", literal(0x00, 4, 0, "a b", "x"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {"NUL in value", literal(0x00, 4, 0, "x", std::string("a\0b", 3)), DecodeStatus::Error,
       HpackError::InvalidUtf8},
      {"DEL in value", literal(0x40, 6, 0, "x", "a\x7f"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {"LF in value", literal(0x10, 4, 58, "", "a\nb"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {":status 099, literal name", literal(0x00, 4, 0, ":status", "099"), DecodeStatus::Error,
       HpackError::InvalidUtf8},
      {":status 099, static name", literal(0x00, 4, 8, "", "099"), DecodeStatus::Error,
       HpackError::InvalidStatusCode},
      {":status 20, static name", literal(0x40, 6, 8, "", "20"), DecodeStatus::Error,
       HpackError::InvalidStatusCode},
      {":method with a space", literal(0x00, 4, 2, "", "G T"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {":method empty", literal(0x00, 4, 0, ":method", ""), DecodeStatus::Error, HpackError::InvalidUtf8},
      {":path not UTF-8", literal(0x00, 4, 4, "", "/\xc0\xaf"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {":authority surrogate", literal(0x00, 4, 1, "", "\xed\xa0\x80"), DecodeStatus::Error,
       HpackError::InvalidUtf8},
      {":path with CR LF", literal(0x00, 4, 4, "", "/a\r\nb"), DecodeStatus::Error, HpackError::InvalidUtf8},
      {"empty literal name", literal(0x00, 4, 0, "", "x"), DecodeStatus::NeedMore,
       HpackError::NeedMoreUnexpectedEndOfStream},
      {"value missing", "\x04", DecodeStatus::NeedMore, HpackError::NeedMoreUnexpectedEndOfStream},
      {"name cut short", from_hex("400a6375"), DecodeStatus::NeedMore, HpackError::NeedMoreStringUnderflow},
      {"value length cut short", "\x04\x7f", DecodeStatus::NeedMore, HpackError::NeedMoreIntegerUnderflow},
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    const Decoded got = decode(d, c.wire);
    EXPECT_EQ(got.result.status, c.status) << c.what;
    EXPECT_EQ(got.result.error, c.error) << c.what << ": " << hpack_error_name(got.result.error);
  }
}

TEST(HpackDecode, AcceptedValuesAndNames) {
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {literal(0x00, 4, 0, ":status", "204"), {{":status", "204"}}},
      {literal(0x00, 4, 0, ":protocol", "websocket"), {{":protocol", "websocket"}}},
      {literal(0x00, 4, 1, "", "h\xc3\xa9.example"), {{":authority", "h\xc3\xa9.example"}}},
      {literal(0x00, 4, 4, "", "/\xf0\x9f\x98\x80"), {{":path", "/\xf0\x9f\x98\x80"}}},
      {literal(0x00, 4, 2, "", "get"), {{":method", "get"}}},
      {literal(0x00, 4, 0, "x-tab", "a\tb \xff"), {{"x-tab", "a\tb \xff"}}},  // HTAB and obs-text
      {literal(0x00, 4, 0, "x", ""), {{"x", ""}}},
      {literal(0x00, 4, 0, "!#$%&'*+-.^_`|~09az", "v"), {{"!#$%&'*+-.^_`|~09az", "v"}}},
  };
  for (const auto& [wire, want] : cases) {
    HpackDecoder d;
    const Decoded got = decode(d, wire);
    EXPECT_EQ(got.result.status, DecodeStatus::Done) << to_hex(wire);
    EXPECT_EQ(got.headers, want);
  }
}

TEST(HpackDecode, ErrorPoisonsDecoderButNeedMoreDoesNot) {
  HpackDecoder d;
  EXPECT_EQ(decode(d, "\xff").result.status, DecodeStatus::NeedMore);
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(decode(d, "\x82").headers, (Pairs{{":method", "GET"}}));

  EXPECT_EQ(decode(d, "\x80").result.error, HpackError::InvalidTableIndex);
  EXPECT_TRUE(d.failed());
  const Decoded again = decode(d, "\x82");
  EXPECT_EQ(again.result.status, DecodeStatus::Error);
  EXPECT_EQ(again.result.error, HpackError::InvalidTableIndex);
  EXPECT_TRUE(again.headers.empty());
}

TEST(HpackDecode, SizeUpdatePlacementAndLimit) {
  {  // two updates at the start of a block
    HpackDecoder d;
    EXPECT_EQ(decode(d, from_hex("3fe11f20") + "\x82").headers, (Pairs{{":method", "GET"}}));
    EXPECT_EQ(d.table().max_size(), 0u);
  }
  {  // a continuation fragment is not the start of a block once a header was decoded
    HpackDecoder d;
    EXPECT_EQ(decode(d, "\x82").result.status, DecodeStatus::Done);
    EXPECT_EQ(decode(d, "\x20", BlockPart::Continuation).result.error, HpackError::InvalidMaxDynamicSize);
  }
  {  // ... but is when the first fragment held only part of a size update
    HpackDecoder d;
    const std::string wire = from_hex("3fe11f");
    Decoded first = decode(d, wire.substr(0, 2));
    EXPECT_EQ(first.result.error, HpackError::NeedMoreIntegerUnderflow);
    EXPECT_EQ(first.unconsumed, 2u);
    EXPECT_EQ(decode(d, wire + "\x20\x82", BlockPart::Continuation).headers, (Pairs{{":method", "GET"}}));
  }
  {  // a raised local limit applies from the next block; the larger queued limit wins
    HpackDecoder d;
    d.set_recv_header_table_size(8192);
    d.set_recv_header_table_size(100);
    EXPECT_EQ(decode(d, from_hex("3fe13f")).result.status, DecodeStatus::Done);
    EXPECT_EQ(d.size_limit(), 8192u);
    EXPECT_EQ(d.table().max_size(), 8192u);
    d.set_recv_header_table_size(100);
    EXPECT_EQ(decode(d, from_hex("3f45")).result.status, DecodeStatus::Done);  // 100
    EXPECT_EQ(decode(d, from_hex("3f46")).result.error, HpackError::InvalidMaxDynamicSize);  // 101
  }
  {  // shrinking evicts the oldest entries
    HpackDecoder d;
    ASSERT_EQ(decode(d, literal(0x40, 6, 0, "a", "1") + literal(0x40, 6, 0, "b", "2")).result.status,
              DecodeStatus::Done);
    EXPECT_EQ(decode(d, from_hex("3f03")).result.status, DecodeStatus::Done);  // 34: one entry fits
    EXPECT_EQ(table_of(d.table()), (Pairs{{"b", "2"}}));
  }
}

TEST(HpackDecode, InsertionEvictingTheEntryItsNameCameFrom) {
  HpackDecoder d;
  // Table of 60 octets holds one 40-octet entry; the second insertion names the first one (index 62)
  // and evicts it before it is added.
  const std::string wire = from_hex("3f1d") + literal(0x40, 6, 0, "aaaa", "bbbb") + literal(0x40, 6, 62, "", "cccc");
  const Decoded got = decode(d, wire);
  ASSERT_EQ(got.result.status, DecodeStatus::Done);
  EXPECT_EQ(got.headers, (Pairs{{"aaaa", "bbbb"}, {"aaaa", "cccc"}}));
  EXPECT_EQ(table_of(d.table()), (Pairs{{"aaaa", "cccc"}}));
  // An entry larger than the table empties it and is still emitted.
  const Decoded big = decode(d, literal(0x40, 6, 0, "big", std::string(40, 'x')));
  EXPECT_EQ(big.headers.size(), 1u);
  EXPECT_EQ(d.table().count(), 0u);
  EXPECT_EQ(d.table().size(), 0u);
}

TEST(HpackDecode, LongHuffmanNameAndValueSurviveScratchGrowth) {
  const std::string name = "x-" + std::string(3000, 'n');
  std::string value;
  for (int i = 0; i < 20000; ++i) value.push_back(static_cast<char>('a' + i % 26));
  std::string wire = "\x40";  // incremental indexing, literal name
  hpack_detail::encode_string(name, wire);
  hpack_detail::encode_string(value, wire);
  HpackDecoder d;
  d.set_recv_header_table_size(65536);
  wire = from_hex("3f e1 ff 03") + wire;  // size update to 65536
  const Decoded got = decode(d, wire);
  ASSERT_EQ(got.result.status, DecodeStatus::Done) << hpack_error_name(got.result.error);
  EXPECT_EQ(got.headers, (Pairs{{name, value}}));
  EXPECT_EQ(table_of(d.table()), (Pairs{{name, value}}));
}

// Fed in two fragments at every split point, as the frame layer does with CONTINUATION (the
// unconsumed tail of the first fragment is prefixed to the second), a block decodes the same.
TEST(HpackDecode, SplitAtEveryOctetMatchesWhole) {
  std::string blocks[3];
  Pairs whole[3];
  {
    HpackEncoder e;
    const Pairs headers[3] = {
        {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/a"},
         {"user-agent", std::string(200, 'u')}, {"x-one", "1"}, {"x-one", "2"}},
        {{":status", "200"}, {"x-one", "1"}, {"cookie", "a=b"}, {"x-new", "\xff\x80"}},
        {{"x-one", "1"}, {"x-new", "\xff\x80"}, {"x-other", std::string(150, 'q')}},
    };
    for (int i = 0; i < 3; ++i) {
      if (i == 2) e.set_send_header_table_size(200);  // also a size update at a block start
      blocks[i] = encode(e, headers[i]);
    }
  }
  {
    HpackDecoder d;
    for (int i = 0; i < 3; ++i) {
      const Decoded got = decode(d, blocks[i]);
      ASSERT_EQ(got.result.status, DecodeStatus::Done);
      whole[i] = got.headers;
    }
  }
  for (int b = 0; b < 3; ++b) {
    for (std::size_t cut = 0; cut <= blocks[b].size(); ++cut) {
      HpackDecoder d;
      for (int i = 0; i < b; ++i) ASSERT_EQ(decode(d, blocks[i]).result.status, DecodeStatus::Done);
      Pairs got;
      auto sink = [&](const HpackHeader& h) {
        got.emplace_back(std::string(h.field.name), std::string(h.field.value));
        return true;
      };
      // The first fragment lives in its own buffer, as a frame payload would.
      const std::string first_fragment = blocks[b].substr(0, cut);
      std::string_view in = first_fragment;
      const DecodeResult r1 = d.decode(in, sink, BlockPart::First);
      ASSERT_TRUE(r1.status == DecodeStatus::Done || r1.status == DecodeStatus::NeedMore) << cut;
      std::string pending(in);
      pending += blocks[b].substr(cut);
      std::string_view rest = pending;
      const DecodeResult r2 = d.decode(rest, sink, BlockPart::Continuation);
      ASSERT_EQ(r2.status, DecodeStatus::Done) << "block " << b << " cut " << cut;
      EXPECT_EQ(got, whole[b]) << "block " << b << " cut " << cut;
    }
  }
}

TEST(HpackDecode, SinkStopEndsDecodingAtOnce) {
  // A large entry referenced again and again: each octet of input yields a 4000-octet header, so the
  // header-list accounting must be able to stop the decoder part way (a decompression bomb).
  HpackDecoder d;
  std::string wire = literal(0x40, 6, 0, "bomb", std::string(4000, 'b'));
  wire += std::string(100000, '\xbe');
  std::size_t list_size = 0, seen = 0;
  const std::size_t abuse_limit = 4 * 16384;
  std::string_view in = wire;
  const DecodeResult r = d.decode(in, [&](const HpackHeader& h) {
    ++seen;
    list_size += h.size();
    return list_size <= abuse_limit;
  });
  EXPECT_EQ(r.status, DecodeStatus::Stopped);
  EXPECT_EQ(seen, 17u);
  EXPECT_EQ(in.size(), 100000u - 16);  // consumed up to and including the header that stopped it
  // The table may now lag the peer's: later blocks are refused.
  const Decoded after = decode(d, "\x82");
  EXPECT_EQ(after.result.status, DecodeStatus::Stopped);
  EXPECT_TRUE(after.headers.empty());
  EXPECT_TRUE(d.failed());
}

// ---- encoding rules ----

TEST(HpackEncode, RepresentationChoices) {
  {  // full static matches
    HpackEncoder e;
    std::string out;
    const PseudoField pseudo[] = {{PseudoHeader::Method, "GET"}, {PseudoHeader::Path, "/"}};
    e.encode(pseudo, {}, out);
    EXPECT_EQ(to_hex(out), "8284");
  }
  {  // :path never enters the table; the static name index is used
    HpackEncoder e;
    std::string first = encode(e, {{":path", "/a"}});
    std::string second = encode(e, {{":path", "/a"}});
    std::string want = "\x04";
    hpack_detail::encode_string("/a", want);
    EXPECT_EQ(first, want);
    EXPECT_EQ(second, want);
    EXPECT_EQ(e.table().count(), 0u);
  }
  {  // a new name: literal name with incremental indexing, then the table index
    HpackEncoder e;
    std::string want = "\x40";
    hpack_detail::encode_string("x-custom", want);
    hpack_detail::encode_string("v", want);
    EXPECT_EQ(encode(e, {{"x-custom", "v"}}), want);
    EXPECT_EQ(to_hex(encode(e, {{"x-custom", "v"}})), "be");
  }
  {  // later values of a name reuse the first value's name index and stay out of the table
    HpackEncoder e;
    std::string want = "\x40";
    hpack_detail::encode_string("x-custom", want);
    hpack_detail::encode_string("v", want);
    want += "\x0f\x2f";
    hpack_detail::encode_string("w", want);
    EXPECT_EQ(encode(e, {{"x-custom", "v"}, {"x-custom", "w"}}), want);
    EXPECT_EQ(e.table().count(), 1u);
    // With a static name too, later values name the entry the first value added.
    std::string cc = encode(e, {{"cache-control", "no-cache"}, {"cache-control", "no-store"}});
    std::string cc_want = "\x58";
    hpack_detail::encode_string("no-cache", cc_want);
    cc_want += "\x0f\x2f";  // index 62: the entry the first value added
    hpack_detail::encode_string("no-store", cc_want);
    EXPECT_EQ(cc, cc_want);
  }
  {  // never-offered names: literal without indexing, static name index
    HpackEncoder e;
    for (const char* name : {"authorization", "cookie", "set-cookie", "content-length", "location", "etag", "age",
                             "if-none-match", "if-modified-since"}) {
      const std::string out = encode(e, {{name, "secret"}});
      EXPECT_EQ(static_cast<unsigned char>(out[0]) & 0xF0, 0x00) << name;
      EXPECT_EQ(e.table().count(), 0u) << name;
    }
    EXPECT_EQ(to_hex(encode(e, {{"authorization", "x"}})).substr(0, 4), "0f08");  // index 23
  }
  {  // accept-encoding "gzip, deflate" is the only regular full static match
    HpackEncoder e;
    EXPECT_EQ(to_hex(encode(e, {{"accept-encoding", "gzip, deflate"}})), "90");
    EXPECT_EQ(to_hex(encode(e, {{"accept-charset", ""}})), "4f00");  // empty value: indexed name, insert
  }
  {  // a field over 3/4 of the table is a literal without indexing and is not inserted
    HpackEncoder e;
    const std::string big(3100 - 32 - 5, 'v');
    const std::string out = encode(e, {{"x-big", big}});
    EXPECT_EQ(out[0], '\x00');
    EXPECT_EQ(e.table().count(), 0u);
    const std::string out2 = encode(e, {{"server", big}});
    EXPECT_EQ(to_hex(out2.substr(0, 2)), "0f27");  // static name index 54
  }
  {  // every non-empty string is Huffman-coded, even when that is longer; empty is 0x00
    HpackEncoder e;
    const std::string out = encode(e, {{"x", "\x01\x02"}});
    EXPECT_EQ(static_cast<unsigned char>(out[1]) & 0x80, 0x80);  // name
    EXPECT_EQ(static_cast<unsigned char>(out[3]) & 0x80, 0x80);  // value, 7 octets for 2
    EXPECT_EQ(out.size(), 1u + 2u + 1u + 7u);
    EXPECT_EQ(to_hex(encode(e, {{"x-empty", ""}})).substr(0, 2), "40");
  }
}

TEST(HpackEncode, SensitiveValuesAreNeverIndexed) {
  HpackEncoder e;
  std::string out;
  e.begin_block(out);
  e.encode_field("x-secret", "s1", true, true, out);
  e.encode_field("x-secret", "s2", false, true, out);
  EXPECT_EQ(out[0], '\x10');
  EXPECT_EQ(e.table().count(), 0u);
  HpackDecoder d;
  EXPECT_EQ(decode(d, out).headers, (Pairs{{"x-secret", "s1"}, {"x-secret", "s2"}}));
  // A sensitive value of a name in the table names the table entry.
  (void)encode(e, {{"x-secret", "plain"}});
  std::string out3;
  e.begin_block(out3);
  e.encode_field("x-secret", "s3", true, true, out3);
  EXPECT_EQ(to_hex(out3.substr(0, 2)), "1f2f");  // never indexed, name index 62
}

TEST(HpackEncode, TableSizeUpdates) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> settings;
    const char* prefix;  // size updates expected at the start of the next block
    std::size_t max_size;
  };
  const Case cases[] = {
      {"capped to the ceiling, unchanged", {65536}, "", 4096},
      {"shrink then grow back", {0, 4096}, "203fe11f", 4096},
      {"grow is capped, shrink", {8192, 100}, "3f45", 100},
      {"shrink twice", {100, 50}, "3f13", 50},
      {"shrink, grow, shrink below", {100, 200, 50}, "3f13", 50},
      {"shrink, grow, grow", {100, 200, 300}, "3f453f8d02", 300},
      {"same as current", {4096}, "", 4096},
  };
  for (const Case& c : cases) {
    HpackEncoder e;
    ASSERT_EQ(encode(e, {{"x-a", "1"}}).size() > 0, true);
    for (std::uint32_t s : c.settings) e.set_send_header_table_size(s);
    std::string out;
    e.begin_block(out);
    EXPECT_EQ(to_hex(out), c.prefix) << c.what;
    EXPECT_EQ(e.table().max_size(), c.max_size) << c.what;
    out.clear();
    e.begin_block(out);
    EXPECT_EQ(out, "") << c.what << ": updates are written once";
  }
  {  // a raised ceiling lets the table grow
    HpackEncoder e;
    e.set_send_header_table_size(8192, 16384);
    std::string out;
    e.begin_block(out);
    EXPECT_EQ(to_hex(out), "3fe13f");
  }
  {  // shrink to 0 then back: the next block starts with both updates and an empty table
    HpackEncoder e;
    encode(e, {{"x-a", "1"}});
    e.set_send_header_table_size(0);
    e.set_send_header_table_size(4096);
    const std::string out = encode(e, {{"x-a", "1"}});
    EXPECT_EQ(to_hex(out.substr(0, 4)), "203fe11f");
    EXPECT_EQ(out[4], '\x40');  // inserted again, not indexed
  }
}

// Encoder and decoder tables stay mirrors over many blocks with eviction, and every block decodes
// to what was encoded: this exercises the encoder's hash index through insert, evict and rebuild.
TEST(HpackEncode, RandomRoundTripKeepsTablesInStep) {
  std::mt19937 rng(41);
  const std::vector<std::string> names = {"x-a", "x-b", "x-c", "accept", "user-agent", "content-type", "cookie",
                                          "x-long-name-for-testing", "etag", "vary"};
  const std::vector<std::string> pseudo_values = {"GET", "POST", "PUT", "/", "/x", "/index.html", "http", "https"};
  for (std::uint32_t table_size : {0u, 64u, 256u, 4096u}) {
    HpackEncoder e;
    HpackDecoder d;
    e.set_send_header_table_size(table_size);
    for (int block = 0; block < 400; ++block) {
      if (block % 97 == 96) e.set_send_header_table_size(rng() % 2 ? table_size : table_size / 2);
      Pairs headers;
      headers.emplace_back(":method", pseudo_values[rng() % 3]);
      headers.emplace_back(":path", pseudo_values[3 + rng() % 3]);
      const int n = static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) {
        const std::string& name = names[rng() % names.size()];
        std::string value = "v" + std::to_string(rng() % 20);
        if (rng() % 10 == 0) value.assign(rng() % 300, static_cast<char>('a' + rng() % 26));
        // keep values of one name adjacent
        auto it = std::find_if(headers.rbegin(), headers.rend(), [&](auto& h) { return h.first == name; });
        if (it != headers.rend() && it != headers.rbegin()) continue;
        headers.emplace_back(name, value);
      }
      const std::string wire = encode(e, headers);
      const Decoded got = decode(d, wire);
      ASSERT_EQ(got.result.status, DecodeStatus::Done) << hpack_error_name(got.result.error);
      ASSERT_EQ(got.headers, headers) << "table " << table_size << " block " << block;
      ASSERT_EQ(table_of(d.table()), table_of(e.table()));
      ASSERT_EQ(d.table().size(), e.table().size());
    }
  }
}

}  // namespace
}  // namespace kestrun::http2
