// Payload masking (RFC 6455 section 5.3): octet i of the payload is XORed with octet (i mod 4) of the
// masking key. Applying the same key twice restores the data, so one routine masks and unmasks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrun::ws {

using MaskKey = std::array<std::uint8_t, 4>;

// XORs `n` bytes of `src` into `dst` with `key`, starting at key octet `phase` (0..3: how many payload
// octets came before this piece); `dst` may equal `src`. Returns the phase after the last octet, so
// a payload that arrives in pieces is masked piece by piece. Neither pointer needs any alignment.
std::size_t apply_mask(char* dst, const char* src, std::size_t n, MaskKey key, std::size_t phase) noexcept;

// The same on 64-bit words only: the path for targets without SSE2, exercised by the tests everywhere.
std::size_t apply_mask_portable(char* dst, const char* src, std::size_t n, MaskKey key, std::size_t phase) noexcept;

}  // namespace kestrun::ws
