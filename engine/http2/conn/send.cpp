// The send path: stream slots, opening streams, response heads, DATA under flow control with a
// fair rotation between senders, trailers, write batches and crediting.
#include <algorithm>

#include "engine/http2/conn/connection.h"

namespace kestrun::http2 {

// ---- slots ----

bool Connection::try_claim_slot() noexcept {
  // With no limit set, any number of streams may be claimed; otherwise the claim fails once the
  // count reaches the limit, e.g. a limit of 100 with 100 open returns false.
  if (stream_limit_ && num_open_streams_ >= *stream_limit_) return false;
  ++num_open_streams_;
  return true;
}

bool Connection::can_open() const noexcept { return !stream_limit_ || num_open_streams_ < *stream_limit_; }

void Connection::release_slot_count() noexcept {
  // Guarded so a release without a matching claim cannot wrap the unsigned count.
  if (num_open_streams_ > 0) --num_open_streams_;
}

// ---- heads ----

OpenOutcome Connection::open_stream(HeaderBlock& block, bool is_head, HandleId handle) {
  OpenOutcome out;
  // The caller is expected to hold a claimed slot: each refusal below gives it back, while success
  // marks the record as holding it; this refusal leaves out with neither an id nor an error.
  if (failed_ || peer_goaway_) {
    release_slot_count();
    return out;
  }
  // Ids step by two; once the next one passes kMaxStreamId none is left, so the open is refused
  // rather than wrapping.
  if (next_stream_id_ > kMaxStreamId) {
    release_slot_count();
    out.error = ConnFailure::protocol(ErrorCode::RefusedStream, conn_text::kIdsExhausted);
    return out;
  }
  if (block.protocol() && !peer_enable_connect_protocol_) {
    // RFC 8441 section 3: a peer that did not advertise it would take the request as malformed.
    release_slot_count();
    out.error = ConnFailure::value(conn_text::kConnectProtocolNotEnabled);
    return out;
  }
  // Allocating the id and queueing its HEADERS in one step keeps ids increasing on the wire
  // (RFC 9113 section 5.1.1).
  const std::uint32_t id = next_stream_id_;
  if (streams_.contains(id)) {
    // Only a misused next id (a setter, or a server opening streams) can collide: refused.
    release_slot_count();
    out.error.kind = ConnFailure::Kind::UnexpectedFrameType;
    return out;
  }
  // Advancing before queueing means no later open reuses this id, even if this stream closes at
  // once.
  next_stream_id_ += 2;
  StreamRecord rec = make_record(handle, is_head ? ContentLengthState::head() : ContentLengthState{});
  rec.holds_slot = true;
  (void)rec.state.send_open(block.end_stream());  // from Idle: always allowed
  insert(id, std::move(rec));
  // The block is stamped with the new id before queueing so its HEADERS frame carries it.
  block.stream_id = id;
  queue_header_block(block);
  out.stream_id = id;
  return out;
}

SendOutcome Connection::send_response_head(std::uint32_t id, const HeaderBlock& block) {
  SendOutcome out;
  StreamRecord* rec = lookup(id);
  // An unknown id is reported as stopped with kNoStop, not as an error.
  if (rec == nullptr) {
    out.stopped = kNoStop;
    return out;
  }
  // A closed stream sends nothing and reports the stop its state derives.
  if (rec->state.is_closed()) {
    out.stopped = rec->state.derive_stop();
    return out;
  }
  const bool eos = block.end_stream();
  // Any number of informational heads may precede the final one (RFC 9113 section 8.1); they
  // leave the stream waiting for it.
  const bool informational = block.is_informational();
  const TransitionResult r = informational ? rec->state.send_informational(eos) : rec->state.send_open(eos);
  // A refused transition becomes a connection failure and nothing is queued.
  if (!r) {
    out.error = ConnFailure::of_transition(r.error());
    return out;
  }
  queue_header_block(block);
  out.flags |= conn_flags::kWake;
  out.done = true;
  // END_STREAM on the head finishes this side, so the close and, on a server, the request-body
  // cutoff run here too.
  if (eos) end_of_send(id, out);
  return out;
}

SendOutcome Connection::send_trailers(std::uint32_t id, const HeaderBlock& block) {
  SendOutcome out;
  StreamRecord* rec = lookup(id);
  if (rec == nullptr) {
    out.stopped = kNoStop;
    return out;
  }
  // Trailers are only accepted while this side is still streaming; otherwise the derived stop is
  // returned.
  if (!rec->state.is_send_streaming()) {
    out.stopped = rec->state.derive_stop();
    return out;
  }
  // is_send_streaming was just confirmed, so the send half is closed without a transition check.
  rec->state.send_close_unchecked();
  queue_header_block(block);
  out.flags |= conn_flags::kWake;
  out.done = true;
  end_of_send(id, out);
  return out;
}

void Connection::end_of_send(std::uint32_t id, SendOutcome& out) {
  // close_out runs for both roles; the rest applies only to a server, where the request half may
  // still be open.
  out.flags |= close_out(id);
  if (!is_server()) return;
  StreamRecord* rec = lookup(id);
  if (rec == nullptr) return;
  // Both halves are done, so held receive capacity is given back instead of resetting.
  if (rec->state.is_closed()) {
    out.flags |= release_closed_capacity(id);
    return;
  }
  // The complete response ends the exchange: a request body still coming is cut off with
  // RST_STREAM(NO_ERROR) (RFC 9113 section 8.1).
  ResetOutcome reset = reset_rule(id, code_of(ErrorCode::NoError), Initiator::User);
  out.flags |= reset.flags;
  out.handle = reset.handle;
  out.reader_stop = reset.stop;
}

// ---- DATA ----

SendOutcome Connection::send_data(std::uint32_t id, std::string_view data, std::uint32_t offset,
                                  bool end_stream) {
  SendOutcome out;
  StreamRecord* rec = lookup(id);
  if (rec == nullptr) {
    out.stopped = kNoStop;
    return out;
  }
  if (!rec->state.is_send_streaming()) {
    out.stopped = rec->state.derive_stop();
    return out;
  }
  // An offset past the end counts as nothing left, e.g. offset 10 on 8 bytes gives rest_len 0.
  const std::size_t rest_len = offset < data.size() ? data.size() - offset : 0;
  if (rest_len == 0) {
    // Nothing to flow-control: END_STREAM (or an empty frame) goes out at once.
    (void)encode_data(pending_, id, {}, end_stream);
    out.flags |= conn_flags::kWake;
    out.done = true;
    if (end_stream) {
      rec->state.send_close_unchecked();
      end_of_send(id, out);
    }
    return out;
  }
  // One call sends at most kMaxWindowSize bytes; a longer rest makes all false below, so done
  // stays false.
  const std::uint32_t rest = rest_len > kMaxWindowSize ? kMaxWindowSize : static_cast<std::uint32_t>(rest_len);

  const std::uint32_t conn_window = conn_send_.window_size();
  const std::uint32_t stream_window = rec->send_window.window_size();
  // room is how much more this stream may buffer unwritten, e.g. a limit of 65536 with 60000
  // buffered leaves 5536.
  const std::uint32_t room =
      rec->send_buffered >= config_.max_send_buf_size ? 0 : config_.max_send_buf_size - rec->send_buffered;
  const std::uint32_t capacity = std::min({conn_window, stream_window, room});

  if (capacity == 0) {
    // Only a lack of connection window puts the stream in the connection queue; a stream-window or
    // buffer shortage does not.
    if (conn_window == 0 && stream_window > 0 && room > 0) join_conn_queue(*rec, id);
    out.flags |= leave_rotation(*rec, id);
    return out;
  }
  // Having capacity again, the stream leaves the connection queue, and its flags may report that
  // another stream is waiting.
  out.flags |= leave_conn_queue(*rec, id);
  // Dead senders at the front are dropped first so a closed stream never holds the turn.
  prune_rotation_front();
  if (rotation_.empty()) {
    rotation_.push_back(id);
    rec->in_rotation = true;
  } else if (rotation_.front() != id) {
    // Another sender holds the turn: wait behind it.
    if (!rec->in_rotation) {
      rotation_.push_back(id);
      rec->in_rotation = true;
    }
    return out;
  }
  // After kTurnQuota frames without credit the turn passes on: the stream moves to the back with
  // its count reset, and kCapacity reports the waiting sender.
  if (rec->turns >= kTurnQuota) {
    if (rotation_.size() > 1) {
      rotation_.erase(rotation_.begin());
      rotation_.push_back(id);
      rec->turns = 0;
      out.flags |= conn_flags::kCapacity;
      return out;
    }
    // Alone in the rotation but not on the connection: wait for the write pump's credit.
    if (num_streams_ > 1) return out;
  }

  // The frame is capped by the rest, the capacity and the peer's frame size, e.g. rest 100000,
  // capacity 70000 and frame size 16384 give 16384.
  const std::uint32_t len = std::min({rest, capacity, peer_max_frame_size_});
  // A true result from either window's send_data is taken as a flow-control failure, and nothing
  // is encoded.
  if (conn_send_.send_data(len) || rec->send_window.send_data(len)) {
    out.error = ConnFailure::flow_control();
    return out;
  }
  rec->send_buffered += len;
  ++rec->turns;
  // Everything is sent only when this frame covers the rest and the rest was not clamped.
  const bool all = len == rest && rest_len == rest;
  if (all) {
    out.flags |= leave_rotation(*rec, id);
  } else {
    // Partly sent: a stream with its own room but no connection window moves to the connection
    // queue, one without its own room just leaves the rotation, and otherwise it keeps the turn.
    const bool own_room = rec->send_window.window_size() > 0 && rec->send_buffered < config_.max_send_buf_size;
    if (own_room && conn_send_.window_size() == 0) {
      out.flags |= leave_rotation(*rec, id);
      join_conn_queue(*rec, id);
    } else if (!own_room) {
      out.flags |= leave_rotation(*rec, id);
    }
  }
  // END_STREAM rides only on the frame that carries the last byte.
  const bool eos = all && end_stream;
  (void)encode_data(pending_, id, data.substr(offset, len), eos);
  if (!credit_batch_.empty() && credit_batch_.back().first == id)
    credit_batch_.back().second += len;
  else
    credit_batch_.emplace_back(id, len);
  // The bytes just entered the credit batch, merged with a preceding entry for the same stream, so
  // credit_written later subtracts them from send_buffered.
  out.sent = len;
  out.done = all;
  out.flags |= conn_flags::kWake;
  if (eos) {
    rec->state.send_close_unchecked();
    end_of_send(id, out);
  }
  return out;
}

// ---- batches ----

std::string Connection::take_pending(bool& stopping) {
  // The taken buffer goes to the writer, and a spare given back earlier becomes the new pending_
  // to reuse its allocation.
  std::string taken = std::move(pending_);
  if (spare_) {
    pending_ = std::move(*spare_);
    spare_.reset();
  } else {
    pending_ = std::string();
  }
  // Credits accumulate in written_batch_ until credit_written; an uncredited earlier batch is
  // appended to rather than swapped away.
  if (written_batch_.empty())
    written_batch_.swap(credit_batch_);
  else
    written_batch_.insert(written_batch_.end(), credit_batch_.begin(), credit_batch_.end());
  credit_batch_.clear();
  replies_taken_ += replies_queued_;
  replies_queued_ = 0;
  stopping = pump_stopping_;
  return taken;
}

void Connection::give_back(std::string&& buffer) noexcept {
  // Only one spare is kept, and a buffer with no capacity is not worth keeping.
  if (spare_ || buffer.capacity() == 0) return;  // freed by the caller
  buffer.clear();
  spare_.emplace(std::move(buffer));
}

void Connection::put_back(std::string&& taken) {
  // A batch that could not be written goes back in front of anything queued since, keeping frame
  // order.
  taken.append(pending_);
  pending_ = std::move(taken);
}

std::vector<HandleId> Connection::credit_written() {
  std::vector<HandleId> woken;
  std::vector<std::uint32_t> marked;
  for (const auto& [id, count] : written_batch_) {
    StreamRecord* rec = lookup(id);
    if (rec == nullptr) continue;
    // Clamped so crediting more than is buffered stops at zero.
    rec->send_buffered = rec->send_buffered > count ? rec->send_buffered - count : 0;
    rec->turns = 0;
    // credit_mark ensures a stream with several batch entries is woken once; the marks are cleared
    // after the loop so the next call starts fresh.
    if (!rec->credit_mark) {
      rec->credit_mark = true;
      marked.push_back(id);
      woken.push_back(rec->handle);
    }
  }
  for (std::uint32_t id : marked) lookup(id)->credit_mark = false;
  written_batch_.clear();
  replies_taken_ = 0;
  return woken;
}

// ---- the capacity rotation ----

bool Connection::is_live_sender(std::uint32_t id) {
  const StreamRecord* rec = lookup(id);
  // A live sender is still known, not closed out, and still allowed to send.
  return rec != nullptr && !rec->closed_out && rec->state.is_send_streaming();
}

void Connection::prune_rotation_front() {
  while (!rotation_.empty() && !is_live_sender(rotation_.front())) {
    if (StreamRecord* rec = lookup(rotation_.front())) rec->in_rotation = false;
    rotation_.erase(rotation_.begin());
  }
}

bool Connection::capacity_waiting() {
  prune_rotation_front();
  if (!rotation_.empty()) return true;
  // Without a rotation, queued streams only matter once the connection window has reopened.
  if (conn_send_.window_size() == 0) return false;
  return std::any_of(conn_queue_.begin(), conn_queue_.end(), [&](std::uint32_t id) { return is_live_sender(id); });
}

std::uint32_t Connection::leave_rotation(StreamRecord& rec, std::uint32_t id) {
  if (!rec.in_rotation) return 0;
  rec.in_rotation = false;
  const bool was_front = !rotation_.empty() && rotation_.front() == id;
  if (auto it = std::find(rotation_.begin(), rotation_.end(), id); it != rotation_.end()) rotation_.erase(it);
  // Only the front holds the turn, so only its leaving can free capacity for another sender.
  return was_front && capacity_waiting() ? conn_flags::kCapacity : 0;
}

std::uint32_t Connection::leave_conn_queue(StreamRecord& rec, std::uint32_t id) {
  if (!rec.in_conn_queue) return 0;
  rec.in_conn_queue = false;
  const bool was_front = !conn_queue_.empty() && conn_queue_.front() == id;
  if (auto it = std::find(conn_queue_.begin(), conn_queue_.end(), id); it != conn_queue_.end())
    conn_queue_.erase(it);
  // The rotation is served before the connection queue, so its front leaving only matters when the
  // rotation is empty.
  return was_front && rotation_.empty() && capacity_waiting() ? conn_flags::kCapacity : 0;
}

void Connection::join_conn_queue(StreamRecord& rec, std::uint32_t id) {
  if (rec.in_conn_queue) return;
  rec.in_conn_queue = true;
  conn_queue_.push_back(id);
}

std::optional<HandleId> Connection::next_capacity_wake() {
  prune_rotation_front();
  // The lookup is non-null because pruning left a live sender at the front.
  if (!rotation_.empty()) return lookup(rotation_.front())->handle;
  if (conn_send_.window_size() == 0) return std::nullopt;
  while (!conn_queue_.empty()) {
    const std::uint32_t id = conn_queue_.front();
    // Entries are popped before the liveness check, so dead ones are discarded on the way.
    conn_queue_.erase(conn_queue_.begin());
    StreamRecord* rec = lookup(id);
    if (rec != nullptr) rec->in_conn_queue = false;
    if (!is_live_sender(id)) continue;
    // The rotation is empty here, so the promoted stream becomes its only member, with a fresh
    // turn count.
    rec->turns = 0;
    rec->in_rotation = true;
    rotation_.push_back(id);
    return rec->handle;
  }
  return std::nullopt;
}

}  // namespace kestrun::http2
