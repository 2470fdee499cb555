// The state-lock order check: taking locks against the documented order, or re-entering one on the
// same thread, stops the process with a message naming both locks; the allowed nestings pass.
#include "py/lock_rank.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrun::py {
namespace {

using lock_rank::acquiring;
using lock_rank::released;

// Stand-ins for lock objects: only their addresses matter.
struct Locks {
  char a = 0, b = 0, c = 0, d = 0;
};

TEST(LockRank, TheDocumentedNestingsPass) {
  Locks l;
  // server state, codec, decoder, then a one-time creation
  acquiring(&l.a, LockRank::kState, Nesting::kOrdered);
  acquiring(&l.b, LockRank::kCodec, Nesting::kOrdered);
  acquiring(&l.c, LockRank::kDecoder, Nesting::kOrdered);
  acquiring(&l.d, LockRank::kCreation, Nesting::kOrdered);
  released(&l.d);
  released(&l.c);
  released(&l.b);
  released(&l.a);
  // HTTP/2: state, then decoder
  acquiring(&l.a, LockRank::kState, Nesting::kOrdered);
  acquiring(&l.c, LockRank::kDecoder, Nesting::kOrdered);
  released(&l.c);
  released(&l.a);
  // two objects of one class, lower address first
  acquiring(&l.a, LockRank::kState, Nesting::kOrdered);
  acquiring(&l.b, LockRank::kState, Nesting::kPairSecond);
  released(&l.b);
  released(&l.a);
  // an object being collected, reached while a decoder lock is held
  acquiring(&l.c, LockRank::kDecoder, Nesting::kOrdered);
  acquiring(&l.a, LockRank::kState, Nesting::kUnreachable);
  released(&l.a);
  released(&l.c);
  EXPECT_EQ(lock_rank::t_count, 0);
}

TEST(LockRank, LocksAreTrackedPerThread) {
  Locks l;
  acquiring(&l.c, LockRank::kDecoder, Nesting::kOrdered);
  // Another thread holds nothing: a state lock there is in order.
  std::thread other([&] {
    acquiring(&l.a, LockRank::kState, Nesting::kOrdered);
    released(&l.a);
  });
  other.join();
  released(&l.c);
}

struct Violation {
  const char* name;
  LockRank held;
  LockRank taken;
  Nesting nesting;
  bool same_lock;
  bool taken_lower_address;
  const char* message;
};

TEST(LockRankDeathTest, EveryViolationAbortsNamingBothLocks) {
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const Violation cases[] = {
      {"decoder then codec", LockRank::kDecoder, LockRank::kCodec, Nesting::kOrdered, false, false,
       "taken against the lock order: taking codec lock .* while holding decoder lock"},
      {"codec then state", LockRank::kCodec, LockRank::kState, Nesting::kOrdered, false, false,
       "taking state lock .* while holding codec lock"},
      {"creation then state", LockRank::kCreation, LockRank::kState, Nesting::kOrdered, false, false,
       "taking state lock .* while holding creation lock"},
      {"re-entry", LockRank::kState, LockRank::kState, Nesting::kOrdered, true, false,
       "re-entered on the same thread"},
      {"re-entry of an unreachable owner's lock", LockRank::kState, LockRank::kState, Nesting::kUnreachable, true,
       false, "re-entered on the same thread"},
      {"two of one rank, unpaired", LockRank::kState, LockRank::kState, Nesting::kOrdered, false, false,
       "outside an address-ordered pair"},
      {"pair against address order", LockRank::kState, LockRank::kState, Nesting::kPairSecond, false, true,
       "outside an address-ordered pair"},
  };
  for (const Violation& c : cases) {
    Locks l;
    const void* held = &l.b;
    const void* taken = c.same_lock ? held : (c.taken_lower_address ? static_cast<const void*>(&l.a) : &l.c);
    EXPECT_DEATH(
        {
          acquiring(held, c.held, Nesting::kOrdered);
          acquiring(taken, c.taken, c.nesting);
        },
        c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace kestrun::py
