/*
 * Tracks one client connection's exchange, its ownership of the transport and its idle read
 * watcher as state transitions, each returning what the caller should do next. An exchange moves
 * among free, claimed, started and started-unclaimed; arming the watcher folds the started states
 * back. Closing and upgrading hand the transport off at most once, through transport_held_.
 */
#include "engine/http1/client_state.h"

namespace kestrun::http1 {

// A started-unclaimed exchange can still be claimed; each claim resets writer_finished_.
bool ClientState::try_begin_exchange() noexcept {
  switch (exchange_) {
    case Exchange::kClaimed:
    case Exchange::kStarted: return false;
    case Exchange::kFree:
    case Exchange::kStartedUnclaimed: break;
  }
  exchange_ = Exchange::kClaimed;
  writer_finished_ = false;
  return true;
}

// Succeeds only for a claimed exchange, started or not.
bool ClientState::end_exchange() noexcept {
  switch (exchange_) {
    case Exchange::kFree:
    case Exchange::kStartedUnclaimed: return false;
    case Exchange::kClaimed:
    case Exchange::kStarted: break;
  }
  exchange_ = Exchange::kFree;
  return true;
}

void ClientState::exchange_started() noexcept {
  switch (exchange_) {
    case Exchange::kFree: exchange_ = Exchange::kStartedUnclaimed; break;
    case Exchange::kClaimed: exchange_ = Exchange::kStarted; break;
    case Exchange::kStarted:
    case Exchange::kStartedUnclaimed: break;
  }
}

// An upgraded connection stays upgraded and never yields the transport here. Each other call
// returns true only when it is the one that clears transport_held_, so a second close returns
// false.
bool ClientState::close_taking() noexcept {
  if (life_ == Life::kOpen) life_ = Life::kClosed;
  const bool take = life_ != Life::kUpgraded && transport_held_;
  if (take) transport_held_ = false;
  return take;
}

// Only the first error is stored; later ones report false but still close.
ClientState::Failed ClientState::fail(bool has_error) noexcept {
  const bool store = has_error && !failed_;
  if (store) failed_ = true;
  return {store, close_taking()};
}

bool ClientState::close() noexcept { return close_taking(); }

ClientState::MarkedClosed ClientState::mark_closed() noexcept {
  // Idleness is read before closing changes any state.
  const bool was_idle = !busy();
  return {close_taking(), was_idle};
}

// Sets upgraded unconditionally; the transport is handed off only if still held.
bool ClientState::upgrade() noexcept {
  life_ = Life::kUpgraded;
  const bool take = transport_held_;
  transport_held_ = false;
  return take;
}

bool ClientState::arm_watcher() noexcept {
  // Arms only on an open, unfailed connection that still holds its transport and has no watcher.
  if (closed() || failed_ || !transport_held_ || watcher_ != Watcher::kNone) return false;
  switch (exchange_) {
    case Exchange::kStarted: exchange_ = Exchange::kClaimed; break;
    case Exchange::kStartedUnclaimed: exchange_ = Exchange::kFree; break;
    case Exchange::kFree:
    case Exchange::kClaimed: break;
  }
  watcher_ = Watcher::kArmed;
  handle_held_ = false;
  return true;
}

bool ClientState::store_watcher_handle() noexcept {
  if (closed() || watcher_ == Watcher::kNone || handle_held_) return false;
  handle_held_ = true;
  return true;
}

void ClientState::watcher_aborted() noexcept {
  if (watcher_ != Watcher::kNone) watcher_ = Watcher::kCompleted;
}

ClientState::Completed ClientState::watcher_completed(WatcherRead read) noexcept {
  if (watcher_ == Watcher::kNone) return {WatchVerdict::kIgnored, false, false};
  watcher_ = Watcher::kCompleted;
  // While an exchange is active, the watcher's read is handed off to it instead of being judged as
  // idle.
  if (exchange_active()) return {WatchVerdict::kHandoff, true, false};
  switch (read) {
    case WatcherRead::kError:
      // The driver fails the connection with the error, unless it is closed already.
      return {closed() ? WatchVerdict::kIgnored : WatchVerdict::kIdleError, false, false};
    // End of input on an idle connection closes it, and the caller takes the transport if still
    // held.
    case WatcherRead::kEnd: return {WatchVerdict::kIdleEof, false, close_taking()};
    case WatcherRead::kBytes: break;
  }
  return {WatchVerdict::kIdleBytes, false, false};
}

ClientState::ReadTaken ClientState::take_watcher_result() noexcept {
  if (watcher_ == Watcher::kNone) return {false, false};
  // While a handle is held the watcher stays in place; the result counts as taken but the watcher
  // is not cleared.
  if (handle_held_) return {true, false};
  watcher_ = Watcher::kNone;
  return {true, true};
}

// Leaves life_ and exchange_ as they are.
void ClientState::clear() noexcept {
  transport_held_ = false;
  failed_ = false;
  watcher_ = Watcher::kNone;
  handle_held_ = false;
}

}  // namespace kestrun::http1
