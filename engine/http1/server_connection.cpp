#include "engine/http1/server_connection.h"

namespace kestrun::http1 {

// ---- connection life ----

bool ServerConnection::close() noexcept {
  if (life_ == Life::kOpen) life_ = Life::kClosed;
  // A closed connection never serves another request, whatever its last response said.
  reusable_ = false;
  if (life_ == Life::kHandedOff || !transport_) return false;
  transport_ = false;
  return true;
}

bool ServerConnection::hand_off() noexcept {
  life_ = Life::kHandedOff;
  reusable_ = false;
  return std::exchange(transport_, false);
}

void ServerConnection::put_back_past_body(Codec& codec, BodyDecoder* decoder) {
  // Only a complete decoder holds bytes past its body; an incomplete one's buffer is body.
  if (decoder == nullptr || !decoder->is_complete() || decoder->buffered() == 0) return;
  codec.put_back(decoder->unread());
  decoder->discard_buffered();
}

// ---- the read side ----

ServerConnection::Read ServerConnection::begin_read(Codec& codec, BodyDecoder* decoder) {
  if (closed() || !reusable_) return {NextStep::kNone};
  if (current_seq_ == 0) return position(codec, decoder);
  // The next head is read only once the current response is fully written.
  if (!response_done_) return {NextStep::kRaise};
  switch (body_) {
    case Body::kOwned:
      // A body reader is parked on the transport: the rest of the body cannot be drained.
      return {NextStep::kClose, close()};
    case Body::kUnread:
      body_ = Body::kOwned;  // the drain owns the transport read now
      return {NextStep::kDrain};
    case Body::kEnded:
      break;
  }
  return position(codec, decoder);
}

ServerConnection::Read ServerConnection::drain_done(bool complete, Codec& codec, BodyDecoder* decoder) {
  if (!complete) {
    // The body did not end within the one drain: the connection cannot find the next head.
    body_ = Body::kUnread;
    return {NextStep::kClose, close()};
  }
  body_ = Body::kEnded;
  return position(codec, decoder);
}

ServerConnection::Read ServerConnection::position(Codec& codec, BodyDecoder* decoder) {
  put_back_past_body(codec, decoder);  // they belong to the next request
  codec.reset();
  response_done_ = true;
  body_ = Body::kEnded;
  Read read{NextStep::kEof, false, decoder != nullptr};
  if (codec.buffered() > 0) {
    read.step = NextStep::kParse;
  } else if (shutdown_requested_) {
    read.step = NextStep::kShutdown;
  } else if (watcher_ != Watcher::kNone) {
    idle_read_parked_ = true;
    read.step = NextStep::kWatcher;
  } else if (transport_) {
    idle_read_parked_ = true;
    read.step = NextStep::kTransport;
  }
  return read;
}

bool ServerConnection::unpark_idle_read() noexcept {
  idle_read_parked_ = false;
  return closed();
}

BodyDecoder ServerConnection::decoder_for(const ParsedRequestHead& head) noexcept {
  // A request without a body gets a decoder of 0 bytes: complete at once.
  if (head.body_kind == BodyKind::kEmpty) return BodyDecoder(BodyKind::kLength, 0);
  // Request bodies are read with the strict chunk-extension grammar (see ChunkSyntax).
  return BodyDecoder(head.body_kind, head.content_length, ChunkSyntax::kStrict);
}

std::uint64_t ServerConnection::accept(const ParsedRequestHead& head, Codec::Receipt& receipt,
                                       BodyDecoder& decoder) {
  decoder.feed(receipt.rest());  // the only step that can fail (std::bad_alloc): nothing changed yet
  receipt.commit_taking_rest();
  body_ = decoder.is_complete() ? Body::kEnded : Body::kUnread;
  expect_continue_ = head.expect_continue;
  http10_ = head.http10;
  request_keep_alive_ = head.keep_alive;
  wants_upgrade_ = head.is_upgrade;
  is_connect_ = head.method.kind() == http::StandardMethod::kConnect;
  current_seq_ = next_seq_++;
  claim_ = Claim::kNone;
  response_done_ = false;
  continue_claimed_ = false;
  peer_closed_ = false;
  head_negotiated_ = false;
  switch_ = false;
  reuse_after_ = false;
  watch_wanted_ = false;
  return current_seq_;
}

bool ServerConnection::fail_read() noexcept { return close(); }

void ServerConnection::stop_serving() noexcept {
  // The transport stays for the driver's close path.
  if (life_ == Life::kOpen) life_ = Life::kClosed;
  reusable_ = false;
}

ServerConnection::MarkClosed ServerConnection::mark_closed() noexcept {
  const bool already = closed();
  return {close(), already};
}

bool ServerConnection::request_shutdown() noexcept {
  shutdown_requested_ = true;
  reusable_ = false;
  // A read parked between requests ends only when the transport is closed: close it now.
  return idle_read_parked_ && close();
}

bool ServerConnection::try_send_continue(std::uint64_t seq) noexcept {
  if (!is_current(seq) || !expect_continue_ || continue_claimed_ || claim_ != Claim::kNone || http10_) return false;
  continue_claimed_ = true;
  return true;
}

bool ServerConnection::begin_body_read(std::uint64_t seq) noexcept {
  if (!is_current(seq) || body_ != Body::kUnread) return false;
  body_ = Body::kOwned;
  return true;
}

void ServerConnection::end_body_read(std::uint64_t seq, bool complete) noexcept {
  if (!is_current(seq)) return;
  if (complete) body_ = Body::kEnded;
  else if (body_ == Body::kOwned) body_ = Body::kUnread;
}

std::optional<bool> ServerConnection::peer_closed_now(std::uint64_t seq) const noexcept {
  if (!is_current(seq)) return false;
  if (!response_done_) return std::nullopt;
  return peer_closed_;
}

// ---- the watcher slot ----

bool ServerConnection::arm(Codec& codec, BodyDecoder* decoder) {
  if (!watch_wanted_ || half_close_ || closed() || !transport_ || watcher_ != Watcher::kNone) return false;
  // Bytes on the transport would still be body bytes, or nothing is in flight to watch over.
  if (body_ != Body::kEnded || response_done_) return false;
  // A protocol switch is never watched: the transport's next bytes belong to the new protocol.
  if (may_switch() && (!head_negotiated_ || switch_)) return false;
  // The client's next request already arrived: there is nothing left to watch for.
  if (codec.buffered() > 0) return false;
  if (decoder != nullptr && decoder->is_complete() && decoder->buffered() > 0) {
    put_back_past_body(codec, decoder);
    return false;
  }
  watcher_ = Watcher::kParked;
  watcher_handle_ = false;
  return true;
}

bool ServerConnection::arm_watcher(std::uint64_t seq, bool want, bool head_negotiated, Codec& codec,
                                   BodyDecoder* decoder) {
  if (!is_current(seq)) return false;
  if (head_negotiated) head_negotiated_ = true;
  if (want) watch_wanted_ = true;
  return arm(codec, decoder);
}

bool ServerConnection::store_watcher_handle() noexcept {
  if (closed() || watcher_ == Watcher::kNone || watcher_handle_) return false;
  watcher_handle_ = true;
  return true;
}

ServerConnection::WatcherRead ServerConnection::watcher_completed(bool bytes_arrived) noexcept {
  if (watcher_ == Watcher::kNone) return {false, false};
  watcher_ = Watcher::kCompleted;
  // More bytes (a pipelined request) are not a departure; nor is anything after the window.
  if (bytes_arrived || response_done_ || peer_closed_) return {true, false};
  peer_closed_ = true;
  reusable_ = false;
  return {true, true};
}

void ServerConnection::watcher_aborted() noexcept {
  if (watcher_ != Watcher::kNone) watcher_ = Watcher::kCompleted;
}

bool ServerConnection::take_watcher_handle() noexcept {
  if (watcher_ == Watcher::kNone) return false;
  return std::exchange(watcher_handle_, false);
}

ServerConnection::WatcherResult ServerConnection::take_watcher_result() noexcept {
  if (watcher_ == Watcher::kNone) return {false, false};
  // A handle still unjoined keeps the slot for the close path.
  if (watcher_handle_) return {true, false};
  watcher_ = Watcher::kNone;
  return {true, true};
}

// ---- the response side ----

ServerConnection::Respond ServerConnection::respond_head(std::uint64_t seq, http::StatusCode status,
                                                         std::span<const http::Field> headers,
                                                         std::optional<std::uint64_t> content_length,
                                                         bool chunked, bool want, Codec& codec,
                                                         BodyDecoder* decoder) {
  if (!is_current(seq)) return {ClaimCode::kStale};
  switch (claim_) {
    case Claim::kContinuePending:
      claim_ = Claim::kClaimed;  // the claim made then stands; the continue is written now
      break;
    case Claim::kClaimed:
      return {ClaimCode::kAlready};
    case Claim::kNone:
      if (continue_claimed_) {
        // The continue claimed first is being written: this head must not overtake it.
        claim_ = Claim::kContinuePending;
        return {ClaimCode::kContinue};
      }
      claim_ = Claim::kClaimed;
      break;
  }
  if (peer_closed_) return {ClaimCode::kPeerClosed};
  // A connection that will close after this response says so in the head (RFC 9112 section 9.6):
  // a shutdown, or a connection made non-reusable before its head (a broken or unsent request body).
  const bool keep_alive = request_keep_alive_ && keep_alive_enabled_ && !shutdown_requested_ && reusable_;
  if (std::optional<UserError> error = codec.encode_response(status, headers, keep_alive, http10_, content_length,
                                                             chunked)) {
    return {ClaimCode::kAlready, false, error};  // code unused: the caller raises
  }
  reuse_after_ = !codec.response_is_last() && !codec.response_close_delimited();
  head_negotiated_ = true;
  if (want) watch_wanted_ = true;
  const std::uint16_t code = status.value();
  switch_ = (code == 101 && wants_upgrade_) || (is_connect_ && code >= 200 && code <= 299);
  return {ClaimCode::kOk, arm(codec, decoder)};
}

ServerConnection::Finish ServerConnection::finish_response(std::uint64_t seq, Codec& codec, BodyDecoder* decoder) {
  Finish finish;
  if (!is_current(seq)) return finish;
  response_done_ = true;
  if (switch_) {
    put_back_past_body(codec, decoder);
    finish.leftover = codec.take_unread();
    finish.switched = true;
    finish.take_transport = hand_off();
    return finish;
  }
  // A connection once made non-reusable never becomes reusable again.
  if (reusable_) reusable_ = reuse_after_;
  if (!reusable_) {
    finish.close = true;
    finish.take_transport = close();
  }
  return finish;
}

bool ServerConnection::fail_response(std::uint64_t seq) noexcept {
  if (is_current(seq)) response_done_ = true;
  return close();
}

ServerConnection::Detach ServerConnection::detach(std::uint64_t seq, std::string_view watcher_data, Codec& codec,
                                                  BodyDecoder* decoder) {
  Detach detach{ClaimCode::kOk};
  if (!is_current(seq)) return {ClaimCode::kStale};
  if (claim_ != Claim::kNone) return {ClaimCode::kAlready};
  // One reader per transport: a parked read can be neither handed over nor safely cancelled.
  if (watcher_ == Watcher::kParked) return {ClaimCode::kParked};
  put_back_past_body(codec, decoder);
  if (watcher_ == Watcher::kCompleted) {
    codec.feed(watcher_data);  // read after everything the codec holds
    detach.take_watcher_data = true;
  }
  detach.leftover = codec.take_unread();
  response_done_ = true;
  claim_ = Claim::kClaimed;
  detach.take_transport = hand_off();
  return detach;
}

bool ServerConnection::close_window(std::uint64_t seq) noexcept {
  if (!is_current(seq) || response_done_) return false;
  response_done_ = true;
  return true;
}

}  // namespace kestrun::http1
