// Reading the comma-separated list values of HTTP/1 framing and connection fields (RFC 9110
// section 5.6.1): Connection, Transfer-Encoding, TE, Content-Length. Shared by the head parser and
// the head encoder so both read a field the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::http1 {

constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// HTAB and SP to "~" only. List values with other bytes are not interpreted: they hold no token.
constexpr bool is_visible_ascii(std::string_view s) noexcept {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// Calls fn(element) for each comma-separated element with surrounding whitespace removed (empty
// elements included); stops at the first call that returns true, and returns whether one did.
template <typename Fn>
constexpr bool any_element(std::string_view value, Fn&& fn) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (fn(trim_ows(value.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The value has an element equal to `token`, ASCII case-insensitively.
[[nodiscard]] bool value_has_token(std::string_view value, std::string_view token) noexcept;
// The last element is "chunked" (RFC 9112 section 6.3: chunked must be the final coding).
[[nodiscard]] bool value_ends_in_chunked(std::string_view value) noexcept;
// How many elements are "chunked" (ASCII case-insensitively); 0 for a value with other bytes.
[[nodiscard]] std::size_t count_chunked(std::string_view value) noexcept;
// 1*DIGIT fitting in 64 bits and nothing else: no sign, no whitespace, no list (RFC 9110 section 8.6).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) noexcept;

}  // namespace kestrun::http1
