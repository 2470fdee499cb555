// The WebSocket base framing protocol (RFC 6455 section 5.2): frame heads parsed and written. The
// connection's rules (which opcodes, masks and reserved bits are allowed when) live in connection.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/ws/mask.h"

namespace kestrun::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Opcodes 0x8..0xF are control frames (section 5.5); 0x3..0x7 and 0xB..0xF are reserved.
constexpr bool is_control(std::uint8_t opcode) noexcept { return (opcode & 0x8) != 0; }
constexpr bool is_known_opcode(std::uint8_t opcode) noexcept {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// A control frame's payload is at most 125 octets (section 5.5).
inline constexpr std::size_t kMaxControlPayload = 125;
// The longest frame head: 2 octets, a 64-bit extended length, a masking key.
inline constexpr std::size_t kMaxHeadSize = 14;

inline constexpr std::uint8_t kRsv1 = 0x40;  // permessage-deflate's "compressed" bit (RFC 7692 section 6)
inline constexpr std::uint8_t kRsv2 = 0x20;
inline constexpr std::uint8_t kRsv3 = 0x10;

struct FrameHead {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits in their place in the first octet (kRsv1..kRsv3)
  std::uint8_t opcode = 0;
  bool masked = false;
  MaskKey mask{};
  std::uint64_t length = 0;
  std::uint8_t size = 0;  // octets the head takes on the wire
};

enum class HeadStatus : std::uint8_t { kDone, kNeedMore, kError };

struct HeadParse {
  HeadStatus status = HeadStatus::kNeedMore;
  std::size_t needed = 2;  // kNeedMore: the octets the head needs in all (known after the first two)
  FrameHead head;
};

// Parses the frame head at the start of `data`. kError only for a 64-bit length with its most
// significant bit set (section 5.2); every other head is well-formed here.
[[nodiscard]] HeadParse parse_frame_head(std::string_view data) noexcept;

// The octets a head takes for a payload of `length` octets (7-, 16- or 64-bit length form).
constexpr std::size_t frame_head_size(std::uint64_t length, bool masked) noexcept {
  return 2 + (length <= 125 ? 0 : length <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
}

// Writes a head with the shortest length form at `out` (frame_head_size octets); returns its size.
std::size_t write_frame_head(char* out, bool fin, std::uint8_t rsv, Opcode opcode, std::uint64_t length,
                             const MaskKey* mask) noexcept;

}  // namespace kestrun::ws
