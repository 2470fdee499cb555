// Character classes of RFC 9110 / RFC 9112, as tables built at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::http {

namespace detail {
template <typename Pred>
constexpr std::array<bool, 256> make_table(Pred pred) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = pred(static_cast<unsigned char>(c));
  return table;
}
constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
}  // namespace detail

// tchar (RFC 9110 section 5.6.2): ALPHA / DIGIT / "!#$%&'*+-.^_`|~"
inline constexpr std::array<bool, 256> kTokenChar = detail::make_table([](unsigned char c) {
  if (detail::is_alpha(c) || detail::is_digit(c)) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
});

// Bytes allowed in a stored field value: everything but controls other than HTAB, and DEL.
// obs-text (0x80-0xFF) is allowed (RFC 9110 section 5.5).
inline constexpr std::array<bool, 256> kFieldValueChar =
    detail::make_table([](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });

inline constexpr std::array<unsigned char, 256> kLowerAscii = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] =
        static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
  return table;
}();

// HEXDIG value of a byte, -1 when it is not one (chunk sizes, percent-encoding, IPv6 text).
inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

constexpr int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

constexpr bool is_token_char(unsigned char c) { return kTokenChar[c]; }
constexpr bool is_field_value_char(unsigned char c) { return kFieldValueChar[c]; }
constexpr unsigned char to_lower_ascii(unsigned char c) { return kLowerAscii[c]; }

constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

constexpr bool is_field_value(std::string_view s) {
  for (char c : s)
    if (!is_field_value_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// ASCII case-insensitive equality (header names, tokens such as "chunked").
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(static_cast<unsigned char>(a[i])) != to_lower_ascii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace kestrun::http
