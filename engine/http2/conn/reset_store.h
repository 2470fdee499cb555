// Streams this end reset, remembered for a short grace period: frames the peer had already sent
// before it saw our RST_STREAM keep arriving for a while, and must be ignored rather than treated
// as frames on closed or idle streams (RFC 9113 section 5.4.2).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun::http2 {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

class ResetStore {
 public:
  // At most this many ids are remembered at once: a peer provoking resets cannot grow the store.
  static constexpr std::size_t kCapacity = 50;
  // How long an entry counts as fresh.
  static constexpr std::chrono::seconds kGrace{1};

  // Prunes expired entries, then remembers `id` (or refreshes its instant) when there is room.
  void remember(std::uint32_t id, Instant now);
  // The id's reset is at most kGrace old (an instant in the future counts as fresh). An expired
  // entry found here is removed.
  [[nodiscard]] bool is_fresh(std::uint32_t id, Instant now);
  // Whether the id is remembered at all, however old its entry.
  [[nodiscard]] bool contains(std::uint32_t id) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t id;
    Instant at;
  };
  static bool expired(const Entry& e, Instant now) noexcept { return now > e.at && now - e.at > kGrace; }

  std::vector<Entry> entries_;
};

}  // namespace kestrun::http2
