// Close codes (RFC 6455 sections 5.5.1 and 7.4) and the Close frame body.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun::ws {

namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupportedData = 1003;
inline constexpr std::uint16_t kNoStatus = 1005;   // "no code in the frame": never on the wire
inline constexpr std::uint16_t kAbnormal = 1006;   // "closed without a Close frame": never on the wire
inline constexpr std::uint16_t kInvalidData = 1007;
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
inline constexpr std::uint16_t kTlsHandshake = 1015;  // never on the wire
}  // namespace close_code

// Whether `code` may appear in a Close frame, sent or received: the codes RFC 6455 section 7.4.1
// defines for the wire (1000-1003, 1007-1011), those registered in the IANA "WebSocket Close Code
// Number Registry" since (1012 Service Restart, 1013 Try Again Later, 1014 Bad Gateway), and the
// ranges for libraries, frameworks and applications (3000-4999, section 7.4.2). 1004 is reserved,
// 1005, 1006 and 1015 are never sent, 0-999 are unused and 1016-2999 unassigned.
constexpr bool close_code_on_wire(std::uint32_t code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A reason is at most 123 octets: a control frame's payload (125) less the 2-octet code.
inline constexpr std::size_t kMaxCloseReason = 123;

}  // namespace kestrun::ws
