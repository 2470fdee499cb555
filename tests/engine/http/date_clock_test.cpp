#include "engine/http/date_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kestrun::http {
namespace {

std::string format(std::int64_t seconds) {
  char out[kHttpDateLength];
  format_imf_fixdate(seconds, out);
  return std::string(out, kHttpDateLength);
}

TEST(DateClock, FormatsImfFixdate) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},   // RFC 9110 section 5.6.7's example
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day of a century leap year
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 is not a leap year
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped to keep 29 bytes
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.seconds), c.text) << c.seconds;
}

TEST(DateClock, RendersOncePerSecond) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  DateClock clock;
  const std::int64_t t = 784111777 * kSecond;
  const std::string first(clock.at(t + 1));
  EXPECT_EQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(clock.at(t + kSecond - 1), first);
  EXPECT_EQ(clock.at(t + kSecond), "Sun, 06 Nov 1994 08:49:38 GMT");
  // A clock set back re-renders instead of keeping a date from the future.
  EXPECT_EQ(clock.at(t - 3600 * kSecond), "Sun, 06 Nov 1994 07:49:37 GMT");
}

TEST(DateClock, EachThreadHasItsOwnRecord) {
  const std::string_view here = current_http_date();
  ASSERT_EQ(here.size(), kHttpDateLength);
  EXPECT_EQ(here.substr(26), "GMT");
  const char* other = nullptr;
  std::thread([&] { other = current_http_date().data(); }).join();
  EXPECT_NE(other, here.data());
  EXPECT_EQ(current_http_date().data(), here.data());  // the cached record is reused
}

}  // namespace
}  // namespace kestrun::http
