/*
 * Remembers the ids of streams this end reset, each with its reset instant, in a small vector.
 * remember prunes expired entries first, is_fresh removes an expired match when it finds one, and
 * contains ignores age.
 */
#include "engine/http2/conn/reset_store.h"

#include <algorithm>

namespace kestrun::http2 {

void ResetStore::remember(std::uint32_t id, Instant now) {
  std::erase_if(entries_, [&](const Entry& e) { return expired(e, now); });
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.at = now;
      return;
    }
  }
  // When every slot holds a fresh entry, a new id is silently not remembered, though an id already
  // stored was refreshed above.
  if (entries_.size() < kCapacity) entries_.push_back(Entry{id, now});
}

bool ResetStore::is_fresh(std::uint32_t id, Instant now) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    if (!expired(*it, now)) return true;
    entries_.erase(it);
    return false;
  }
  return false;
}

bool ResetStore::contains(std::uint32_t id) const noexcept {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

}  // namespace kestrun::http2
