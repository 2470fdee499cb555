/*
 * Checks whether bytes are well-formed UTF-8 and renders text as a quoted, escaped string.
 * utf8_sequence judges one sequence against the byte ranges of well-formed UTF-8. is_valid_utf8
 * and append_quoted both walk their input with it, moving one byte for ASCII and a whole sequence
 * otherwise.
 */
#include "engine/http/utf8.h"

#include <cstdint>

namespace kestrun::http {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* maximal_subpart) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = at(i);
  if (maximal_subpart != nullptr) *maximal_subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only the second byte gets narrowed bounds. E0 needs A0..BF and F0 needs 90..BF; ED stops at 9F
  // and F4 stops at 8F. Every later byte stays within 80..BF.
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;         // overlong
    else if (lead == 0xED) high = 0x9F;   // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;         // overlong
    else if (lead == 0xF4) high = 0x8F;   // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end of s counts as ill-formed. maximal_subpart then holds the
    // bytes matched so far: E2 82 at the end of s gives 0, with a subpart of 2.
    if (i + k >= s.size()) return 0;
    const std::uint8_t c = at(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    if (maximal_subpart != nullptr) *maximal_subpart = k + 1;
  }
  return length;
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {
void append_hex_escape(char kind, unsigned value, std::string& out) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += '\\';
  out += kind;
  out += '{';
  if (value >= 0x10) out += kDigits[value >> 4 & 0xF];
  out += kDigits[value & 0xF];
  out += '}';
}
}  // namespace

void append_quoted(std::string_view utf8, std::string& out) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<std::uint8_t>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) append_hex_escape('u', c, out);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence(utf8, i);
    if (length == 0) {
      append_hex_escape('x', c, out);
      ++i;
      continue;
    }
    const auto second = static_cast<std::uint8_t>(utf8[i + 1]);
    if (c == 0xC2 && second <= 0x9F)  // C1 controls U+0080..U+009F
      append_hex_escape('u', second, out);
    else
      out.append(utf8.substr(i, length));
    i += length;
  }
  out += '"';
}

}  // namespace kestrun::http
