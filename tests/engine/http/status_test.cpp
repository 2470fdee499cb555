/*
 * Tests StatusCode::from_u16, which accepts 100 through 999 only, and the phrase lookups
 * reason_phrase and canonical_reason over named codes, class edges and codes without a phrase.
 */
#include "engine/http/status.h"

#include <gtest/gtest.h>

namespace kestrun::http {
namespace {

TEST(Status, RangeIsThreeDigits) {
  EXPECT_FALSE(StatusCode::from_u16(0));
  EXPECT_FALSE(StatusCode::from_u16(99));
  EXPECT_FALSE(StatusCode::from_u16(1000));
  ASSERT_TRUE(StatusCode::from_u16(100));
  ASSERT_TRUE(StatusCode::from_u16(999));
  // Only the first three characters of digits() are compared, so 407 must give "407".
  const auto digits = StatusCode::from_u16(407)->digits();
  EXPECT_EQ(std::string_view(digits.data(), 3), "407");
  EXPECT_EQ(kInvalidStatusReason, "invalid status code");
}

// The phrases that differ from RFC 9110, the edges of each class, and codes without a phrase.
TEST(Status, ReasonPhrases) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
      {104, "<none>"},
      {306, "<none>"},
      {419, "<none>"},
      {509, "<none>"},
      {599, "<none>"},
      {999, "<none>"},
  };
  for (const auto& [code, phrase] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(reason_phrase(code), phrase);
    EXPECT_EQ(canonical_reason(code).has_value(), phrase != "<none>");
  }
}

}  // namespace
}  // namespace kestrun::http
