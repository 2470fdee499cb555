// How streams and the connection end: resets, giving received capacity and budget back, the
// reset-flood defences, GOAWAY, graceful shutdown and the recorded failure.
#include <algorithm>
#include <limits>

#include "engine/http2/conn/connection.h"

namespace kestrun::http2 {

ResetOutcome Connection::reset_rule(std::uint32_t id, std::uint32_t reason, Initiator initiator) {
  ResetOutcome out;
  StreamRecord* rec = lookup(id);
  if (rec == nullptr) return out;
  out.handle = rec->handle;
  bool remember = false;
  if (!rec->state.is_closed()) {
    rec->state.set_reset(id, reason, initiator);
    queue_rst_stream(id, reason);
    out.flags |= conn_flags::kWake;
    remember = true;
  } else {
    // Both ends already finished it, or the peer's own reset won the race: no RST_STREAM.
    if (rec->state.cause().kind == CloseCause::Kind::EndStream) rec->state.set_reset(id, reason, initiator);
    remember = rec->state.is_local_error();
  }
  const bool after_end_stream =
      rec->state.cause().kind == CloseCause::Kind::ErrorAfterEndStream;  // the peer's clean end stands
  if (!after_end_stream) out.stop = rec->state.derive_stop();
  out.flags |= release_closed_capacity(id);
  out.flags |= close_out(id);
  if (remember) reset_store_.remember(id, now());
  return out;
}

ResetOutcome Connection::reset_stream(std::uint32_t id, std::uint32_t reason, Initiator initiator) {
  return reset_rule(id, reason, initiator);
}

ResetOutcome Connection::reset_on_error(std::uint32_t id, std::uint32_t reason) {
  ResetOutcome out;
  if (local_error_resets_ != std::numeric_limits<std::uint32_t>::max()) ++local_error_resets_;
  // Each peer violation we answer with RST_STREAM costs us a frame; a peer provoking them in
  // bulk (malformed-request floods) is cut off.
  const auto& cap = config_.max_local_error_reset_streams;
  if (cap && local_error_resets_ > *cap) {
    out.error = ConnFailure::protocol(ErrorCode::EnhanceYourCalm, conn_text::kTooManyStreamResets);
    return out;
  }
  if (lookup(id) != nullptr) return reset_rule(id, reason, Initiator::Library);
  reset_store_.remember(id, now());
  queue_rst_stream(id, reason);
  out.flags = conn_flags::kWake;
  return out;
}

ResetOutcome Connection::aclose_body(std::uint32_t id) {
  ResetOutcome out;
  StreamRecord* rec = lookup(id);
  if (rec == nullptr) return out;
  if (rec->state.is_recv_end_stream()) {
    out.flags |= release_closed_capacity(id);
    out.flags |= close_out(id);
    return out;
  }
  return reset_rule(id, code_of(ErrorCode::Cancel), Initiator::User);
}

std::uint32_t Connection::release_capacity(std::uint32_t id, std::uint32_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.recv_reclaimed) return 0;
  StreamRecord& rec = it->second;
  std::uint32_t flags = 0;
  rec.recv_unreleased -= std::min(rec.recv_unreleased, n);
  if (!rec.recv_window.assign_capacity(n)) {
    // No update once the peer's half has ended: it sends nothing more on this stream.
    if (!rec.state.is_recv_end_stream() && rec.recv_window.unclaimed_capacity()) {
      if (auto inc = take_unclaimed(rec.recv_window)) {
        queue_window_update(id, *inc);
        flags |= conn_flags::kWake;
      }
    }
  }
  flags |= release_to_connection(n);
  if (rec.closed_out && rec.holds_nothing()) erase(it);
  return flags;
}

void Connection::release_data_frame(std::uint32_t id, std::uint32_t payload_len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamRecord& rec = it->second;
  const std::uint32_t charge = std::min(DataFrameBudget::charge_for(payload_len), rec.data_budget_charged);
  rec.data_budget_charged -= charge;
  budget_.release(charge);
  if (rec.closed_out && rec.holds_nothing()) erase(it);
}

void Connection::accepted(std::uint32_t id) {
  pending_accept_.erase(id);
  pending_accept_resets_.erase(id);
}

std::uint32_t Connection::send_goaway(std::uint32_t reason) {
  queue_goaway(is_server() ? last_processed_id_ : 0, reason);
  return conn_flags::kWake;
}

std::uint32_t Connection::begin_graceful_shutdown() {
  if (graceful_) return 0;
  graceful_ = true;
  // Phase 1 (RFC 9113 section 6.8): announce the end with the largest id, so streams the client
  // already sent are still accepted; the PING's acknowledgement marks when all of them arrived.
  queue_goaway(kMaxStreamId, code_of(ErrorCode::NoError));
  encode_ping(pending_, kShutdownPing, false);
  return conn_flags::kWake;
}

bool Connection::fail(bool with_exception, std::string_view message,
                      std::vector<std::pair<HandleId, Stop>>& aborted) {
  const bool recorded = !failed_;
  if (recorded) {  // the first failure stands
    failed_ = true;
    failure_is_text_ = !with_exception;
    if (!with_exception) failure_text_ = message;
  }
  // Every stream ends as if the transport broke under it.
  std::vector<std::uint32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, rec] : streams_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (std::uint32_t id : ids) {
    StreamRecord* rec = lookup(id);
    if (rec == nullptr) continue;
    const HandleId handle = rec->handle;
    if (rec->state.abort(H2Fault::broken_pipe())) aborted.emplace_back(handle, rec->state.derive_stop());
    (void)close_out(id);
    erase(id);
  }
  return recorded;
}

}  // namespace kestrun::http2
