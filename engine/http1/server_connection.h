// The state of one HTTP/1 server connection between its codec and the server driver: which request
// is current (numbered, so a late call from a finished request's task is recognised as stale), who
// reads from the transport, whether an unread body is drained or the connection closed, the
// response claim and the head-time reuse decision, the protocol-switch hand-off with the bytes
// already read, and the watcher that notices a client leaving while its response is in flight.
//
// Sans-I/O and without a lock. The caller owns the opaque objects (transport, the watcher's done
// event, task handle and read result) and the body decoder; this class tracks which of them exist
// and each transition says which ones the caller must hand out or drop. The codec and the current
// decoder are passed to the transitions that use them (the caller holds their locks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/http/field.h"
#include "engine/http/status.h"
#include "engine/http1/body_decoder.h"
#include "engine/http1/codec.h"
#include "engine/http1/head_parser.h"
#include "engine/http1/user_error.h"

namespace kestrun::http1 {

// Where the serve loop stands before the next request (begin_read, drain_done). One number space:
// the first four say the connection cannot read a head now, the rest how to read it.
enum class NextStep : std::uint8_t {
  kNone = 0,       // the connection serves no more requests
  kRaise = 1,      // the current request's response is unfinished
  kClose = 2,      // an unread body cannot be drained: close (the transport is taken)
  kDrain = 3,      // drain the unread body once, then call drain_done
  kParse = 4,      // a pipelined head is buffered: parse without reading
  kShutdown = 5,   // a graceful shutdown was requested
  kWatcher = 6,    // wait for the watcher's read and take its result
  kTransport = 7,  // read from the transport
  kEof = 8,        // no transport left to read
};

// The response claim (respond_head, detach).
enum class ClaimCode : std::uint8_t {
  kOk = 0,
  kAlready = 1,     // the response was claimed before
  kStale = 2,       // not the current request
  kParked = 3,      // a watcher read is parked on the transport (detach)
  kPeerClosed = 4,  // the client went away mid-request; nothing is written
  kContinue = 5,    // a 100 Continue is being written: call again once it is
};

class ServerConnection {
 public:
  enum class Life : std::uint8_t {
    kOpen,
    kClosed,     // serves no more requests
    kHandedOff,  // closed, and the transport was handed off: never closed here
  };
  // The current request's response claim.
  enum class Claim : std::uint8_t {
    kNone,
    kContinuePending,  // claimed while a claimed 100 Continue is written; the next call encodes
    kClaimed,
  };
  // The current request's body on the transport.
  enum class Body : std::uint8_t {
    kEnded,   // read to its end (or there is no request): the next bytes are not body bytes
    kUnread,  // bytes of it may still arrive; nobody reads them
    kOwned,   // a body reader or the drain owns the transport read
  };
  // The mid-message watcher's slot.
  enum class Watcher : std::uint8_t { kNone, kParked, kCompleted };

  ServerConnection(bool keep_alive, bool half_close, bool has_transport) noexcept
      : keep_alive_enabled_(keep_alive), half_close_(half_close), transport_(has_transport) {}

  // ---- observers ----
  [[nodiscard]] Life life() const noexcept { return life_; }
  [[nodiscard]] bool closed() const noexcept { return life_ != Life::kOpen; }
  [[nodiscard]] bool upgraded() const noexcept { return life_ == Life::kHandedOff; }
  [[nodiscard]] bool reusable() const noexcept { return reusable_; }
  [[nodiscard]] bool half_close() const noexcept { return half_close_; }
  [[nodiscard]] bool keep_alive_enabled() const noexcept { return keep_alive_enabled_; }
  [[nodiscard]] bool shutdown_requested() const noexcept { return shutdown_requested_; }
  [[nodiscard]] std::uint64_t current_seq() const noexcept { return current_seq_; }
  [[nodiscard]] bool has_transport() const noexcept { return transport_; }
  [[nodiscard]] Watcher watcher() const noexcept { return watcher_; }
  [[nodiscard]] bool has_watcher() const noexcept { return watcher_ != Watcher::kNone; }
  [[nodiscard]] bool watcher_parked() const noexcept { return watcher_ == Watcher::kParked; }
  [[nodiscard]] bool watcher_has_handle() const noexcept { return watcher_handle_; }
  [[nodiscard]] Claim claim() const noexcept { return claim_; }
  [[nodiscard]] bool responded() const noexcept { return claim_ != Claim::kNone; }
  [[nodiscard]] bool response_done() const noexcept { return response_done_; }
  [[nodiscard]] Body body() const noexcept { return body_; }
  [[nodiscard]] bool peer_closed() const noexcept { return peer_closed_; }
  [[nodiscard]] bool idle_read_parked() const noexcept { return idle_read_parked_; }
  [[nodiscard]] bool switches() const noexcept { return switch_; }

  // ---- the read side ----

  struct [[nodiscard]] Read {
    NextStep step;
    bool take_transport = false;  // kClose: hand the transport out (taken)
    bool drop_decoder = false;    // the current decoder is no longer current: release it
  };
  // Before reading the next request. `decoder` is the current one (nullptr without a request).
  Read begin_read(Codec& codec, BodyDecoder* decoder);
  // The one drain of an unread body returned; `complete`: the body reached its end.
  Read drain_done(bool complete, Codec& codec, BodyDecoder* decoder);
  // The idle read returned; true when a shutdown closed the connection meanwhile.
  bool unpark_idle_read() noexcept;

  // The decoder for a request head's body: a declared length, chunked (strict chunk extensions),
  // or none (length 0).
  [[nodiscard]] static BodyDecoder decoder_for(const ParsedRequestHead& head) noexcept;
  // A head was parsed (`receipt`, not yet committed) and `decoder` made for it by decoder_for:
  // the bytes past the head move into the decoder, the receipt is committed, and the request
  // becomes current. Returns its sequence number. The previous decoder is no longer current.
  std::uint64_t accept(const ParsedRequestHead& head, Codec::Receipt& receipt, BodyDecoder& decoder);

  // Each returns whether the transport is taken (handed to the caller).
  bool fail_read() noexcept;
  void stop_serving() noexcept;
  struct [[nodiscard]] MarkClosed {
    bool take_transport;
    bool already_closed;
  };
  MarkClosed mark_closed() noexcept;
  void mark_unusable() noexcept { reusable_ = false; }
  bool request_shutdown() noexcept;

  [[nodiscard]] bool try_send_continue(std::uint64_t seq) noexcept;
  [[nodiscard]] bool begin_body_read(std::uint64_t seq) noexcept;
  void end_body_read(std::uint64_t seq, bool complete) noexcept;
  // nullopt: the window is still open (arm the watcher and wait).
  [[nodiscard]] std::optional<bool> peer_closed_now(std::uint64_t seq) const noexcept;
  [[nodiscard]] bool peer_closed_flag(std::uint64_t seq) const noexcept { return is_current(seq) && peer_closed_; }

  // ---- the watcher slot ----

  // Returns true when a slot was created (the caller stores `done` in it).
  [[nodiscard]] bool arm_watcher(std::uint64_t seq, bool want, bool head_negotiated, Codec& codec,
                                 BodyDecoder* decoder);
  // True when the handle is stored (else the caller gets it back).
  [[nodiscard]] bool store_watcher_handle() noexcept;
  struct [[nodiscard]] WatcherRead {
    bool kept;         // a slot exists: it keeps the read's data and error (replacing earlier ones)
    bool peer_closed;  // the client left while the response is in flight
  };
  // `bytes_arrived`: the read returned non-empty data.
  WatcherRead watcher_completed(bool bytes_arrived) noexcept;
  void watcher_aborted() noexcept;
  // Whether a handle was there to take.
  bool take_watcher_handle() noexcept;
  struct [[nodiscard]] WatcherResult {
    bool has_slot;  // take the slot's data and error
    bool freed;     // the slot is gone: release what else it holds
  };
  WatcherResult take_watcher_result() noexcept;

  // ---- the response side ----

  struct [[nodiscard]] Respond {
    ClaimCode code;
    bool armed = false;               // a watcher slot was created (the caller stores `done`)
    std::optional<UserError> error{};  // the encoder refused the head (the claim stands)
  };
  // kOk: the encoded head is codec.head_bytes().
  Respond respond_head(std::uint64_t seq, http::StatusCode status, std::span<const http::Field> headers,
                       std::optional<std::uint64_t> content_length, bool chunked, bool want, Codec& codec,
                       BodyDecoder* decoder);
  struct [[nodiscard]] Finish {
    bool switched = false;        // hand transport and leftover to a tunnel
    bool close = false;
    bool take_transport = false;
    std::string leftover{};       // when switched: the bytes already read past the request
  };
  Finish finish_response(std::uint64_t seq, Codec& codec, BodyDecoder* decoder);
  bool fail_response(std::uint64_t seq) noexcept;
  struct [[nodiscard]] Detach {
    ClaimCode code;
    bool take_transport = false;
    bool take_watcher_data = false;  // the slot's read data went into the leftover
    std::string leftover{};
  };
  // `watcher_data`: the completed watcher slot's read data (empty when none).
  Detach detach(std::uint64_t seq, std::string_view watcher_data, Codec& codec, BodyDecoder* decoder);
  [[nodiscard]] bool close_window(std::uint64_t seq) noexcept;

  // The owner released the transport and the watcher slot (garbage collection).
  void forget_objects() noexcept {
    transport_ = false;
    watcher_ = Watcher::kNone;
    watcher_handle_ = false;
  }

 private:
  [[nodiscard]] bool is_current(std::uint64_t seq) const noexcept { return seq != 0 && seq == current_seq_; }
  [[nodiscard]] bool may_switch() const noexcept { return is_connect_ || wants_upgrade_; }
  // Closes (reusable false); returns whether the transport is taken (not after a hand-off).
  bool close() noexcept;
  // Closes and hands the transport off for good; returns whether there was one to take.
  bool hand_off() noexcept;
  Read position(Codec& codec, BodyDecoder* decoder);
  // Moves a completed decoder's bytes past its body in front of the codec's buffer.
  static void put_back_past_body(Codec& codec, BodyDecoder* decoder);
  [[nodiscard]] bool arm(Codec& codec, BodyDecoder* decoder);

  // Connection.
  bool keep_alive_enabled_;
  bool half_close_;
  bool transport_;
  Life life_ = Life::kOpen;
  bool reusable_ = true;
  bool shutdown_requested_ = false;
  bool idle_read_parked_ = false;
  std::uint64_t next_seq_ = 1;
  std::uint64_t current_seq_ = 0;
  Watcher watcher_ = Watcher::kNone;
  bool watcher_handle_ = false;
  // The current request's facts, from its head.
  bool expect_continue_ = false;
  bool http10_ = false;
  bool request_keep_alive_ = false;
  bool wants_upgrade_ = false;
  bool is_connect_ = false;
  // The current request's progress.
  Claim claim_ = Claim::kNone;
  Body body_ = Body::kEnded;
  bool response_done_ = true;  // the mid-message window is over (or there is no request)
  bool continue_claimed_ = false;
  bool peer_closed_ = false;
  bool head_negotiated_ = false;  // whether the response switches protocols is decided
  bool switch_ = false;
  bool reuse_after_ = false;
  bool watch_wanted_ = false;
};

}  // namespace kestrun::http1
