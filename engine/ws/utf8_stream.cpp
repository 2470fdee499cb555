#include "engine/ws/utf8_stream.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrun::ws {
namespace {

// How many octets from the start of p[0..n) are ASCII. SIMD only skips ahead; the scalar code decides.
std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) return i;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return i;
  }
  return i;
}

}  // namespace

bool Utf8Stream::feed(std::string_view piece) noexcept {
  if (failed_) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
  return scan(p, piece.size());
}

bool Utf8Stream::scan(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      i += ascii_prefix(p + i, n - i);
      if (i == n) break;
      const std::uint8_t lead = p[i++];
      if (lead < 0x80) continue;
      ascii_ = false;
      low_ = 0x80;
      high_ = 0xBF;
      if (lead >= 0xC2 && lead <= 0xDF) {
        need_ = 1;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        need_ = 2;
        if (lead == 0xE0) low_ = 0xA0;        // overlong
        else if (lead == 0xED) high_ = 0x9F;  // UTF-16 surrogates
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        need_ = 3;
        if (lead == 0xF0) low_ = 0x90;        // overlong
        else if (lead == 0xF4) high_ = 0x8F;  // above U+10FFFF
      } else {
        failed_ = true;  // 0x80..0xC1 (continuation or overlong lead) and 0xF5..0xFF never start a character
        return false;
      }
      continue;
    }
    const std::uint8_t c = p[i++];
    if (c < low_ || c > high_) {
      failed_ = true;
      return false;
    }
    low_ = 0x80;
    high_ = 0xBF;
    --need_;
  }
  return true;
}

}  // namespace kestrun::ws
