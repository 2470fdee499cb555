// base64, percent-decoding, UTF-8 repair and the quoted text form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/proxy/base64.h"
#include "engine/proxy/percent.h"
#include "engine/http/utf8.h"

namespace kestrun::proxy {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // RFC 4648 section 10, plus bytes that use the last two alphabet letters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"}, {std::string_view("\0\0", 2), "AAA="},
  };
  for (auto [in, want] : cases) {
    std::string out = "x";
    base64_encode(in, out);
    EXPECT_EQ(out, "x" + std::string(want));
    EXPECT_EQ(base64_encoded_size(in.size()), want.size());
  }
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"}, {"%41%6a%6A", "Ajj"}, {"%", "%"},     {"%4", "%4"},       {"a%zzb", "a%zzb"},
      {"%%41", "%A"},   {"%2", "%2"},         {"100%", "100%"}, {"%00", std::string_view("\0", 1)}, {"%ff", "\xff"},
  };
  for (auto [in, want] : cases) {
    std::string out;
    percent_decode(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string_view fffd = "\xEF\xBF\xBD";
  const std::pair<std::string_view, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + std::string(fffd) + "b"},
      {"\xC0\xAF", std::string(fffd) + std::string(fffd)},       // overlong lead
      {"\xE0\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},  // surrogate
      {"\xF4\x90\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xE2\x82", std::string(fffd)},                          // truncated: one replacement
      {"\xF0\x9F\x98" "x", std::string(fffd) + "x"},
      {"\xE2\x82\xC3\xA9", std::string(fffd) + "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_utf8_lossy(in, out);
    EXPECT_EQ(out, want);
    EXPECT_EQ(http::is_valid_utf8(in), in == want);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h/", R"("http://h/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a b\tc\nd\re", R"("a b\tc\nd\re")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\0\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                   // C1 control
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},  // printable non-ASCII kept
      {"\xFF" "a", R"("\x{ff}a")"},
      {"\xE2\x82", R"("\x{e2}\x{82}")"},
      {"'", R"("'")"},
  };
  for (auto [in, want] : cases) {
    std::string out;
    http::append_quoted(in, out);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace kestrun::proxy
