/*
 * Reads IP address text into network-order bytes, refusing anything but the strict forms.
 * parse_ipv4_text reads exactly four dotted decimal octets. parse_ipv6_text splits the text on ':'
 * and reads each hex group into one of two arrays: groups before the "::" go to the first, groups
 * after it to the second. It then right-aligns the second array and zero-fills the gap. An IPv6
 * text ending in a dotted quad reuses the IPv4 reader for its last two groups.
 */
#include "engine/http/ip_text.h"

#include <cstddef>

#include "engine/http/chars.h"

namespace kestrun::http {

bool parse_ipv4_text(std::string_view s, std::uint8_t* out) noexcept {
  std::size_t octet = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // A fourth digit is refused before it is added, so value never exceeds 999 and cannot
      // overflow.
      if (i - start == 3) [[unlikely]] return false;
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // "0" passes, but "01" is refused: two digits with a leading zero.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) [[unlikely]] return false;
    out[octet++] = static_cast<std::uint8_t>(value);
    if (octet == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') [[unlikely]] return false;
    ++i;
  }
}

bool parse_ipv6_text(std::string_view s, std::uint8_t* out) noexcept {
  // The longest text form is "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" (45 characters).
  if (s.size() < 2 || s.size() > 45) return false;
  std::uint16_t head[8];
  std::uint16_t tail[8];
  std::size_t n_head = 0;
  std::size_t n_tail = 0;
  bool gap = false;
  std::size_t i = 0;
  // A leading "::" is taken here because the loop expects a group before every ':'; a lone leading
  // ':' is refused.
  if (s[0] == ':') {
    if (s[1] != ':') return false;
    gap = true;
    i = 2;
  }
  // Refusing a ninth group keeps both arrays within their eight slots.
  auto push = [&](std::uint16_t group) {
    if (n_head + n_tail == 8) return false;
    if (gap)
      tail[n_tail++] = group;
    else
      head[n_head++] = group;
    return true;
  };
  while (i < s.size()) {
    std::size_t j = i;
    bool dotted = false;
    while (j < s.size() && s[j] != ':') {
      if (s[j] == '.') dotted = true;
      ++j;
    }
    std::string_view piece = s.substr(i, j - i);
    if (dotted) {
      // An embedded IPv4 address fills the last 32 bits (RFC 4291 section 2.2, form 3).
      std::uint8_t v4[4];
      if (j != s.size() || !parse_ipv4_text(piece, v4)) return false;
      if (!push(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]))) return false;
      if (!push(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]))) return false;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned group = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return false;
      group = group << 4 | static_cast<unsigned>(h);
    }
    if (!push(static_cast<std::uint16_t>(group))) return false;
    if (j == s.size()) break;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return false;  // a second "::"
      gap = true;
      i = j + 2;
    } else {
      i = j + 1;
      if (i == s.size()) return false;  // a trailing single ':'
    }
  }
  std::size_t groups = n_head + n_tail;
  // With "::" at least one zero group must remain, so seven groups is the most.
  if (gap ? groups > 7 : groups != 8) return false;
  std::uint16_t all[8] = {};
  for (std::size_t k = 0; k < n_head; ++k) all[k] = head[k];
  // The groups after "::" are right-aligned: "1::2" gives 1,0,0,0,0,0,0,2.
  for (std::size_t k = 0; k < n_tail; ++k) all[8 - n_tail + k] = tail[k];
  for (std::size_t k = 0; k < 8; ++k) {
    // Each group is written high byte first.
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xff);
  }
  return true;
}

}  // namespace kestrun::http
