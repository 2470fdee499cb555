#include "engine/http/date_clock.h"

#include <chrono>

namespace kestrun::http {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::string_view kDayNames = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (the era-based conversion that
// stays exact for negative day counts).
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146'097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void format_imf_fixdate(std::int64_t unix_seconds, char* out) {
  // Keep the arithmetic far from overflow; such clocks are nonsense anyway.
  constexpr std::int64_t kMin = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253'402'300'799;  // 9999-12-31T23:59:59Z
  if (unix_seconds < kMin) [[unlikely]] unix_seconds = kMin;
  if (unix_seconds > kMax) [[unlikely]] unix_seconds = kMax;

  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const auto secs = static_cast<unsigned>(unix_seconds - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  const auto year = static_cast<unsigned>(date.year);

  // "Www, DD Mmm YYYY hh:mm:ss GMT"
  for (std::size_t i = 0; i < 3; ++i) out[i] = kDayNames[weekday * 3 + i];
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, date.day);
  out[7] = ' ';
  for (std::size_t i = 0; i < 3; ++i) out[8 + i] = kMonthNames[(date.month - 1) * 3 + i];
  out[11] = ' ';
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, secs / 3600);
  out[19] = ':';
  put2(out + 20, secs / 60 % 60);
  out[22] = ':';
  put2(out + 23, secs % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string_view DateClock::at(Nanos now) noexcept {
  // Also re-render when the system clock was set back before the rendered second, so a
  // backward jump does not keep a future date for as long as the jump.
  const bool set_back = now < next_refresh_ && static_cast<std::uint64_t>(next_refresh_) -
                                                    static_cast<std::uint64_t>(now) >
                                                    static_cast<std::uint64_t>(kNanosPerSecond);
  if (!rendered_ || now >= next_refresh_ || set_back) {
    const std::int64_t seconds = floor_div(now, kNanosPerSecond);
    format_imf_fixdate(seconds, text_.data());
    // The text is valid up to the start of the next whole second.
    next_refresh_ = seconds >= INT64_MAX / kNanosPerSecond ? INT64_MAX : (seconds + 1) * kNanosPerSecond;
    rendered_ = true;
  }
  return {text_.data(), text_.size()};
}

std::string_view current_http_date() noexcept {
  thread_local DateClock clock;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return clock.at(static_cast<DateClock::Nanos>(now.time_since_epoch().count()));
}

}  // namespace kestrun::http
