// Byte-class scans for the HTTP/1 head tokenizer, vectorised where the CPU allows.
//
// Each scan returns the length of the leading run of bytes that belong to a class; the tokenizer
// then decides about the byte that ended the run with scalar code. Vector code only skips ahead, so
// every level gives the same answers (the tests run all levels the machine has).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/http/chars.h"

namespace kestrun::http1::scan {

enum class Level : std::uint8_t { kScalar, kSse2, kAvx2 };

// The best level this CPU runs (checked once, at run time; builds never assume AVX2).
[[nodiscard]] Level detected_level() noexcept;
// The level in use: detected_level() unless a test lowered it.
[[nodiscard]] Level active_level() noexcept;
// Selects `level`, or detected_level() when `level` is above it. Returns the level now in use.
// For tests and benchmarks; not meant to be called while another thread parses.
Level set_level(Level level) noexcept;

namespace detail {
struct Table {
  std::size_t (*value_run)(const unsigned char* p, const unsigned char* end) noexcept;
  std::size_t (*target_run)(const unsigned char* p, const unsigned char* end) noexcept;
};
// The table of the active level; read inline, since the scans run once per field.
extern std::atomic<const Table*> g_table;
inline const Table* table() noexcept { return g_table.load(std::memory_order_relaxed); }

// Runs shorter than this are scanned inline: a call costs more than the bytes.
inline constexpr std::ptrdiff_t kShortRun = 16;

inline constexpr std::array<bool, 256> kValueByte =
    http::detail::make_table([](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
inline constexpr std::array<bool, 256> kTargetByte =
    http::detail::make_table([](unsigned char c) { return c > 0x20 && c != 0x7f; });
}  // namespace detail

// Field-value and reason-phrase bytes: HTAB, SP to "~", 0x80 to 0xFF (RFC 9110 section 5.5,
// RFC 9112 section 4).
[[nodiscard]] inline std::size_t value_run(const unsigned char* p, const unsigned char* end) noexcept {
  if (end - p >= detail::kShortRun) return detail::table()->value_run(p, end);
  const unsigned char* q = p;
  while (q < end && detail::kValueByte[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Request-target bytes as the tokenizer admits them: "!" to "~" and 0x80 to 0xFF; the URI parser
// judges them afterwards.
[[nodiscard]] inline std::size_t target_run(const unsigned char* p, const unsigned char* end) noexcept {
  if (end - p >= detail::kShortRun) return detail::table()->target_run(p, end);
  const unsigned char* q = p;
  while (q < end && detail::kTargetByte[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

}  // namespace kestrun::http1::scan
