/*
 * Reads and writes WebSocket frame heads, with lengths in network (big-endian) order.
 * parse_frame_head reads the two fixed octets first to learn the head's full size and reports it
 * in `needed` with kNeedMore until that many octets are present. write_frame_head picks the same
 * length form that frame_head_size counts.
 */
#include "engine/ws/frame.h"

namespace kestrun::ws {

HeadParse parse_frame_head(std::string_view data) noexcept {
  HeadParse r;
  if (data.size() < 2) return r;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::uint8_t len7 = p[1] & 0x7F;
  const bool masked = (p[1] & 0x80) != 0;
  // A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit one. For example,
  // a second octet of 0xFE is masked with len7 126, so the head takes 2 + 2 + 4 = 8 octets.
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t size = 2 + ext + (masked ? 4 : 0);
  r.needed = size;
  if (data.size() < size) return r;
  FrameHead& h = r.head;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = p[0] & (kRsv1 | kRsv2 | kRsv3);
  h.opcode = p[0] & 0x0F;
  h.masked = masked;
  h.size = static_cast<std::uint8_t>(size);
  if (ext == 0) {
    h.length = len7;
  } else {
    std::uint64_t length = 0;
    // Most significant octet first: the octets 01 00 give 256.
    for (std::size_t i = 0; i < ext; ++i) length = length << 8 | p[2 + i];
    // Section 5.2: the most significant bit of the 64-bit length MUST be 0. A length in a longer
    // form than needed is allowed on receive (the minimal-form rule binds the sender).
    if (ext == 8 && (length >> 63) != 0) {
      r.status = HeadStatus::kError;
      return r;
    }
    h.length = length;
  }
  if (masked)
    for (std::size_t i = 0; i < 4; ++i) h.mask[i] = p[2 + ext + i];
  r.status = HeadStatus::kDone;
  return r;
}

std::size_t write_frame_head(char* out, bool fin, std::uint8_t rsv, Opcode opcode, std::uint64_t length,
                             const MaskKey* mask) noexcept {
  auto* p = reinterpret_cast<std::uint8_t*>(out);
  p[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | rsv | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
  std::size_t n = 2;
  if (length <= 125) {
    p[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    p[1] = mask_bit | 126;
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    p[1] = mask_bit | 127;
    // Most significant octet first: the first octet is shifted by 56 and the last by 0.
    for (std::size_t i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (mask != nullptr)
    for (std::size_t i = 0; i < 4; ++i) p[n++] = (*mask)[i];
  return n;
}

}  // namespace kestrun::ws
