/*
 * Maps HTTP/2 error codes to text. A table indexed by the raw code holds each defined code's name
 * and description. The three lookups use an entry only when the code falls inside the table;
 * otherwise they give an empty name, a fixed description, or a hexadecimal display form.
 */
#include "engine/http2/protocol.h"

#include <array>

namespace kestrun::http2 {

namespace {

struct ReasonInfo {
  std::string_view name;
  std::string_view description;
};

// RFC 9113 section 7, in code order.
constexpr std::array<ReasonInfo, kErrorCodeCount> kReasons{{
    {"NO_ERROR", "not a result of an error"},
    {"PROTOCOL_ERROR", "unspecific protocol error detected"},
    {"INTERNAL_ERROR", "unexpected internal error encountered"},
    {"FLOW_CONTROL_ERROR", "flow-control protocol violated"},
    {"SETTINGS_TIMEOUT", "settings ACK not received in timely manner"},
    {"STREAM_CLOSED", "received frame when stream half-closed"},
    {"FRAME_SIZE_ERROR", "frame with invalid size"},
    {"REFUSED_STREAM", "refused stream before processing any application logic"},
    {"CANCEL", "stream no longer needed"},
    {"COMPRESSION_ERROR", "unable to maintain the header compression context"},
    {"CONNECT_ERROR", "connection established in response to a CONNECT request was reset or abnormally closed"},
    {"ENHANCE_YOUR_CALM", "detected excessive load generating behavior"},
    {"INADEQUATE_SECURITY", "security properties do not meet minimum requirements"},
    {"HTTP_1_1_REQUIRED", "endpoint requires HTTP/1.1"},
}};

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the lowest nibble first into buf, then copies buf backwards so the most significant digit
// comes first, with no leading zeros. For example, 0x1f0 fills buf with '0','f','1' and appends
// "1f0". Eight slots suffice because a 32-bit value has at most eight nibbles. The do-while gives
// zero the single digit "0".
void append_hex(std::string& out, std::uint32_t value) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHexDigits[value & 0xfu];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string_view reason_name(std::uint32_t code) noexcept {
  return code < kReasons.size() ? kReasons[code].name : std::string_view{};
}

std::string_view reason_description(std::uint32_t code) noexcept {
  return code < kReasons.size() ? kReasons[code].description : std::string_view{"unknown reason"};
}

void append_reason(std::string& out, std::uint32_t code) {
  if (code < kReasons.size()) {
    out += kReasons[code].name;
    return;
  }
  out += "Reason(0x";
  append_hex(out, code);
  out += ')';
}

}  // namespace kestrun::http2
