/*
 * Each reader first rejects any value with bytes outside HTAB and SP to "~", so such a value holds
 * no token. It then compares comma-separated elements case-insensitively. parse_decimal_u64
 * accepts digits only, and rejects any value that would overflow.
 */
#include "engine/http1/field_tokens.h"

#include "engine/http/chars.h"

namespace kestrun::http1 {

using http::iequals;

bool value_has_token(std::string_view value, std::string_view token) noexcept {
  if (!is_visible_ascii(value)) return false;
  return any_element(value, [token](std::string_view e) { return iequals(e, token); });
}

bool value_ends_in_chunked(std::string_view value) noexcept {
  if (!is_visible_ascii(value)) return false;
  // Only the text after the last comma is compared: "gzip, chunked" is true, "chunked, gzip"
  // false.
  const std::size_t comma = value.rfind(',');
  return iequals(trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
}

std::size_t count_chunked(std::string_view value) noexcept {
  if (!is_visible_ascii(value)) return 0;
  std::size_t count = 0;
  any_element(value, [&count](std::string_view e) {
    if (iequals(e, "chunked")) ++count;
    // Returning false keeps any_element walking, so every element is counted.
    return false;
  });
  return count;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // E.g. n = 1844674407370955161, d = 6: the bound is 1844674407370955160, so the value is
    // rejected before multiplying.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;  // n * 10 + d would overflow
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kestrun::http1
