// The Date header value (IMF-fixdate, RFC 9110 section 5.6.7), cached per thread and
// re-rendered at most once per second, so a busy server formats it once a second rather
// than once per response.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" is always exactly this long (four-digit years only).
inline constexpr std::size_t kHttpDateLength = 29;

// Writes the IMF-fixdate text of `unix_seconds` (UTC). Years outside 0..9999 are clamped
// to that range so the text keeps its fixed width; the system never expects such clocks.
void format_imf_fixdate(std::int64_t unix_seconds, char* out);

// One cache record. Kept as a plain value so tests can drive it with chosen instants.
class DateClock {
 public:
  // Nanoseconds since the Unix epoch.
  using Nanos = std::int64_t;

  // The date text valid at `now`, re-rendered only when `now` reached the next second.
  // The view stays valid until the next call on this record.
  [[nodiscard]] std::string_view at(Nanos now) noexcept;

 private:
  std::array<char, kHttpDateLength> text_{};
  Nanos next_refresh_ = 0;
  bool rendered_ = false;
};

// Reads the system clock and returns the calling thread's cached text. The view stays
// valid on this thread until its next call of this function.
[[nodiscard]] std::string_view current_http_date() noexcept;

}  // namespace kestrun::http
