#include "engine/proxy/percent.h"

#include <cstddef>
#include <cstdint>

namespace kestrun::proxy {
namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `consumed` then holds
// how many bytes form its maximal subpart (at least 1). Table 3-7 of the Unicode standard.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = at(i);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;          // overlong
    else if (lead == 0xED) high = 0x9F;    // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;          // overlong
    else if (lead == 0xF4) high = 0x8F;    // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t c = at(i + k);
    std::uint8_t lo = k == 1 ? low : 0x80;
    std::uint8_t hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

void percent_decode(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    std::size_t length = utf8_sequence(bytes, i, consumed);
    if (length == 0) {
      out += kReplacement;
      i += consumed;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    std::size_t length = utf8_sequence(bytes, i, consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kestrun::proxy
