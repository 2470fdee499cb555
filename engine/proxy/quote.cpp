/*
 * Renders UTF-8 text as a double-quoted literal. Printable ASCII and well-formed multi-byte
 * sequences pass through, while quotes, backslashes, control characters and bytes that do not
 * begin a valid sequence are escaped.
 */
#include "engine/proxy/quote.h"

#include <cstddef>
#include <cstdint>

#include "engine/proxy/percent.h"

namespace kestrun::proxy {
namespace {

void append_hex_escape(char kind, unsigned value, std::string& out) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += '\\';
  out += kind;
  out += '{';
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned digit = value >> static_cast<unsigned>(shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

void append_quoted(std::string_view utf8, std::string& out) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto c = static_cast<std::uint8_t>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_hex_escape('u', c, out);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Multi-byte: find the well-formed sequence length by checking one code point at a time.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view sequence = utf8.substr(i, length);
    // A lead byte below 0xC2 (a continuation byte or an overlong C0/C1), a truncated tail or an
    // invalid sequence escapes only this one byte as "\x{..}". Scanning then resumes at the next
    // byte.
    if (sequence.size() != length || c < 0xC2 || !is_valid_utf8(sequence)) {
      append_hex_escape('x', c, out);
      ++i;
      continue;
    }
    auto second = static_cast<std::uint8_t>(sequence[1]);
    if (c == 0xC2 && second <= 0x9F)  // C1 controls U+0080..U+009F
      append_hex_escape('u', second, out);
    else
      out.append(sequence);
    i += length;
  }
  out += '"';
}

}  // namespace kestrun::proxy
