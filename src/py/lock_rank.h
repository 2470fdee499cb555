// The nesting order of state locks, checked in debug builds.
//
// A thread may take a state lock only while every lock it already holds ranks lower: a connection's
// state, then its codec, then its decoder (for HTTP/2: the state, then the decoder), and one-time
// creation last. Two objects of one class are the exception: the second of an address-ordered pair
// shares the first one's rank. Taking a lock against this order, or a lock this thread already
// holds, can deadlock; in a checking build it stops the process at once with a message naming
// both locks, so a test finds the fault instead of a rare hang.
//
// No Python here: the checks are tested without an interpreter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef KESTRUN_CHECK_LOCK_RANKS
#ifdef NDEBUG
#define KESTRUN_CHECK_LOCK_RANKS 0
#else
#define KESTRUN_CHECK_LOCK_RANKS 1
#endif
#endif

namespace kestrun::py {

enum class LockRank : std::uint8_t {
  kState = 1,     // a connection's state, and every object that stands alone (HeaderMap, values)
  kCodec = 2,     // an H1Codec, taken inside its H1ServerState
  kDecoder = 3,   // an H1BodyDecoder inside its H1ServerState; an HTTP/2 connection's decoder
  kCreation = 4,  // one-time creation of process-wide objects: under any lock, and takes none
};

// How an acquisition relates to the locks already held.
enum class Nesting : std::uint8_t {
  kOrdered,      // every held lock must rank lower
  kPairSecond,   // the second of two objects of one class, locked in address order
  kUnreachable,  // the owner is being collected: no other thread can reach its lock
};

namespace lock_rank {

inline const char* rank_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::kState: return "state";
    case LockRank::kCodec: return "codec";
    case LockRank::kDecoder: return "decoder";
    case LockRank::kCreation: return "creation";
  }
  return "unknown";
}

[[noreturn]] inline void violation(const char* what, const void* lock, LockRank rank, const void* held,
                                   LockRank held_rank) noexcept {
  std::fprintf(stderr, "kestrun: %s: taking %s lock %p while holding %s lock %p (order: state, codec, decoder, creation)\n",
               what, rank_name(rank), lock, rank_name(held_rank), held);
  std::fflush(stderr);
  std::abort();
}

// The locks this thread holds, innermost last. Transitions nest a few deep at most.
struct Held {
  const void* lock;
  LockRank rank;
};
inline constexpr int kMaxHeld = 8;
inline thread_local Held t_held[kMaxHeld];
inline thread_local int t_count = 0;

// Checks `lock` against every lock held, then records it. Call before blocking on the lock, so a
// re-entry is reported instead of deadlocking.
inline void acquiring(const void* lock, LockRank rank, Nesting nesting) noexcept {
  for (int i = 0; i < t_count; ++i) {
    const Held& h = t_held[i];
    if (h.lock == lock) violation("state lock re-entered on the same thread", lock, rank, h.lock, h.rank);
    if (nesting == Nesting::kUnreachable) continue;
    if (h.rank > rank) violation("state lock taken against the lock order", lock, rank, h.lock, h.rank);
    if (h.rank == rank && !(nesting == Nesting::kPairSecond && h.lock < lock))
      violation("two state locks of one rank taken outside an address-ordered pair", lock, rank, h.lock, h.rank);
  }
  if (t_count == kMaxHeld) violation("state locks nested too deep", lock, rank, t_held[t_count - 1].lock, t_held[t_count - 1].rank);
  t_held[t_count++] = Held{lock, rank};
}

inline void released(const void* lock) noexcept {
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].lock != lock) continue;
    for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
    --t_count;
    return;
  }
}

}  // namespace lock_rank
}  // namespace kestrun::py
