// Incremental UTF-8 validation (RFC 3629 section 4): whole-text verdicts against the engine's
// one-shot validator (engine/http/utf8.h) over every sequence of up to three octets and the
// boundary octets in four, and the fail-fast point: fed one octet at a time, the check fails on
// exactly the octet that ends the maximal valid prefix (Unicode Table 3-7), never later.
#include "engine/ws/utf8_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/http/utf8.h"
#include "guarded.h"

namespace kestrun::ws {
namespace {

// The index of the octet at which no continuation can make `s` valid; s.size() when there is none.
std::size_t first_fatal_octet(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t maximal = 0;
    const std::size_t len = http::utf8_sequence(s, i, &maximal);
    if (len != 0) {
      i += len;
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(s[i]);
    if (lead < 0xC2 || lead > 0xF4) return i;  // never a lead octet
    return std::min(i + maximal, s.size());    // the first octet that breaks the sequence, if any came
  }
  return s.size();
}

// Feeds one octet at a time; the index of the first octet refused (s.size() when none was).
std::size_t refused_at(std::string_view s) {
  Utf8Stream u;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!u.feed(s.substr(i, 1))) return i;
  return s.size();
}

void check(std::string_view s) {
  Utf8Stream whole;
  const bool fed = whole.feed(s);
  ASSERT_EQ(fed && whole.complete(), http::is_valid_utf8(s)) << ::testing::PrintToString(std::string(s));
  ASSERT_EQ(refused_at(s), first_fatal_octet(s)) << ::testing::PrintToString(std::string(s));
}

TEST(Utf8Stream, EverySequenceOfUpToThreeOctets) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    check(s);
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      check(s);
      if (a < 0xC0) continue;  // an ASCII or continuation start is decided by its first octets
      for (int c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        check(s);
      }
    }
  }
}

TEST(Utf8Stream, BoundaryOctetsInFourAndInLongerText) {
  const std::vector<std::uint8_t> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                           0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::string s(4, '\0');
  for (auto a : edges)
    for (auto b : edges)
      for (auto c : edges)
        for (auto d : edges) {
          s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          check(s);
          // Behind an ASCII run that crosses the 8- and 16-octet steps of the fast path.
          check(std::string(21, 'x') + s);
        }
}

TEST(Utf8Stream, PiecesGiveTheWholeVerdictAndAsciiFlag) {
  struct Case {
    std::string text;
    bool valid;
    bool ascii;
  };
  const Case cases[] = {
      {"", true, true},
      {"plain ascii text that is longer than sixteen octets", true, true},
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", true, false},  // κόσμε
      {"\xf4\x8f\xbf\xbf", true, false},                              // U+10FFFF
      {"\xf0\x9d\x84\x9e tail", true, false},                         // U+1D11E
      {"abc\xe2\x82", false, false},                                  // cut off at the end
      {"\xed\xa0\x80", false, false},                                 // a surrogate
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      testing::Guarded first(std::string_view(c.text).substr(0, cut));
      testing::Guarded second(std::string_view(c.text).substr(cut));
      Utf8Stream u;
      const bool ok = u.feed(first.view()) && u.feed(second.view()) && u.complete();
      EXPECT_EQ(ok, c.valid) << c.text << " cut " << cut;
      if (c.valid) {
        EXPECT_EQ(u.ascii(), c.ascii) << c.text;
      }
    }
  }
}

TEST(Utf8Stream, StaysFailedUntilReset) {
  Utf8Stream u;
  EXPECT_FALSE(u.feed("\xff"));
  EXPECT_FALSE(u.feed("ok"));
  EXPECT_FALSE(u.complete());
  u.reset();
  EXPECT_TRUE(u.feed("ok"));
  EXPECT_TRUE(u.complete());
}

}  // namespace
}  // namespace kestrun::ws
