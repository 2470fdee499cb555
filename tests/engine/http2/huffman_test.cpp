#include "engine/http2/huffman.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "tests/engine/http2/testdata_json.h"

namespace kestrun::http2 {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string encode(std::string_view text) {
  std::string out(huffman_encoded_length(text), '\0');
  huffman_encode(text, out.data());
  return out;
}

std::optional<std::string> decode(std::string_view wire) {
  std::string out(huffman_decoded_max(wire.size()), '\0');
  std::size_t n = 0;
  if (!huffman_decode(wire, out.data(), n)) return std::nullopt;
  out.resize(n);
  return out;
}

// Bit-at-a-time decoder written straight from RFC 7541 section 5.2, to check the table-driven one.
std::optional<std::string> reference_decode(std::string_view wire) {
  static const auto by_code = [] {
    std::map<std::pair<unsigned, std::uint32_t>, unsigned> m;
    for (unsigned s = 0; s < 257; ++s) m[{kHuffmanCodes[s].length, kHuffmanCodes[s].bits}] = s;
    return m;
  }();
  std::string out;
  std::uint32_t code = 0;
  unsigned len = 0;
  for (char c : wire) {
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((static_cast<unsigned char>(c) >> bit) & 1u);
      ++len;
      auto it = by_code.find({len, code});
      if (it != by_code.end()) {
        if (it->second == 256) return std::nullopt;  // EOS inside the string
        out.push_back(static_cast<char>(it->second));
        code = 0;
        len = 0;
      } else if (len > 30) {
        return std::nullopt;
      }
    }
  }
  if (len > 7 || code != (1u << len) - 1) return std::nullopt;  // padding: up to 7 one bits
  return out;
}

TEST(Huffman, Rfc7541AppendixCStrings) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // RFC 7541 sections C.4 and C.6.
  const Case cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"gzip", "9bd9ab"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(encode(c.text)), c.hex) << c.text;
    EXPECT_EQ(decode(from_hex(c.hex)), std::string(c.text)) << c.text;
  }
}

TEST(Huffman, PublicVectorStrings) {
  const auto path = testing::testdata_dir() / "rfc7541-appendix-c.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no test data at " << path;
  testing::Json doc;
  ASSERT_TRUE(testing::read_json_file(path, doc));
  const testing::Json& strings = doc["huffman_strings"];
  ASSERT_FALSE(strings.array.empty());
  for (const testing::Json& s : strings.array) {
    const std::string wire = from_hex(s["wire"].string);
    EXPECT_EQ(encode(s["text"].string), wire) << s["text"].string;
    EXPECT_EQ(decode(wire), s["text"].string);
  }
}

TEST(Huffman, EverySymbolRoundTripsAndPadsWithOnes) {
  for (int sym = 0; sym < 256; ++sym) {
    const std::string text(1, static_cast<char>(sym));
    const std::string wire = encode(text);
    const unsigned bits = kHuffmanCodes[static_cast<std::size_t>(sym)].length;
    ASSERT_EQ(wire.size(), (bits + 7) / 8) << sym;
    const unsigned pad = static_cast<unsigned>(wire.size() * 8 - bits);
    EXPECT_EQ(static_cast<unsigned char>(wire.back()) & ((1u << pad) - 1), (1u << pad) - 1) << sym;
    EXPECT_EQ(decode(wire), text) << sym;
  }
  std::string all;
  for (int sym = 255; sym >= 0; --sym) all.push_back(static_cast<char>(sym));
  EXPECT_EQ(decode(encode(all)), all);
  EXPECT_EQ(huffman_encoded_length(""), 0u);
  EXPECT_EQ(decode(""), std::string());
}

TEST(Huffman, RejectsBadPaddingEosAndTruncatedCodes) {
  const char* invalid[] = {
      "ff",          // 8 one bits of padding
      "00",          // '0' (5 bits) then padding 000
      "1e",          // 'a' (00011) then padding 110
      "1fff",        // 'a' then 7 + 8 bits of padding
      "fffffffc",    // EOS (30 ones) inside the string
      "fffffffffc",  // EOS after a full octet of ones
      "fe",          // first 8 bits of a 10-bit code, then nothing
      "ffff",        // 16 ones: inside a long code
      "ffffffff",    // EOS followed by two padding bits
  };
  for (const char* hex : invalid) EXPECT_EQ(decode(from_hex(hex)), std::nullopt) << hex;
  const char* valid[] = {
      "1f", "1f1f",
      "fe3f",  // '!' (10 bits) + 6 ones
      "fec7",  // ")a": 10 + 5 bits + 1 one, so two codes end in the last octet
  };
  for (const char* hex : valid) EXPECT_NE(decode(from_hex(hex)), std::nullopt) << hex;
}

TEST(Huffman, AgreesWithBitwiseReferenceOnRandomInput) {
  std::mt19937 rng(7541);
  std::uniform_int_distribution<int> octet(0, 255);
  std::uniform_int_distribution<int> length(0, 24);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string wire(static_cast<std::size_t>(length(rng)), '\0');
    // Skew towards long codes, which start with runs of one bits, so that sub-tables get exercised.
    for (char& c : wire) c = static_cast<char>(round % 2 ? octet(rng) | 0xF0 : octet(rng));
    const auto got = decode(wire);
    ASSERT_EQ(got, reference_decode(wire)) << to_hex(wire);
    accepted += got.has_value();
  }
  EXPECT_GT(accepted, 0);
  for (int round = 0; round < 2000; ++round) {  // valid strings of every symbol mix
    std::string text(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : text) c = static_cast<char>(octet(rng));
    const std::string wire = encode(text);
    ASSERT_EQ(decode(wire), text);
    ASSERT_EQ(reference_decode(wire), text);
  }
}

// Header-like text: long runs of short codes, which the decoder takes several to a word load, with
// the odd long code among them, over lengths that end the input at every position of a word.
TEST(Huffman, AgreesWithBitwiseReferenceOnLongText) {
  std::mt19937 rng(9113);
  std::uniform_int_distribution<int> length(0, 200);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  std::uniform_int_distribution<int> octet(0, 255);
  std::uniform_int_distribution<int> pick(0, 15);
  for (int round = 0; round < 3000; ++round) {
    std::string text(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : text) c = static_cast<char>(pick(rng) == 0 ? octet(rng) : printable(rng));
    std::string wire = encode(text);
    ASSERT_EQ(decode(wire), text) << to_hex(wire);
    if (wire.empty()) continue;
    // Damaged copies: a flipped bit, a cut, or a trailing octet must be judged as the reference does.
    std::string flipped = wire;
    flipped[static_cast<std::size_t>(round) % flipped.size()] ^= static_cast<char>(1 << (round % 8));
    ASSERT_EQ(decode(flipped), reference_decode(flipped)) << to_hex(flipped);
    const std::string cut = wire.substr(0, static_cast<std::size_t>(round) % wire.size());
    ASSERT_EQ(decode(cut), reference_decode(cut)) << to_hex(cut);
    const std::string longer = wire + static_cast<char>(round % 2 ? 0xff : octet(rng));
    ASSERT_EQ(decode(longer), reference_decode(longer)) << to_hex(longer);
  }
}

}  // namespace
}  // namespace kestrun::http2
