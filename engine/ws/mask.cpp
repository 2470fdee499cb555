#include "engine/ws/mask.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrun::ws {
namespace {

// The key rotated so that its first octet applies to the next payload octet, as the 32-bit word
// that has those four octets in memory order (XOR works octet by octet, so byte order is moot).
std::uint32_t rotated_word(MaskKey key, std::size_t phase) noexcept {
  std::uint8_t r[4];
  for (std::size_t i = 0; i < 4; ++i) r[i] = key[(phase + i) & 3];
  std::uint32_t w;
  std::memcpy(&w, r, 4);
  return w;
}

// Words of 8 octets (a multiple of 4, so the key phase is unchanged), then the tail octet by octet.
std::size_t mask_words(char* dst, const char* src, std::size_t n, MaskKey key, std::size_t phase,
                       std::uint32_t key32) noexcept {
  const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);  // unaligned access through memcpy: one load on x86 and arm64
    w ^= key64;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) {
    dst[i] = static_cast<char>(static_cast<std::uint8_t>(src[i]) ^ key[phase & 3]);
    ++phase;
  }
  return phase & 3;
}

}  // namespace

std::size_t apply_mask_portable(char* dst, const char* src, std::size_t n, MaskKey key, std::size_t phase) noexcept {
  phase &= 3;
  return mask_words(dst, src, n, key, phase, rotated_word(key, phase));
}

std::size_t apply_mask(char* dst, const char* src, std::size_t n, MaskKey key, std::size_t phase) noexcept {
  phase &= 3;
#if defined(__SSE2__)
  std::size_t i = 0;
  if (n >= 64) {
    // Octet by octet up to a 16-octet boundary of the destination: stores that straddle cache
    // lines cost more than the loads (a frame's payload follows a head of 2 to 14 octets).
    const std::size_t lead = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
    for (; i < lead; ++i) dst[i] = static_cast<char>(static_cast<std::uint8_t>(src[i]) ^ key[(phase + i) & 3]);
    phase = (phase + lead) & 3;
  }
  // SSE2 is part of x86-64 itself: 64 octets per round in four independent registers, then 16 at a time.
  const std::uint32_t key32 = rotated_word(key, phase);
  const __m128i k = _mm_set1_epi32(static_cast<int>(key32));
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(b, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(c, k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(d, k));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
  }
  // Every step since the lead is a multiple of 4 octets: the phase is unchanged for the rest.
  return mask_words(dst + i, src + i, n - i, key, phase, key32);
#else
  return mask_words(dst, src, n, key, phase, rotated_word(key, phase));
#endif
}

}  // namespace kestrun::ws
