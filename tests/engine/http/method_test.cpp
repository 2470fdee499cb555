/*
 * Tests Method::parse. The nine registered methods map to their StandardMethod only on an exact,
 * case-sensitive match, any other token becomes an extension method that keeps its text, and input
 * that is not a token gives no value. It also checks that a standard method's text does not depend
 * on the parsed buffer and that method_is_head matches only "HEAD".
 */
#include "engine/http/method.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kestrun::http {
namespace {

TEST(Method, RecognisesRegisteredMethodsCaseSensitively) {
  struct Case {
    std::string text;
    StandardMethod kind;
  };
  const Case cases[] = {
      {"GET", StandardMethod::kGet},         {"POST", StandardMethod::kPost},
      {"PUT", StandardMethod::kPut},         {"DELETE", StandardMethod::kDelete},
      {"HEAD", StandardMethod::kHead},       {"OPTIONS", StandardMethod::kOptions},
      {"CONNECT", StandardMethod::kConnect}, {"PATCH", StandardMethod::kPatch},
      {"TRACE", StandardMethod::kTrace},
      // Same length or prefix of a registered name, other case: extension methods.
      {"get", StandardMethod::kExtension},   {"GETS", StandardMethod::kExtension},
      {"QUERY", StandardMethod::kExtension}, {"HEAd", StandardMethod::kExtension},
      {"PUSH", StandardMethod::kExtension},  {"M-SEARCH", StandardMethod::kExtension},
      {"!#$%&'*+-.^_`|~", StandardMethod::kExtension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = Method::parse(c.text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->text(), c.text);
    // is_standard must be true exactly when the kind is not kExtension.
    EXPECT_EQ(m->is_standard(), c.kind != StandardMethod::kExtension);
  }
}

TEST(Method, StandardTextIsStaticNotAViewOfTheInput) {
  std::string buffer = "DELETE";
  const auto m = Method::parse(buffer);
  ASSERT_TRUE(m);
  // The buffer is overwritten after parsing, so the check below passes only if text() does not
  // point into it.
  buffer.assign("xxxxxx");
  EXPECT_EQ(m->text(), "DELETE");
  EXPECT_EQ(*m, Method::standard(StandardMethod::kDelete));
}

TEST(Method, RejectsNonTokens) {
  // Each entry breaks the token rule once: it is empty, has leading, trailing or inner whitespace,
  // holds a separator or non-ASCII bytes, or holds a NUL kept by the explicit length 3.
  for (const std::string& bad : std::initializer_list<std::string>{"", "GET ", " GET", "G\tT", "GE(T", "A,B", "\xC3\xA9", std::string("G\0T", 3), "A:B", "A/B"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Method::parse(bad).has_value());
  }
  EXPECT_EQ(kInvalidMethodReason, "invalid HTTP method");
}

TEST(Method, ExtensionEqualityComparesText) {
  EXPECT_EQ(*Method::parse("QUERY"), *Method::parse(std::string("QUERY")));
  EXPECT_FALSE(*Method::parse("QUERY") == *Method::parse("QUERx"));
  EXPECT_TRUE(method_is_head("HEAD"));
  EXPECT_FALSE(method_is_head("head"));
  EXPECT_FALSE(method_is_head("BAD METHOD"));
}

}  // namespace
}  // namespace kestrun::http
