// One HTTP/2 stream's lifecycle (RFC 9113 section 5.1) as a small value type.
//
// Every stream record of a connection embeds one StreamState, so it is trivially copyable, holds no
// lock and allocates nothing. It departs from the bare RFC machine in three ways:
//   - Closed remembers why (including whether the peer had already ended its half before a reset),
//   - a library reset can be scheduled (Closed) before its RST_STREAM is written,
//   - send_close() and set_scheduled_reset() are check-and-act, so a peer reset applied by another
//     thread between a caller's check and its action cannot make the action illegal.
//
// Every change of state goes through StreamState::move_to(), which checks the edge against the
// forward-only graph; operations decide the target and report refusals as typed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/http2/protocol.h"

namespace kestrun::http2 {

// ---------------------------------------------------------------------------------------------
// Faults

// Who caused a reset or a connection-level error.
enum class Initiator : std::uint8_t {
  User,     // a caller cancelled
  Library,  // this end reset or failed on its own, e.g. after a peer violation
  Remote,   // the peer sent it
};

// "user", "library", "remote".
[[nodiscard]] std::string_view initiator_text(Initiator initiator) noexcept;
[[nodiscard]] std::optional<Initiator> parse_initiator(std::string_view text) noexcept;
// Appends the refusal text for an initiator string that parse_initiator() rejected.
void append_initiator_error(std::string& out, std::string_view given);

// The transport failure kinds a stream can be closed by.
enum class IoKind : std::uint8_t { BrokenPipe, ConnectionReset, ConnectionAborted, UnexpectedEof };

[[nodiscard]] std::string_view io_kind_name(IoKind kind) noexcept;         // "BrokenPipe"
[[nodiscard]] std::string_view io_kind_description(IoKind kind) noexcept;  // "broken pipe"

// The error value a closed stream carries and that refused transitions return.
//
// GoAway faults carry no debug data: none of the transitions that store a GoAway fault in a stream
// has any (the connection keeps a received GOAWAY's debug data itself), and keeping the type free
// of owned bytes keeps every stream record trivially copyable.
struct H2Fault {
  enum class Kind : std::uint8_t { Reset, GoAway, Io };

  Kind kind = Kind::Reset;
  Initiator initiator = Initiator::Library;  // Reset, GoAway
  IoKind io_kind = IoKind::BrokenPipe;       // Io
  std::uint32_t stream_id = 0;               // Reset
  std::uint32_t reason = 0;                  // Reset, GoAway
  const char* message = nullptr;             // Io: static text, or nullptr for none

  [[nodiscard]] static constexpr H2Fault reset(std::uint32_t id, std::uint32_t code, Initiator who) noexcept {
    H2Fault f;
    f.kind = Kind::Reset;
    f.stream_id = id;
    f.reason = code;
    f.initiator = who;
    return f;
  }
  [[nodiscard]] static constexpr H2Fault go_away(std::uint32_t code, Initiator who) noexcept {
    H2Fault f;
    f.kind = Kind::GoAway;
    f.reason = code;
    f.initiator = who;
    return f;
  }
  [[nodiscard]] static constexpr H2Fault io(IoKind io_kind, const char* static_message) noexcept {
    H2Fault f;
    f.kind = Kind::Io;
    f.io_kind = io_kind;
    f.message = static_message;
    return f;
  }
  // What a stream sees when the transport ends under it.
  [[nodiscard]] static constexpr H2Fault broken_pipe() noexcept {
    return io(IoKind::BrokenPipe, "stream closed because of a broken pipe");
  }

  // Caused by this end: a User or Library initiator, and always an I/O failure.
  [[nodiscard]] constexpr bool is_local() const noexcept {
    return kind == Kind::Io || initiator != Initiator::Remote;
  }
  // The Io message, or the kind's description when there is none.
  [[nodiscard]] std::string_view io_message() const noexcept;

  // "Reset(1, CANCEL, Remote)", "GoAway(b\"\", PROTOCOL_ERROR, Library)",
  // "Io(BrokenPipe, Some(\"...\"))".
  void append_text(std::string& out) const;

  friend bool operator==(const H2Fault& a, const H2Fault& b) noexcept;
};

// Why a transition was refused.
struct TransitionError {
  enum class Kind : std::uint8_t {
    Fault,                // a protocol fault (the peer broke RFC 9113 section 5.1)
    UnexpectedFrameType,  // API misuse: this end may not send that frame now (UserErrorKind::UnexpectedFrameType)
  };
  Kind kind = Kind::Fault;
  H2Fault fault;  // Kind::Fault only

  friend bool operator==(const TransitionError& a, const TransitionError& b) noexcept;
};

// The result of a transition: success (with recv_open's `initial` flag) or the refusal.
class [[nodiscard]] TransitionResult {
 public:
  static constexpr TransitionResult ok(bool initial = false) noexcept { return TransitionResult(initial); }
  static constexpr TransitionResult fail(TransitionError error) noexcept { return TransitionResult(error); }

  [[nodiscard]] constexpr bool is_ok() const noexcept { return !failed_; }
  constexpr explicit operator bool() const noexcept { return !failed_; }
  // recv_open: the block opened the stream (from Idle or ReservedRemote).
  [[nodiscard]] constexpr bool initial() const noexcept { return initial_; }
  [[nodiscard]] constexpr const TransitionError& error() const noexcept { return error_; }

 private:
  constexpr explicit TransitionResult(bool initial) noexcept : initial_(initial) {}
  constexpr explicit TransitionResult(TransitionError error) noexcept : failed_(true), error_(error) {}

  bool failed_ = false;
  bool initial_ = false;
  TransitionError error_{};
};

// What ensure_recv_open() found.
struct [[nodiscard]] RecvOpenCheck {
  enum class Kind : std::uint8_t {
    Open,   // the receive half may still deliver
    Ended,  // the receive half is over, cleanly
    Fault,  // the stream failed: surface `fault`
  };
  Kind kind = Kind::Open;
  H2Fault fault;  // Kind::Fault only
};

// Why a stream stopped, as handed to a driver: the RST_STREAM or GOAWAY code when there is one, and
// whether a connection-level error applies. Neither set means a local cancel.
struct Stop {
  std::optional<std::uint32_t> reason;
  bool conn = false;

  // "H2Stopped(reason=Some(8), conn=false)"
  void append_text(std::string& out) const;
  friend bool operator==(const Stop&, const Stop&) noexcept = default;
};

// ---------------------------------------------------------------------------------------------
// The state

// One half of an open stream.
enum class HalfState : std::uint8_t {
  AwaitingHeaders,  // no final header block seen or sent yet on this half
  Streaming,        // headers done; DATA may flow
};

enum class StreamKind : std::uint8_t {
  Idle,
  ReservedLocal,
  ReservedRemote,
  Open,              // local and remote halves
  HalfClosedLocal,   // remote half
  HalfClosedRemote,  // local half
  Closed,            // cause
};

struct CloseCause {
  enum class Kind : std::uint8_t {
    EndStream,              // both halves ended normally
    Error,                  // a fault closed the stream before the peer's END_STREAM arrived
    ErrorAfterEndStream,    // a peer reset after the peer's END_STREAM (receive half ended cleanly)
    ScheduledLibraryReset,  // this end decided to reset; RST_STREAM not written yet
  };
  Kind kind = Kind::EndStream;
  std::uint32_t reason = 0;  // ScheduledLibraryReset
  H2Fault fault;                    // Error, ErrorAfterEndStream

  [[nodiscard]] constexpr bool has_fault() const noexcept {
    return kind == Kind::Error || kind == Kind::ErrorAfterEndStream;
  }
};

class StreamState {
 public:
  constexpr StreamState() noexcept = default;

  // --- Transitions. A refused transition leaves the state exactly as it was. ---

  // We send a HEADERS block. Refused as UnexpectedFrameType.
  TransitionResult send_open(bool eos) noexcept;
  // We send an informational (1xx) head: only ahead of our final head, never with END_STREAM
  // (RFC 9113 section 8.1). The state stays as it is. Refused as UnexpectedFrameType.
  TransitionResult send_informational(bool eos) const noexcept;
  // The peer sent a HEADERS block; `informational` is a 1xx head. Refused with a library
  // GoAway(PROTOCOL_ERROR). On success initial() tells whether the block opened the stream.
  TransitionResult recv_open(bool eos, bool informational) noexcept;
  // Idle to ReservedRemote (the peer promised the stream); else library GoAway(PROTOCOL_ERROR).
  TransitionResult reserve_remote() noexcept;
  // Idle to ReservedLocal (we promise the stream); else UnexpectedFrameType.
  TransitionResult reserve_local() noexcept;
  // The peer's END_STREAM arrived (on DATA, or on a trailer block). Else library GoAway(PROTOCOL_ERROR).
  TransitionResult recv_close() noexcept;
  // The peer reset the stream. `queued`: frames of this stream still wait to be written, so a
  // closure whose frames have not all gone out may still be replaced by the reset.
  void recv_reset(std::uint32_t stream_id, std::uint32_t reason, bool queued) noexcept;
  // The transport ended under the stream. A Closed state is left alone.
  void recv_eof() noexcept { (void)abort(H2Fault::broken_pipe()); }
  // Closes a non-Closed state with Error(fault); a Closed state is left alone. True when it acted.
  // (Used for GOAWAY aborts and connection failures.)
  bool abort(const H2Fault& fault) noexcept;
  // Check-and-act close of the send half: acts only when is_send_streaming(); true when it did.
  // A false result means a reset landed first.
  [[nodiscard]] bool send_close() noexcept;
  // The unguarded send-half close: only Open or HalfClosedRemote; anything else is a broken
  // invariant of the caller (it must check is_send_streaming() under the same lock) and aborts.
  void send_close_unchecked() noexcept;
  // Closed(Error(Reset(stream_id, reason, initiator))) from any state, Closed ones included.
  void set_reset(std::uint32_t stream_id, std::uint32_t reason, Initiator initiator) noexcept;
  // Check-and-act: a non-Closed state becomes Closed(ScheduledLibraryReset(reason)); true when it did.
  bool set_scheduled_reset(std::uint32_t reason) noexcept;

  // --- Queries ---

  [[nodiscard]] std::optional<std::uint32_t> get_scheduled_reset() const noexcept;
  [[nodiscard]] RecvOpenCheck ensure_recv_open() const noexcept;
  // Why the stream stopped, for a driver (the receive-open fault first, then a peer reset after
  // END_STREAM; anything else is a local cancel).
  [[nodiscard]] Stop derive_stop() const noexcept;

  [[nodiscard]] constexpr StreamKind kind() const noexcept { return kind_; }
  // Open and HalfClosedRemote only.
  [[nodiscard]] constexpr HalfState local() const noexcept { return local_; }
  // Open and HalfClosedLocal only.
  [[nodiscard]] constexpr HalfState remote() const noexcept { return remote_; }
  // Closed only.
  [[nodiscard]] constexpr const CloseCause& cause() const noexcept { return cause_; }

  [[nodiscard]] bool is_idle() const noexcept { return kind_ == StreamKind::Idle; }
  [[nodiscard]] bool is_closed() const noexcept { return kind_ == StreamKind::Closed; }
  [[nodiscard]] bool is_reset() const noexcept;
  [[nodiscard]] bool is_scheduled_reset() const noexcept;
  [[nodiscard]] bool is_local_error() const noexcept;
  [[nodiscard]] bool is_remote_reset() const noexcept;
  [[nodiscard]] bool is_send_streaming() const noexcept;
  [[nodiscard]] bool is_send_closed() const noexcept;
  [[nodiscard]] bool is_recv_headers() const noexcept;
  [[nodiscard]] bool is_recv_streaming() const noexcept;
  [[nodiscard]] bool is_recv_end_stream() const noexcept;

  // "Idle", "Open { local: Streaming, remote: AwaitingHeaders }", "HalfClosedLocal(Streaming)",
  // "Closed(Error(Reset(1, CANCEL, Remote)))", "Closed(ScheduledLibraryReset(CANCEL))".
  void append_text(std::string& out) const;
  [[nodiscard]] std::string text() const;

  // Builders for any state, so that callers (and tests) can start from it directly.
  [[nodiscard]] static constexpr StreamState open(HalfState local, HalfState remote) noexcept {
    return StreamState(StreamKind::Open, local, remote, CloseCause{});
  }
  [[nodiscard]] static constexpr StreamState half_closed_local(HalfState remote) noexcept {
    return StreamState(StreamKind::HalfClosedLocal, HalfState::AwaitingHeaders, remote, CloseCause{});
  }
  [[nodiscard]] static constexpr StreamState half_closed_remote(HalfState local) noexcept {
    return StreamState(StreamKind::HalfClosedRemote, local, HalfState::AwaitingHeaders, CloseCause{});
  }
  [[nodiscard]] static constexpr StreamState reserved_local() noexcept {
    return StreamState(StreamKind::ReservedLocal, HalfState::AwaitingHeaders, HalfState::AwaitingHeaders,
                       CloseCause{});
  }
  [[nodiscard]] static constexpr StreamState reserved_remote() noexcept {
    return StreamState(StreamKind::ReservedRemote, HalfState::AwaitingHeaders, HalfState::AwaitingHeaders,
                       CloseCause{});
  }
  [[nodiscard]] static constexpr StreamState closed(CloseCause cause) noexcept {
    return StreamState(StreamKind::Closed, HalfState::AwaitingHeaders, HalfState::AwaitingHeaders, cause);
  }

  friend bool operator==(const StreamState& a, const StreamState& b) noexcept;

 private:
  constexpr StreamState(StreamKind kind, HalfState local, HalfState remote, CloseCause cause) noexcept
      : kind_(kind), local_(local), remote_(remote), cause_(cause) {}

  // The one place the state changes: checks `next` against the allowed previous states.
  void move_to(const StreamState& next) noexcept;

  StreamKind kind_ = StreamKind::Idle;
  HalfState local_ = HalfState::AwaitingHeaders;   // meaningful in Open, HalfClosedRemote
  HalfState remote_ = HalfState::AwaitingHeaders;  // meaningful in Open, HalfClosedLocal
  CloseCause cause_{};                             // meaningful in Closed
};

static_assert(std::is_trivially_copyable_v<StreamState>);

}  // namespace kestrun::http2
