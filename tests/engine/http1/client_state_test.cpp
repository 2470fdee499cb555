// The HTTP/1 client connection state: the exchange slot, the idle watcher's verdicts and who takes
// the transport, through the sequences a driver runs and the races it must survive.
#include "engine/http1/client_state.h"

#include <gtest/gtest.h>

namespace kestrun::http1 {
namespace {

using Exchange = ClientState::Exchange;
using Life = ClientState::Life;
using Watcher = ClientState::Watcher;

TEST(ClientState, ExchangeSlotIsClaimedAndReleasedExactlyOnce) {
  // The slot can be claimed only once while busy, and end_exchange returns true only for the first
  // release.
  ClientState s;
  EXPECT_TRUE(s.try_begin_exchange());
  EXPECT_FALSE(s.try_begin_exchange());
  EXPECT_TRUE(s.busy());
  s.exchange_started();
  EXPECT_EQ(s.exchange(), Exchange::kStarted);
  EXPECT_TRUE(s.end_exchange());
  EXPECT_FALSE(s.end_exchange());
  EXPECT_EQ(s.exchange(), Exchange::kFree);
  // A new claim starts with the writer unfinished.
  s.writer_done();
  EXPECT_TRUE(s.try_begin_exchange());
  EXPECT_FALSE(s.writer_finished());
}

TEST(ClientState, TheTransportIsTakenByExactlyOneCloser) {
  ClientState s;
  // The first fail(true) both stores its error and takes the transport; after that, fail, close,
  // mark_closed and upgrade all get nothing.
  const ClientState::Failed first = s.fail(true);
  EXPECT_TRUE(first.store_error && first.take_transport);
  const ClientState::Failed second = s.fail(true);
  EXPECT_FALSE(second.store_error || second.take_transport);  // the first error wins
  EXPECT_FALSE(s.close());
  EXPECT_FALSE(s.mark_closed().take_transport);
  EXPECT_FALSE(s.upgrade());
  EXPECT_TRUE(s.is_dead());
}

TEST(ClientState, AnUpgradeHandsTheTransportOffForGood) {
  ClientState s;
  // An upgrade on a fresh state takes the transport, so later close and fail calls find nothing to
  // take, though closed() reports true.
  EXPECT_TRUE(s.upgrade());
  EXPECT_EQ(s.life(), Life::kUpgraded);
  EXPECT_FALSE(s.close());
  EXPECT_FALSE(s.fail(true).take_transport);
  EXPECT_EQ(s.life(), Life::kUpgraded);  // closing again does not undo the hand-off
  EXPECT_TRUE(s.closed());
}

TEST(ClientState, ArmingIsRefusedWhenClosedFailedWithoutTransportOrArmed) {
  {
    // Four refusals: after a close, which also refuses storing a writer; after fail(false); after
    // clear() drops the transport; and a second arm while already armed.
    ClientState s;
    ASSERT_TRUE(s.close());
    EXPECT_FALSE(s.arm_watcher());
    EXPECT_FALSE(s.may_store_writer());
  }
  {
    ClientState s;
    (void)s.fail(false);  // closed without an error
    EXPECT_FALSE(s.arm_watcher());
  }
  {
    ClientState s;
    s.clear();  // no transport, no error, open
    EXPECT_FALSE(s.arm_watcher());
  }
  {
    ClientState s;
    EXPECT_TRUE(s.arm_watcher());
    EXPECT_FALSE(s.arm_watcher());
    EXPECT_EQ(s.watcher(), Watcher::kArmed);
  }
}

// An idle read outcome, whether mark_closed ran first, and the expected verdict, transport take
// and closed state.
struct IdleCase {
  const char* name;
  WatcherRead read;
  bool closed_before;
  WatchVerdict verdict;
  bool take_transport;
  bool closed_after;
};

TEST(ClientState, IdleReadVerdicts) {
  const IdleCase cases[] = {
      {"end of stream closes", WatcherRead::kEnd, false, WatchVerdict::kIdleEof, true, true},
      {"bytes leave it open", WatcherRead::kBytes, false, WatchVerdict::kIdleBytes, false, false},
      {"error fails it", WatcherRead::kError, false, WatchVerdict::kIdleError, false, false},
      {"error after a close is ignored", WatcherRead::kError, true, WatchVerdict::kIgnored, false, true},
      {"end after a close: nothing left to take", WatcherRead::kEnd, true, WatchVerdict::kIdleEof, false, true},
  };
  for (const IdleCase& c : cases) {
    // In every case keep_read is false and the watcher ends completed. End of stream on an open
    // state takes the transport and closes. After a close, an end takes nothing, because
    // mark_closed already took the transport, and an error is ignored.
    ClientState s;
    ASSERT_TRUE(s.arm_watcher()) << c.name;
    if (c.closed_before) (void)s.mark_closed();
    const ClientState::Completed r = s.watcher_completed(c.read);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.take_transport, c.take_transport) << c.name;
    EXPECT_FALSE(r.keep_read) << c.name;
    EXPECT_EQ(s.closed(), c.closed_after) << c.name;
    EXPECT_EQ(s.watcher(), Watcher::kCompleted) << c.name;
  }
}

TEST(ClientState, WithoutASlotEveryReadIsIgnored) {
  for (WatcherRead read : {WatcherRead::kEnd, WatcherRead::kBytes, WatcherRead::kError}) {
    // Without arm_watcher, no read of any kind changes anything: it is ignored, nothing is taken
    // and the state stays open.
    ClientState s;
    const ClientState::Completed r = s.watcher_completed(read);
    EXPECT_EQ(r.verdict, WatchVerdict::kIgnored);
    EXPECT_FALSE(r.keep_read || r.take_transport);
    EXPECT_FALSE(s.closed());
  }
}

TEST(ClientState, AReadDuringAnExchangeIsHandedOffWhateverItIs) {
  for (bool claimed : {true, false}) {
    for (WatcherRead read : {WatcherRead::kEnd, WatcherRead::kBytes, WatcherRead::kError}) {
      // Whether or not the slot was claimed first, a started exchange owns the read, so the
      // verdict is a handoff that keeps the read and leaves the state open.
      ClientState s;
      ASSERT_TRUE(s.arm_watcher());
      ASSERT_TRUE(s.store_watcher_handle());
      if (claimed) {
        ASSERT_TRUE(s.try_begin_exchange());
      }
      s.exchange_started();
      const ClientState::Completed r = s.watcher_completed(read);
      EXPECT_EQ(r.verdict, WatchVerdict::kHandoff);
      EXPECT_TRUE(r.keep_read);
      EXPECT_FALSE(r.take_transport);
      EXPECT_FALSE(s.closed());  // an end of stream is the exchange's to judge
    }
  }
}

TEST(ClientState, TheSlotIsFreedOnceBothTheReadAndTheHandleWereTaken) {
  // Handle first, then the result: freed by the result.
  ClientState a;
  ASSERT_TRUE(a.arm_watcher());
  ASSERT_TRUE(a.store_watcher_handle());
  EXPECT_FALSE(a.store_watcher_handle());  // one handle per slot
  a.take_watcher_handle();
  const ClientState::ReadTaken ra = a.take_watcher_result();
  EXPECT_TRUE(ra.slot && ra.freed);
  EXPECT_EQ(a.watcher(), Watcher::kNone);
  // Once freed, a further take reports no slot at all.
  EXPECT_FALSE(a.take_watcher_result().slot);

  // The result first: the slot stays for the closer to join its handle.
  ClientState b;
  ASSERT_TRUE(b.arm_watcher());
  ASSERT_TRUE(b.store_watcher_handle());
  const ClientState::ReadTaken rb = b.take_watcher_result();
  EXPECT_TRUE(rb.slot && !rb.freed);
  EXPECT_TRUE(b.has_watcher());
  b.take_watcher_handle();
  EXPECT_TRUE(b.take_watcher_result().freed);
}

TEST(ClientState, ArmingEndsTheExchangesClaimOnWatcherReads) {
  // Arming during a started exchange puts the exchange back to kClaimed, so a read then gets an
  // idle verdict instead of a handoff.
  ClientState s;
  ASSERT_TRUE(s.try_begin_exchange());
  s.exchange_started();
  ASSERT_TRUE(s.arm_watcher());
  EXPECT_EQ(s.exchange(), Exchange::kClaimed);  // still busy, but reads are the idle connection's
  EXPECT_EQ(s.watcher_completed(WatcherRead::kBytes).verdict, WatchVerdict::kIdleBytes);
}

TEST(ClientState, AfterAClosingMarkTheHandleIsRefusedAndIdlenessIsReported) {
  // mark_closed on an armed idle state takes the transport, reports it idle and refuses any handle
  // stored afterwards; with a claimed exchange it is not idle.
  ClientState s;
  ASSERT_TRUE(s.arm_watcher());
  const ClientState::MarkedClosed idle = s.mark_closed();
  EXPECT_TRUE(idle.take_transport && idle.was_idle);
  EXPECT_FALSE(s.store_watcher_handle());

  ClientState busy;
  ASSERT_TRUE(busy.try_begin_exchange());
  EXPECT_FALSE(busy.mark_closed().was_idle);
  EXPECT_TRUE(busy.end_exchange());  // the slot is still released after the close
}

TEST(ClientState, AnAbortedWatcherCompletesWithNothingToReport) {
  // Aborting an unarmed watcher leaves kNone. An armed one becomes kCompleted, and with no handle
  // stored, the first take frees it.
  ClientState s;
  s.watcher_aborted();
  EXPECT_EQ(s.watcher(), Watcher::kNone);
  ASSERT_TRUE(s.arm_watcher());
  s.watcher_aborted();
  EXPECT_EQ(s.watcher(), Watcher::kCompleted);
  EXPECT_TRUE(s.take_watcher_result().freed);
}

}  // namespace
}  // namespace kestrun::http1
