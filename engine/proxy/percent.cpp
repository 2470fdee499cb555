/*
 * Percent-decodes text byte by byte, and rewrites arbitrary bytes as well-formed UTF-8. The
 * matcher uses both steps on URL user information.
 */
#include "engine/proxy/percent.h"

#include <cstddef>
#include <cstdint>

#include "engine/http/chars.h"
#include "engine/http/utf8.h"

namespace kestrun::proxy {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void percent_decode(std::string_view text, std::string& out) {
  // Decoding never lengthens the text, so reserving its size is enough.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The check i + 2 < size makes sure both digits exist. "%4" and "%zz" fall through and are
    // copied literally, while "a%3Ab" becomes "a:b".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = http::hex_value(text[i + 1]);
      int lo = http::hex_value(text[i + 2]);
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
    std::size_t length = http::utf8_sequence(bytes, i, &consumed);
    // A zero length marks an ill-formed subpart. consumed gives its byte count, and all of those
    // bytes become one U+FFFD.
    if (length == 0) {
      out += kReplacement;
      i += consumed;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
}

}  // namespace kestrun::proxy
