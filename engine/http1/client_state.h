// The connection state of one HTTP/1 client connection, as a value: may an exchange start, who
// owns a read the idle watcher completes, what that read means, and who takes the transport.
//
// The driver runs at most one request/response exchange at a time. Between exchanges an idle
// watcher is parked on a transport read, so that a server closing the connection (or, wrongly,
// sending bytes) is noticed while idle; when an exchange starts writing, the watcher's read becomes
// the exchange's first read.
//
// The objects the binding stores beside this value (transport, stored error, body writer, the
// watcher's done event, task handle and read) are opaque here: each transition says whether the
// caller takes, keeps or stores them, and this value records only whether they are held.
// No lock: the binding serialises calls.
#pragma once

#include <cstdint>

namespace kestrun::http1 {

// What a read completed by the idle watcher means. Values are the module's H1_WATCH_* constants.
enum class WatchVerdict : std::uint8_t {
  kHandoff = 0,    // an exchange is writing: the read is its first read (take_watcher_result)
  kIdleEof = 1,    // end of stream on an idle connection: closed, the caller closes the transport
  kIdleBytes = 2,  // bytes on an idle connection: the caller poisons the connection
  kIdleError = 3,  // the read failed on an idle connection: the caller fails the connection
  kIgnored = 4,    // no watcher slot (a racing close freed it), or an error after the close
};

// What the watcher's read returned.
enum class WatcherRead : std::uint8_t {
  kEnd,    // end of stream, or no transport to read from
  kBytes,  // bytes arrived
  kError,  // the read failed (whatever it returned)
};

class ClientState {
 public:
  // The connection: open; closed (no more exchanges); upgraded (closed, and the transport handed
  // off for a protocol switch: nothing here gives it out again). Closed and upgraded are final.
  enum class Life : std::uint8_t { kOpen, kClosed, kUpgraded };

  // The exchange slot and the owner of a completing watcher read, as one value. An exchange claims
  // the slot (try_begin_exchange) and then starts writing (exchange_started); from then on a
  // watcher read belongs to it. kStartedUnclaimed: started without a claim, which the driver does
  // not do, but every order of calls must stay consistent.
  enum class Exchange : std::uint8_t { kFree, kClaimed, kStarted, kStartedUnclaimed };

  // The idle watcher's slot: none; armed (its read is pending); completed (it read, or found no
  // transport). The slot goes back to none once its read and its task handle were both taken.
  enum class Watcher : std::uint8_t { kNone, kArmed, kCompleted };

  // The caller holds the transport from the start.
  ClientState() noexcept = default;

  [[nodiscard]] Life life() const noexcept { return life_; }
  [[nodiscard]] Exchange exchange() const noexcept { return exchange_; }
  [[nodiscard]] Watcher watcher() const noexcept { return watcher_; }

  [[nodiscard]] bool closed() const noexcept { return life_ != Life::kOpen; }
  [[nodiscard]] bool upgraded() const noexcept { return life_ == Life::kUpgraded; }
  [[nodiscard]] bool busy() const noexcept { return exchange_ == Exchange::kClaimed || exchange_ == Exchange::kStarted; }
  [[nodiscard]] bool exchange_active() const noexcept {
    return exchange_ == Exchange::kStarted || exchange_ == Exchange::kStartedUnclaimed;
  }
  [[nodiscard]] bool has_watcher() const noexcept { return watcher_ != Watcher::kNone; }
  // An error is stored (the first one given to fail()).
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] bool holds_transport() const noexcept { return transport_held_; }
  // Closed, or an error is stored.
  [[nodiscard]] bool is_dead() const noexcept { return closed() || failed_; }
  [[nodiscard]] bool peer_http10() const noexcept { return peer_http10_; }
  [[nodiscard]] bool writer_finished() const noexcept { return writer_finished_; }

  void set_peer_http10(bool value) noexcept { peer_http10_ = value; }
  void writer_done() noexcept { writer_finished_ = true; }

  // ---- the exchange slot ----
  // Claims the slot when free (the writer is not finished yet); false when busy. Neither a close
  // nor an error is consulted: the claimer finds those itself.
  [[nodiscard]] bool try_begin_exchange() noexcept;
  // Releases the slot; true exactly once per claim.
  [[nodiscard]] bool end_exchange() noexcept;
  // The request is about to be written: a watcher read now belongs to the exchange.
  void exchange_started() noexcept;

  // ---- closing; each returns whether the caller takes the transport ----
  struct [[nodiscard]] Failed {
    bool store_error;     // keep the given error (the first one wins); else release it
    bool take_transport;
  };
  // Closes with an error (`has_error`: one was given).
  Failed fail(bool has_error) noexcept;
  // Closes without an error. Unless upgraded, the transport is taken.
  [[nodiscard]] bool close() noexcept;
  struct [[nodiscard]] MarkedClosed {
    bool take_transport;
    bool was_idle;  // no exchange held the slot
  };
  // The driver's close: as close(); the caller also takes the writer and reads the watcher's event.
  MarkedClosed mark_closed() noexcept;
  // A protocol switch: closed and upgraded, the transport (if still held) taken for good.
  [[nodiscard]] bool upgrade() noexcept;

  // ---- the body writer ----
  // Whether a writer may be stored: refused once closed (the exchange tears it down itself).
  [[nodiscard]] bool may_store_writer() const noexcept { return !closed(); }

  // ---- the idle watcher ----
  // Creates the slot (armed) unless closed, failed, without a transport, or a slot exists. On
  // success any earlier exchange no longer owns watcher reads.
  [[nodiscard]] bool arm_watcher() noexcept;
  // Whether the watcher's task handle is stored: refused when closed, without a slot, or when the
  // slot holds one already (the arming task then joins the watcher itself).
  [[nodiscard]] bool store_watcher_handle() noexcept;
  // The handle is taken (if any): exactly one caller joins the watcher.
  void take_watcher_handle() noexcept { handle_held_ = false; }
  // The watcher found no transport (a racing close): completed with nothing to report.
  void watcher_aborted() noexcept;
  struct [[nodiscard]] Completed {
    WatchVerdict verdict;
    bool keep_read;       // store the read's data and error in the slot, replacing earlier ones
    bool take_transport;  // kIdleEof: the caller closes it
  };
  // Judges the watcher's read (RFC 9112 section 9.6: a server may close an idle connection at any
  // time; bytes outside a response are never a valid message).
  Completed watcher_completed(WatcherRead read) noexcept;
  // The hand-off of the slot's read: whether a slot exists (else the caller reads nothing) and
  // whether the slot is freed now (its handle was taken) or stays for the closer to join.
  struct [[nodiscard]] ReadTaken {
    bool slot;
    bool freed;
  };
  ReadTaken take_watcher_result() noexcept;

  // Every stored object was released (garbage collection cleared the owner).
  void clear() noexcept;

 private:
  // Closing takes the transport unless it was handed off for a protocol switch.
  bool close_taking() noexcept;

  Life life_ = Life::kOpen;
  Exchange exchange_ = Exchange::kFree;
  Watcher watcher_ = Watcher::kNone;
  bool transport_held_ = true;
  bool failed_ = false;
  bool handle_held_ = false;  // the watcher slot holds its task handle
  bool peer_http10_ = false;
  bool writer_finished_ = false;
};

}  // namespace kestrun::http1
