/*
 * Picks, once at run time, how the two byte-class scans run: a scalar loop, SSE2 or AVX2, each
 * returning the length of the leading run of allowed bytes. Each vector version checks whole 16-
 * or 32-byte blocks and hands the shorter tail to the next lower level, so the levels give the
 * same answers. A static initialiser detects the CPU and stores the chosen level and function
 * table in atomics. set_level lets tests move between levels, but never above the detected one.
 */
#include "engine/http1/head_scan.h"

#include <atomic>

#if defined(__x86_64__) || defined(_M_X64)
// Gates every intrinsic below; other architectures build only the scalar table.
#define KESTRUN_SCAN_X86 1
#include <immintrin.h>
#endif

namespace kestrun::http1::scan {

namespace {

// The scalar scans finish each vector scan's tail and serve any level on other architectures.
std::size_t value_run_scalar(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char* q = p;
  while (q < end && detail::kValueByte[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

std::size_t target_run_scalar(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char* q = p;
  while (q < end && detail::kTargetByte[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

constexpr detail::Table kScalar{value_run_scalar, target_run_scalar};

#ifdef KESTRUN_SCAN_X86
// Stop bytes of a value: controls other than HTAB, and DEL. x <= 0x1f is min(x, 0x1f) == x.
std::size_t value_run_sse2(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char* q = p;
  const __m128i ctl = _mm_set1_epi8(0x1f);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; end - q >= 16; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Unsigned minimum: min(x, 0x1f) == x exactly when x <= 0x1f, so bytes 0x80 to 0xFF pass.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x);
    // HTAB is cleared from the control mask by andnot, then DEL is added: 0x09 passes, 0x0d stops
    // the run.
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), low), _mm_cmpeq_epi8(x, del));
    const int mask = _mm_movemask_epi8(bad);
    // movemask sets one bit per stopping byte; ctz gives the first. Mask 0b1000 in the second
    // block returns 16 + 3 = 19.
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  // Fewer than 16 bytes remain, so the scalar loop finishes them.
  return static_cast<std::size_t>(q - p) + value_run_scalar(q, end);
}

// Stop bytes of a target: SP, controls, DEL.
std::size_t target_run_sse2(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char* q = p;
  const __m128i sp = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; end - q >= 16; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // SP counts as a stop because min(0x20, 0x20) == 0x20; every control byte below it stops too.
    const __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, sp), x), _mm_cmpeq_epi8(x, del));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return static_cast<std::size_t>(q - p) + target_run_scalar(q, end);
}

// Compiled for AVX2 only; it is installed only when detect() reports AVX2.
__attribute__((target("avx2"))) std::size_t value_run_avx2(const unsigned char* p,
                                                            const unsigned char* end) noexcept {
  const unsigned char* q = p;
  const __m256i ctl = _mm256_set1_epi8(0x1f);
  const __m256i tab = _mm256_set1_epi8(0x09);
  const __m256i del = _mm256_set1_epi8(0x7f);
  for (; end - q >= 32; q += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(x, ctl), x);
    const __m256i bad =
        _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(x, tab), low), _mm256_cmpeq_epi8(x, del));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(bad));
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(mask));
  }
  // A tail under 32 bytes goes to SSE2, which may in turn pass its last bytes to the scalar loop.
  return static_cast<std::size_t>(q - p) + value_run_sse2(q, end);
}

__attribute__((target("avx2"))) std::size_t target_run_avx2(const unsigned char* p,
                                                             const unsigned char* end) noexcept {
  const unsigned char* q = p;
  const __m256i sp = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7f);
  for (; end - q >= 32; q += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(x, sp), x), _mm256_cmpeq_epi8(x, del));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(bad));
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(mask));
  }
  return static_cast<std::size_t>(q - p) + target_run_sse2(q, end);
}

constexpr detail::Table kSse2{value_run_sse2, target_run_sse2};
constexpr detail::Table kAvx2{value_run_avx2, target_run_avx2};
#endif

Level detect() noexcept {
#ifdef KESTRUN_SCAN_X86
  // Initialises the CPU model before querying it, since this may run during static initialisation.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
  return Level::kSse2;  // part of the x86-64 baseline
#else
  return Level::kScalar;
#endif
}

// On other architectures every level maps to the scalar table.
const detail::Table* table_for(Level level) noexcept {
  switch (level) {
#ifdef KESTRUN_SCAN_X86
    case Level::kAvx2: return &kAvx2;
    case Level::kSse2: return &kSse2;
#else
    case Level::kAvx2:
    case Level::kSse2:
#endif
    case Level::kScalar: break;
  }
  return &kScalar;
}

// Constant-initialised to the scalar scans, so a parse that runs before dynamic initialisation is
// still correct; the detection below then switches to the best level.
std::atomic<Level> g_level{Level::kScalar};
}  // namespace

// constinit puts the scalar table in place before any dynamic initialiser, so early parses still
// work.
constinit std::atomic<const detail::Table*> detail::g_table{&kScalar};

namespace {
// Runs once, at dynamic initialisation, and switches both atomics to the detected level.
const Level kDetected = [] {
  const Level level = detect();
  g_level.store(level, std::memory_order_relaxed);
  detail::g_table.store(table_for(level), std::memory_order_relaxed);
  return level;
}();

}  // namespace

Level detected_level() noexcept { return kDetected; }
Level active_level() noexcept { return g_level.load(std::memory_order_relaxed); }

Level set_level(Level level) noexcept {
  // Compares by enum order, scalar < SSE2 < AVX2: asking for AVX2 on an SSE2-only CPU gives SSE2.
  if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(kDetected)) level = kDetected;
  g_level.store(level, std::memory_order_relaxed);
  detail::g_table.store(table_for(level), std::memory_order_relaxed);
  return level;
}

}  // namespace kestrun::http1::scan
