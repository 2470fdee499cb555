/*
 * Implements one stream's lifecycle transitions, queries and text forms. Each transition picks a
 * target state with the static builders and hands it to move_to. move_to tests the current kind
 * against a bitmask of allowed predecessors and aborts the process on an illegal edge. Refusals
 * that are not programming errors return as TransitionResult values and leave the state untouched.
 * Queries read only kind_, the two halves and cause_. Equality and text compare or print just the
 * fields meaningful for the current kind.
 */
#include "engine/http2/stream_state.h"

#include "engine/http/utf8.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "engine/http2/frame.h"

namespace kestrun::http2 {

namespace {

std::string_view half_name(HalfState half) noexcept {
  return half == HalfState::Streaming ? "Streaming" : "AwaitingHeaders";
}

// Capitalized names for the debug text forms, unlike the lowercase initiator_text. The trailing
// return is reached only by a value outside the enumerators.
std::string_view initiator_name(Initiator initiator) noexcept {
  switch (initiator) {
    case Initiator::User: return "User";
    case Initiator::Library: return "Library";
    case Initiator::Remote: return "Remote";
  }
  return "Library";
}

// Building the text can allocate and throw. The catch swallows that so this noexcept function
// still prints, with an empty text, and reaches abort instead of terminating inside text().
[[noreturn]] void invariant_failure(std::string_view what, const StreamState& state) noexcept {
  std::string text;
  try {
    text = state.text();
  } catch (...) {
  }
  std::fprintf(stderr, "%.*s %s\n", static_cast<int>(what.size()), what.data(), text.c_str());
  std::abort();
}

// The refusal for a peer violation: a library-initiated GoAway with PROTOCOL_ERROR, so it is a
// connection error rather than a stream reset.
constexpr TransitionError protocol_error() noexcept {
  return TransitionError{TransitionError::Kind::Fault, H2Fault::go_away(code_of(ErrorCode::ProtocolError), Initiator::Library)};
}

// The refusal for this end's misuse. Its fault stays default, and TransitionError equality ignores
// the fault for this kind.
constexpr TransitionError unexpected_frame_type() noexcept {
  return TransitionError{TransitionError::Kind::UnexpectedFrameType, H2Fault{}};
}

constexpr CloseCause end_stream_cause() noexcept { return CloseCause{}; }

constexpr CloseCause error_cause(CloseCause::Kind kind, const H2Fault& fault) noexcept {
  CloseCause cause;
  cause.kind = kind;
  cause.fault = fault;
  return cause;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Initiators, I/O kinds

std::string_view initiator_text(Initiator initiator) noexcept {
  switch (initiator) {
    case Initiator::User: return "user";
    case Initiator::Library: return "library";
    case Initiator::Remote: return "remote";
  }
  return "library";
}

// Exact, case-sensitive match of the initiator_text forms; anything else, the empty string
// included, gives nullopt.
std::optional<Initiator> parse_initiator(std::string_view text) noexcept {
  if (text == "user") return Initiator::User;
  if (text == "library") return Initiator::Library;
  if (text == "remote") return Initiator::Remote;
  return std::nullopt;
}

void append_initiator_error(std::string& out, std::string_view given) {
  out += "initiator must be 'user' | 'library' | 'remote', got ";
  http::append_quoted(given, out);
}

std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
  }
  return "BrokenPipe";
}

std::string_view io_kind_description(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::UnexpectedEof: return "unexpected end of file";
  }
  return "broken pipe";
}

// ---------------------------------------------------------------------------------------------
// H2Fault, TransitionError, Stop

std::string_view H2Fault::io_message() const noexcept {
  // A null message falls back to the kind's description. For example, Io(BrokenPipe, null) reads
  // as "broken pipe".
  return message != nullptr ? std::string_view{message} : io_kind_description(io_kind);
}

// GoAway always prints an empty byte-string literal, since the fault keeps no debug data. Reason
// codes print by name through append_reason, or as Reason(0x..) when unknown.
void H2Fault::append_text(std::string& out) const {
  switch (kind) {
    case Kind::Reset:
      out += "Reset(";
      out += std::to_string(stream_id);
      out += ", ";
      append_reason(out, reason);
      out += ", ";
      out += initiator_name(initiator);
      out += ')';
      return;
    case Kind::GoAway:
      out += "GoAway(b\"\", ";
      append_reason(out, reason);
      out += ", ";
      out += initiator_name(initiator);
      out += ')';
      return;
    case Kind::Io:
      out += "Io(";
      out += io_kind_name(io_kind);
      out += ", ";
      if (message != nullptr) {
        out += "Some(";
        http::append_quoted(message, out);
        out += ')';
      } else {
        out += "None";
      }
      out += ')';
      return;
  }
}

// Compares only the fields meaningful for the kind. For Io, io_message alone would equate a null
// message with a message whose text equals the kind's description, so whether a message is present
// is compared too.
bool operator==(const H2Fault& a, const H2Fault& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case H2Fault::Kind::Reset:
      return a.stream_id == b.stream_id && a.reason == b.reason && a.initiator == b.initiator;
    case H2Fault::Kind::GoAway:
      return a.reason == b.reason && a.initiator == b.initiator;
    case H2Fault::Kind::Io:
      return a.io_kind == b.io_kind && a.io_message() == b.io_message() &&
             (a.message == nullptr) == (b.message == nullptr);
  }
  return false;
}

// UnexpectedFrameType errors carry no meaningful fault, so any two of them are equal.
bool operator==(const TransitionError& a, const TransitionError& b) noexcept {
  return a.kind == b.kind && (a.kind != TransitionError::Kind::Fault || a.fault == b.fault);
}

void Stop::append_text(std::string& out) const {
  out += "H2Stopped(reason=";
  if (reason) {
    out += "Some(";
    out += std::to_string(*reason);
    out += ')';
  } else {
    out += "None";
  }
  out += conn ? ", conn=true)" : ", conn=false)";
}

// ---------------------------------------------------------------------------------------------
// StreamState: the one setter

void StreamState::move_to(const StreamState& next) noexcept {
  // Allowed previous kinds for each next kind: the stream only moves towards Closed
  // (RFC 9113 section 5.1, figure 2), plus the in-place moves of a half from AwaitingHeaders to
  // Streaming and the informational head that leaves ReservedRemote as it is.
  auto bit = [](StreamKind k) { return 1u << static_cast<unsigned>(k); };
  // Bit k set means StreamKind k may precede next. The check below tests the bit of the current
  // kind_.
  unsigned allowed = 0;
  switch (next.kind_) {
    case StreamKind::Idle:
      allowed = 0;  // never re-entered
      break;
    case StreamKind::ReservedLocal:
      allowed = bit(StreamKind::Idle);
      break;
    case StreamKind::ReservedRemote:
      // The self-edges here and for Open, HalfClosedLocal and HalfClosedRemote let a transition
      // rewrite a half without changing kind. For example, send_open on Open{AwaitingHeaders, X}
      // yields Open{Streaming, X}.
      allowed = bit(StreamKind::Idle) | bit(StreamKind::ReservedRemote);
      break;
    case StreamKind::Open:
      allowed = bit(StreamKind::Idle) | bit(StreamKind::Open);
      break;
    case StreamKind::HalfClosedLocal:
      allowed = bit(StreamKind::Idle) | bit(StreamKind::ReservedRemote) | bit(StreamKind::Open) |
                bit(StreamKind::HalfClosedLocal);
      break;
    case StreamKind::HalfClosedRemote:
      allowed = bit(StreamKind::Idle) | bit(StreamKind::ReservedLocal) | bit(StreamKind::Open) |
                bit(StreamKind::HalfClosedRemote);
      break;
    case StreamKind::Closed:
      // Every kind may close. A Closed-to-Closed move is allowed only when next carries a fault
      // (Error or ErrorAfterEndStream), so a faultless closure (EndStream or
      // ScheduledLibraryReset) never overwrites an earlier closure.
      allowed = ~0u;
      // A closure is replaced only by a reset (recv_reset with frames still queued, set_reset).
      if (kind_ == StreamKind::Closed && !next.cause_.has_fault()) allowed = ~bit(StreamKind::Closed);
      break;
  }
  // A half never goes back from Streaming to AwaitingHeaders.
  bool halves_forward = true;
  // Only halves meaningful in the kind are checked. For example, Open{Streaming, X} to
  // Open{AwaitingHeaders, X} is refused, while Closed-to-Closed ignores halves.
  if (kind_ == next.kind_) {
    if (kind_ == StreamKind::Open || kind_ == StreamKind::HalfClosedRemote)
      halves_forward = !(local_ == HalfState::Streaming && next.local_ == HalfState::AwaitingHeaders);
    if (kind_ == StreamKind::Open || kind_ == StreamKind::HalfClosedLocal)
      halves_forward = halves_forward &&
                       !(remote_ == HalfState::Streaming && next.remote_ == HalfState::AwaitingHeaders);
  }
  // An illegal move is a programming error, not a peer error. The process aborts before
  // assignment, so every caller must choose only legal targets.
  if ((allowed & bit(kind_)) == 0 || !halves_forward) [[unlikely]]
    invariant_failure("stream state: illegal move from", *this);
  *this = next;
}

// ---------------------------------------------------------------------------------------------
// StreamState: transitions

TransitionResult StreamState::send_open(bool eos) noexcept {
  // Accepts only the first final head of the local half. Once local is Streaming, a further call
  // falls to the refusal. For example, send_open(false) on Idle yields Open{Streaming,
  // AwaitingHeaders}, and send_open(true) yields HalfClosedLocal(AwaitingHeaders).
  switch (kind_) {
    case StreamKind::Idle:
      move_to(eos ? half_closed_local(HalfState::AwaitingHeaders)
                  : open(HalfState::Streaming, HalfState::AwaitingHeaders));
      return TransitionResult::ok();
    case StreamKind::Open:
      if (local_ != HalfState::AwaitingHeaders) break;
      move_to(eos ? half_closed_local(remote_) : open(HalfState::Streaming, remote_));
      return TransitionResult::ok();
    case StreamKind::HalfClosedRemote:
      if (local_ != HalfState::AwaitingHeaders) break;
      // With the remote half already over, HalfClosedRemote awaiting its local head behaves like
      // ReservedLocal. eos closes the stream with EndStream; otherwise the local half starts
      // streaming.
      [[fallthrough]];
    case StreamKind::ReservedLocal:
      move_to(eos ? closed(end_stream_cause()) : half_closed_remote(HalfState::Streaming));
      return TransitionResult::ok();
    case StreamKind::ReservedRemote:
    case StreamKind::HalfClosedLocal:
    case StreamKind::Closed:
      break;
  }
  return TransitionResult::fail(unexpected_frame_type());
}

// Only validates; the state never changes. ReservedLocal is accepted because no local head has
// gone out there yet.
TransitionResult StreamState::send_informational(bool eos) const noexcept {
  if (eos) return TransitionResult::fail(unexpected_frame_type());
  switch (kind_) {
    case StreamKind::Open:
    case StreamKind::HalfClosedRemote:
      if (local_ == HalfState::AwaitingHeaders) return TransitionResult::ok();
      break;
    case StreamKind::ReservedLocal:
      return TransitionResult::ok();
    case StreamKind::Idle:
    case StreamKind::ReservedRemote:
    case StreamKind::HalfClosedLocal:
    case StreamKind::Closed:
      break;
  }
  return TransitionResult::fail(unexpected_frame_type());
}

TransitionResult StreamState::recv_open(bool eos, bool informational) noexcept {
  // A 1xx head leaves the remote half waiting for the final head (RFC 9113 section 8.1).
  const HalfState new_remote = informational ? HalfState::AwaitingHeaders : HalfState::Streaming;
  switch (kind_) {
    case StreamKind::Idle:
      // Reports initial true. eos gives HalfClosedRemote with local AwaitingHeaders. A non-eos
      // informational head leaves remote AwaitingHeaders so the final head can still arrive.
      move_to(eos ? half_closed_remote(HalfState::AwaitingHeaders) : open(HalfState::AwaitingHeaders, new_remote));
      return TransitionResult::ok(true);
    // A non-eos informational head calls no move_to and keeps ReservedRemote, yet still reports
    // initial true.
    case StreamKind::ReservedRemote:
      if (eos)
        move_to(closed(end_stream_cause()));
      else if (!informational)
        move_to(half_closed_local(HalfState::Streaming));
      return TransitionResult::ok(true);
    // Later heads report initial false. Once remote is Streaming, another block here is refused as
    // a peer violation.
    case StreamKind::Open:
      if (remote_ != HalfState::AwaitingHeaders) break;
      move_to(eos ? half_closed_remote(local_) : open(local_, new_remote));
      return TransitionResult::ok(false);
    case StreamKind::HalfClosedLocal:
      if (remote_ != HalfState::AwaitingHeaders) break;
      move_to(eos ? closed(end_stream_cause()) : half_closed_local(new_remote));
      return TransitionResult::ok(false);
    case StreamKind::ReservedLocal:
    case StreamKind::HalfClosedRemote:
    case StreamKind::Closed:
      break;
  }
  return TransitionResult::fail(protocol_error());
}

// Refused as a peer violation, while reserve_local refuses as misuse: the refusal kind follows
// which side asked for the reservation.
TransitionResult StreamState::reserve_remote() noexcept {
  if (kind_ != StreamKind::Idle) [[unlikely]]
    return TransitionResult::fail(protocol_error());
  move_to(reserved_remote());
  return TransitionResult::ok();
}

TransitionResult StreamState::reserve_local() noexcept {
  if (kind_ != StreamKind::Idle) [[unlikely]]
    return TransitionResult::fail(unexpected_frame_type());
  move_to(reserved_local());
  return TransitionResult::ok();
}

// Acts only while the remote half is open (Open or HalfClosedLocal). Whether remote is still
// AwaitingHeaders is not checked here.
TransitionResult StreamState::recv_close() noexcept {
  switch (kind_) {
    case StreamKind::Open:
      move_to(half_closed_remote(local_));
      return TransitionResult::ok();
    case StreamKind::HalfClosedLocal:
      move_to(closed(end_stream_cause()));
      return TransitionResult::ok();
    default:
      return TransitionResult::fail(protocol_error());
  }
}

void StreamState::recv_reset(std::uint32_t stream_id, std::uint32_t reason, bool queued) noexcept {
  // A closed stream with nothing queued ignores the reset. With frames queued, the reset replaces
  // the earlier closure, which move_to allows because the new cause has a fault. For example,
  // Closed(EndStream) plus a queued reset becomes Closed(ErrorAfterEndStream(Reset(id, reason,
  // Remote))).
  if (kind_ == StreamKind::Closed && !queued) return;
  // A peer that had already ended its half delivered its data completely; readers see a clean end.
  const auto cause_kind = is_recv_end_stream() ? CloseCause::Kind::ErrorAfterEndStream : CloseCause::Kind::Error;
  move_to(closed(error_cause(cause_kind, H2Fault::reset(stream_id, reason, Initiator::Remote))));
}

// Returns false on Closed, where an earlier cause is kept.
bool StreamState::abort(const H2Fault& fault) noexcept {
  if (kind_ == StreamKind::Closed) return false;
  move_to(closed(error_cause(CloseCause::Kind::Error, fault)));
  return true;
}

// Check and act in one call, so send_close_unchecked's switch never reaches its aborting default
// from here.
bool StreamState::send_close() noexcept {
  if (!is_send_streaming()) return false;
  send_close_unchecked();
  return true;
}

void StreamState::send_close_unchecked() noexcept {
  switch (kind_) {
    case StreamKind::Open:
      move_to(half_closed_local(remote_));
      return;
    case StreamKind::HalfClosedRemote:
      move_to(closed(end_stream_cause()));
      return;
    default:
      invariant_failure("send_close: unexpected state", *this);
  }
}

// No Closed check: move_to accepts Closed to Closed here because the new cause has a fault, so
// this overwrites any earlier closure, a scheduled reset included.
void StreamState::set_reset(std::uint32_t stream_id, std::uint32_t reason, Initiator initiator) noexcept {
  move_to(closed(error_cause(CloseCause::Kind::Error, H2Fault::reset(stream_id, reason, initiator))));
}

// The Closed check is required, since move_to would abort on Closed to Closed with this faultless
// cause.
bool StreamState::set_scheduled_reset(std::uint32_t reason) noexcept {
  if (kind_ == StreamKind::Closed) return false;
  CloseCause cause;
  cause.kind = CloseCause::Kind::ScheduledLibraryReset;
  cause.reason = reason;
  move_to(closed(cause));
  return true;
}

// ---------------------------------------------------------------------------------------------
// StreamState: queries

std::optional<std::uint32_t> StreamState::get_scheduled_reset() const noexcept {
  // reason is meaningful only in ScheduledLibraryReset, which the query checks first.
  if (is_scheduled_reset()) return cause_.reason;
  return std::nullopt;
}

// Idle, ReservedRemote, Open and HalfClosedLocal count as Open, since the peer may still deliver
// there. ReservedLocal counts as Ended, just as HalfClosedRemote does.
RecvOpenCheck StreamState::ensure_recv_open() const noexcept {
  switch (kind_) {
    case StreamKind::Idle:
    case StreamKind::ReservedRemote:
    case StreamKind::Open:
    case StreamKind::HalfClosedLocal:
      return RecvOpenCheck{RecvOpenCheck::Kind::Open, H2Fault{}};
    case StreamKind::HalfClosedRemote:
    case StreamKind::ReservedLocal:
      return RecvOpenCheck{RecvOpenCheck::Kind::Ended, H2Fault{}};
    case StreamKind::Closed:
      break;
  }
  // A scheduled reset surfaces as a library GoAway carrying the scheduled reason, not as a Reset.
  // Closures by EndStream or after the peer's END_STREAM count as a clean end.
  switch (cause_.kind) {
    case CloseCause::Kind::Error:
      return RecvOpenCheck{RecvOpenCheck::Kind::Fault, cause_.fault};
    case CloseCause::Kind::ScheduledLibraryReset:
      return RecvOpenCheck{RecvOpenCheck::Kind::Fault, H2Fault::go_away(cause_.reason, Initiator::Library)};
    case CloseCause::Kind::EndStream:
    case CloseCause::Kind::ErrorAfterEndStream:
      break;
  }
  return RecvOpenCheck{RecvOpenCheck::Kind::Ended, H2Fault{}};
}

// Reset gives the reason with conn false; GoAway gives the reason with conn true; Io gives no
// reason with conn true. For example, a scheduled CANCEL (8) gives Stop{8, true}.
Stop StreamState::derive_stop() const noexcept {
  const RecvOpenCheck check = ensure_recv_open();
  if (check.kind == RecvOpenCheck::Kind::Fault) {
    switch (check.fault.kind) {
      case H2Fault::Kind::Reset: return Stop{check.fault.reason, false};
      case H2Fault::Kind::GoAway: return Stop{check.fault.reason, true};
      case H2Fault::Kind::Io: return Stop{std::nullopt, true};
    }
  }
  // A peer reset after END_STREAM reads as Ended in ensure_recv_open, so its reason is recovered
  // here with conn false. Anything else gives Stop{}, a local cancel.
  if (kind_ == StreamKind::Closed && cause_.kind == CloseCause::Kind::ErrorAfterEndStream)
    return Stop{cause_.fault.reason, false};
  return Stop{};
}

// True for every closure except EndStream, so ScheduledLibraryReset and Io aborts count as resets.
bool StreamState::is_reset() const noexcept {
  return kind_ == StreamKind::Closed && cause_.kind != CloseCause::Kind::EndStream;
}

bool StreamState::is_scheduled_reset() const noexcept {
  return kind_ == StreamKind::Closed && cause_.kind == CloseCause::Kind::ScheduledLibraryReset;
}

// A scheduled reset counts as local; a faulted closure counts as local when is_local() holds,
// which includes every Io fault.
bool StreamState::is_local_error() const noexcept {
  if (kind_ != StreamKind::Closed) return false;
  if (cause_.kind == CloseCause::Kind::ScheduledLibraryReset) return true;
  return cause_.has_fault() && cause_.fault.is_local();
}

bool StreamState::is_remote_reset() const noexcept {
  return kind_ == StreamKind::Closed && cause_.has_fault() && cause_.fault.kind == H2Fault::Kind::Reset &&
         cause_.fault.initiator == Initiator::Remote;
}

bool StreamState::is_send_streaming() const noexcept {
  return (kind_ == StreamKind::Open || kind_ == StreamKind::HalfClosedRemote) && local_ == HalfState::Streaming;
}

// ReservedRemote counts as send-closed along with HalfClosedLocal and Closed.
bool StreamState::is_send_closed() const noexcept {
  return kind_ == StreamKind::Closed || kind_ == StreamKind::HalfClosedLocal || kind_ == StreamKind::ReservedRemote;
}

// Idle and ReservedRemote await the peer's first head. Open and HalfClosedLocal await it only
// while remote is AwaitingHeaders.
bool StreamState::is_recv_headers() const noexcept {
  switch (kind_) {
    case StreamKind::Idle:
    case StreamKind::ReservedRemote:
      return true;
    case StreamKind::Open:
    case StreamKind::HalfClosedLocal:
      return remote_ == HalfState::AwaitingHeaders;
    default:
      return false;
  }
}

bool StreamState::is_recv_streaming() const noexcept {
  return (kind_ == StreamKind::Open || kind_ == StreamKind::HalfClosedLocal) && remote_ == HalfState::Streaming;
}

// ErrorAfterEndStream counts as ended, so a peer reset after END_STREAM still reads as a clean end
// of the receive half.
bool StreamState::is_recv_end_stream() const noexcept {
  if (kind_ == StreamKind::HalfClosedRemote) return true;
  return kind_ == StreamKind::Closed &&
         (cause_.kind == CloseCause::Kind::EndStream || cause_.kind == CloseCause::Kind::ErrorAfterEndStream);
}

// HalfClosedLocal prints its remote half and HalfClosedRemote its local half, matching the half
// each kind keeps meaningful.
void StreamState::append_text(std::string& out) const {
  switch (kind_) {
    case StreamKind::Idle: out += "Idle"; return;
    case StreamKind::ReservedLocal: out += "ReservedLocal"; return;
    case StreamKind::ReservedRemote: out += "ReservedRemote"; return;
    case StreamKind::Open:
      out += "Open { local: ";
      out += half_name(local_);
      out += ", remote: ";
      out += half_name(remote_);
      out += " }";
      return;
    case StreamKind::HalfClosedLocal:
      out += "HalfClosedLocal(";
      out += half_name(remote_);
      out += ')';
      return;
    case StreamKind::HalfClosedRemote:
      out += "HalfClosedRemote(";
      out += half_name(local_);
      out += ')';
      return;
    case StreamKind::Closed:
      break;
  }
  out += "Closed(";
  switch (cause_.kind) {
    case CloseCause::Kind::EndStream: out += "EndStream"; break;
    case CloseCause::Kind::Error:
      out += "Error(";
      cause_.fault.append_text(out);
      out += ')';
      break;
    case CloseCause::Kind::ErrorAfterEndStream:
      out += "ErrorAfterEndStream(";
      cause_.fault.append_text(out);
      out += ')';
      break;
    case CloseCause::Kind::ScheduledLibraryReset:
      out += "ScheduledLibraryReset(";
      append_reason(out, cause_.reason);
      out += ')';
      break;
  }
  out += ')';
}

std::string StreamState::text() const {
  std::string out;
  append_text(out);
  return out;
}

// Halves are compared only in the kinds that use them. For Closed, two EndStream causes are equal
// whatever fault is stored, and scheduled resets compare only their reason.
bool operator==(const StreamState& a, const StreamState& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case StreamKind::Open: return a.local_ == b.local_ && a.remote_ == b.remote_;
    case StreamKind::HalfClosedLocal: return a.remote_ == b.remote_;
    case StreamKind::HalfClosedRemote: return a.local_ == b.local_;
    case StreamKind::Closed:
      if (a.cause_.kind != b.cause_.kind) return false;
      if (a.cause_.kind == CloseCause::Kind::ScheduledLibraryReset) return a.cause_.reason == b.cause_.reason;
      return !a.cause_.has_fault() || a.cause_.fault == b.cause_.fault;
    default: return true;
  }
}

}  // namespace kestrun::http2
