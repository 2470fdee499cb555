// The receive path: each decoded frame applied to the connection state (RFC 9113 sections 5, 6).
#include <algorithm>

#include "engine/http2/conn/connection.h"

namespace kestrun::http2 {

namespace {

bool window_holds(const FlowWindow& w, std::uint32_t sz) noexcept {
  return w.raw_window_size() >= 0 && static_cast<std::uint32_t>(w.raw_window_size()) >= sz;
}

// Moves both values of a window by `delta` (a SETTINGS_INITIAL_WINDOW_SIZE change); false on
// overflow, the window then unchanged.
bool shift_window(FlowWindow& w, std::int64_t delta) noexcept {
  FlowWindow moved = w;
  if (delta >= 0) {
    const auto d = static_cast<std::uint32_t>(delta);
    if (moved.inc_window(d) || moved.assign_capacity(d)) return false;
  } else {
    if (moved.dec_recv_window(static_cast<std::uint32_t>(-delta))) return false;
  }
  w = moved;
  return true;
}

// RFC 9113 section 8.3.1: a request carries :method, :scheme and :path, never :status. A plain
// CONNECT carries :authority and neither :scheme nor :path (section 8.5); an extended CONNECT
// carries all three (RFC 8441 section 4; whether it is allowed is extended_connect_allowed's).
bool is_request_head(const RecvHeaders& f) noexcept {
  if (!f.has_method || f.status) return false;
  if (f.connect && !f.has_protocol) return f.has_authority && !f.has_scheme && !f.has_path;
  return f.has_scheme && f.has_path;
}

bool has_request_pseudo(const RecvHeaders& f) noexcept {
  return f.has_method || f.has_scheme || f.has_path || f.has_authority || f.has_protocol;
}

// RFC 9113 section 8.3.2: a response carries :status and no request pseudo-header.
bool is_response_head(const RecvHeaders& f) noexcept { return f.status && !has_request_pseudo(f); }

// RFC 9113 section 8.1: a trailer block carries no pseudo-header at all.
bool is_trailer_block(const RecvHeaders& f) noexcept { return !f.status && !has_request_pseudo(f); }

}  // namespace

ConnFailure Connection::apply_content_length(std::uint32_t id, StreamRecord& rec, const RecvHeaders& frame) {
  if (rec.content_length.is_head()) return {};  // a HEAD response's length describes no body
  if (frame.content_length_invalid) return ConnFailure::stream(id, ErrorCode::ProtocolError);
  if (!frame.content_length) return {};
  rec.content_length.set(*frame.content_length);
  // A block that ends the stream cannot announce a body (RFC 9113 section 8.1.1), unless it is a
  // 204 or 304, whose length describes the representation.
  const bool no_body_status = frame.status && (*frame.status == 204 || *frame.status == 304);
  if (*frame.content_length > 0 && frame.end_stream && !no_body_status)
    return ConnFailure::stream(id, ErrorCode::ProtocolError);
  return {};
}

bool Connection::extended_connect_allowed(const RecvHeaders& frame) const noexcept {
  // RFC 8441 section 3: :protocol only after we sent SETTINGS_ENABLE_CONNECT_PROTOCOL = 1;
  // section 4: on a CONNECT request that also carries :scheme, :path and :authority. Anything
  // else is a malformed request (RFC 9113 section 8.1.1).
  return config_.enable_connect_protocol && frame.connect && frame.has_scheme && frame.has_path &&
         frame.has_authority;
}

ConnFailure Connection::recv_close(StreamRecord& rec) {
  const TransitionResult r = rec.state.recv_close();
  if (!r) return ConnFailure::of_transition(r.error());
  return {};
}

HeadersOutcome Connection::recv_headers(const RecvHeaders& frame, std::optional<HandleId> spare) {
  HeadersOutcome out;
  const std::uint32_t id = frame.stream_id;
  out.stream_id = id;
  const bool eos = frame.end_stream;

  if (StreamRecord* rec = lookup(id)) {
    if (!rec->state.is_closed()) {
      if (rec->state.is_recv_headers()) {
        // A 1xx head cannot end the stream (RFC 9113 section 8.1); a head without :status, or with
        // a request's pseudo-headers, is malformed (section 8.1.1).
        if ((frame.informational && eos) || !is_response_head(frame)) {
          out.error = ConnFailure::stream(id, ErrorCode::ProtocolError);
          return out;
        }
        const TransitionResult r = rec->state.recv_open(eos, frame.informational);
        if (!r) {
          out.error = ConnFailure::of_transition(r.error());
          return out;
        }
        if (frame.informational) return out;  // Ignored: the final head is still to come
        if ((out.error = apply_content_length(id, *rec, frame))) return out;
        out.kind = HeadersKind::Head;
        out.handle = rec->handle;
        out.eof = eos;
        if (eos) out.flags |= close_out(id);
        return out;
      }
      // A trailer block: it must end the stream (RFC 9113 section 8.1), which must still be open
      // for receiving, and carry no pseudo-header.
      if (!eos) {
        out.error = ConnFailure::stream(id, ErrorCode::ProtocolError);
        return out;
      }
      if ((out.error = recv_close(*rec))) return out;
      if (!is_trailer_block(frame) || !rec->content_length.is_satisfied()) {
        out.error = ConnFailure::stream(id, ErrorCode::ProtocolError);
        return out;
      }
      out.kind = HeadersKind::Trailers;
      out.handle = rec->handle;
      out.eof = true;
      out.flags |= close_out(id);
      return out;
    }
    // Closed. Frames for a stream we reset are the peer's frames in flight: ignored.
    if (rec->state.is_local_error()) return out;
    out.flags |= release_closed_capacity(id);
    out.flags |= close_out(id);
    if (!is_server()) {
      out.error = ConnFailure::stream(id, ErrorCode::StreamClosed);
      return out;
    }
    erase(id);  // the server judges the id afresh below
  } else if (!is_server()) {
    switch (judge_unknown(id)) {
      case Unknown::Ignore: return out;
      case Unknown::Forgotten: out.error = ConnFailure::stream(id, ErrorCode::StreamClosed); return out;
      case Unknown::Idle: out.error = idle_error(id); return out;
    }
  }

  // Server: a new stream, or nothing.
  if (judge_unknown(id, false) == Unknown::Ignore) return out;
  if ((id & 1u) == 0 || id <= last_remote_stream_id_) {
    out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kInvalidNewStreamId, id);
    return out;
  }
  last_remote_stream_id_ = id;
  if (local_max_concurrent_streams_ && num_streams_ >= *local_max_concurrent_streams_) {
    out.error = ConnFailure::stream(id, ErrorCode::RefusedStream);
    return out;
  }
  // A malformed request is refused before it opens (RFC 9113 section 8.1.1). A block over the
  // request-head limits dropped what it needed to show its shape: it opens, to be answered 431.
  if (!frame.too_large && (!is_request_head(frame) || (frame.has_protocol && !extended_connect_allowed(frame)))) {
    out.error = ConnFailure::stream(id, ErrorCode::ProtocolError);
    return out;
  }
  if (!spare) {
    out.error = ConnFailure::value(conn_text::kNeedsSpare);
    return out;
  }
  StreamRecord& rec = insert(id, make_record(*spare, ContentLengthState{}));
  out.spare_used = true;
  (void)rec.state.recv_open(eos, false);  // from Idle: always allowed
  last_processed_id_ = id;
  pending_accept_.insert(id);
  out.kind = frame.too_large ? HeadersKind::TooLarge : HeadersKind::Opened;
  out.handle = *spare;
  out.eof = eos;
  out.error = apply_content_length(id, rec, frame);
  return out;
}

ConnFailure Connection::consume_orphan_data(std::uint32_t sz, std::uint32_t& flags) {
  if (sz == 0) return {};
  if (!window_holds(conn_recv_, sz)) return ConnFailure::flow_control();
  // Consumed and released at once: the window drops, the available capacity stays.
  if (conn_recv_.dec_send_window(sz)) return ConnFailure::flow_control();
  if (auto inc = take_unclaimed(conn_recv_)) {
    queue_window_update(0, *inc);
    flags |= conn_flags::kWake;
  }
  return {};
}

DataOutcome Connection::recv_data(const RecvData& frame) {
  DataOutcome out;
  const std::uint32_t id = frame.stream_id;
  const std::uint32_t sz = frame.flow_controlled_len;
  const std::uint32_t n = frame.payload_len;
  StreamRecord* rec = lookup(id);

  if (rec == nullptr || rec->state.is_closed()) {
    // The frame still counts against the connection window (RFC 9113 section 6.9).
    if ((out.error = consume_orphan_data(sz, out.flags))) return out;
    if (rec == nullptr) {
      switch (judge_unknown(id)) {
        case Unknown::Ignore: return out;
        case Unknown::Forgotten: out.error = ConnFailure::stream(id, ErrorCode::StreamClosed); return out;
        case Unknown::Idle: out.error = idle_error(id); return out;
      }
    }
    if (rec->state.is_local_error()) return out;  // ours to ignore
    out.flags |= release_closed_capacity(id);
    out.flags |= close_out(id);
    out.error = ConnFailure::stream(id, ErrorCode::StreamClosed);
    return out;
  }

  // DATA on a half-closed (remote) stream is a connection error (RFC 9113 section 5.1 allows
  // treating a stream error as a connection error; the peer broke the stream state machine).
  if (!rec->state.is_recv_streaming()) {
    out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kUnexpectedData, id);
    return out;
  }
  if (sz > 0) {
    if (!window_holds(conn_recv_, sz) || conn_recv_.dec_recv_window(sz)) {
      out.error = ConnFailure::flow_control();
      return out;
    }
    if (!window_holds(rec->recv_window, sz) || rec->recv_window.dec_recv_window(sz)) {
      out.flags |= release_to_connection(sz);
      out.error = ConnFailure::stream(id, ErrorCode::FlowControlError);
      return out;
    }
  }
  const bool length_ok = rec->content_length.dec(n) && (!frame.end_stream || rec->content_length.is_satisfied());
  if (!length_ok) {
    out.flags |= release_to_connection(sz);
    out.error = ConnFailure::stream(id, ErrorCode::ProtocolError);
    return out;
  }
  rec->recv_unreleased += sz;  // at most the window, so no overflow
  if (sz > n) out.flags |= release_capacity(id, sz - n);  // padding never reaches the application
  out.handle = rec->handle;

  if (frame.end_stream) {
    if ((out.error = recv_close(*rec))) return out;
    out.deliver = true;
    out.eof = true;
    out.flags |= close_out(id);
    return out;
  }
  const DataFrameBudget::Record charge = budget_.record(n);
  if (charge.is_refused()) {
    out.error = ConnFailure::protocol(ErrorCode::EnhanceYourCalm, DataFrameBudget::Refused::kMessage);
    return out;
  }
  rec->data_budget_charged += charge.charge();
  if (n > 0) {
    out.deliver = true;
    out.budgeted = true;
  }
  return out;
}

WakeOutcome Connection::recv_window_update(std::uint32_t stream_id, std::uint32_t increment) {
  WakeOutcome out;
  if (stream_id == 0) {
    FlowWindow grown = conn_send_;
    if (grown.inc_window(increment) || grown.assign_capacity(increment)) {
      out.error = ConnFailure::flow_control();
      return out;
    }
    conn_send_ = grown;
    if (auto h = next_capacity_wake()) out.handles.push_back(*h);
    return out;
  }
  if (StreamRecord* rec = lookup(stream_id)) {
    FlowWindow grown = rec->send_window;
    if (grown.inc_window(increment) || grown.assign_capacity(increment)) {
      out.error = ConnFailure::stream(stream_id, ErrorCode::FlowControlError);
      return out;
    }
    rec->send_window = grown;
    out.handles.push_back(rec->handle);
    return out;
  }
  if (reset_store_.contains(stream_id)) return out;
  if (judge_unknown(stream_id) == Unknown::Idle) out.error = idle_error(stream_id);
  return out;
}

PeerResetOutcome Connection::recv_reset(std::uint32_t stream_id, std::uint32_t error_code) {
  PeerResetOutcome out;
  if (stream_id == 0) {
    out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kRstStreamZero);
    return out;
  }
  StreamRecord* rec = lookup(stream_id);
  if (rec == nullptr) {
    if (reset_store_.contains(stream_id)) return out;
    if (judge_unknown(stream_id) == Unknown::Idle) out.error = idle_error(stream_id);
    return out;
  }
  // Rapid reset (CVE-2023-44487): requests the peer opens and cancels before the application
  // ever pulled them cost us work and it nothing. Their number is capped.
  if (is_server() && pending_accept_.contains(stream_id) && !pending_accept_resets_.contains(stream_id)) {
    if (pending_accept_resets_.size() >= config_.max_pending_accept_reset_streams) {
      out.error = ConnFailure::protocol(ErrorCode::EnhanceYourCalm, conn_text::kTooManyResets);
      return out;
    }
    pending_accept_resets_.insert(stream_id);
  }
  if (rec->closed_out) return out;
  out.some = true;
  out.notify_body = !rec->state.is_recv_end_stream();
  if (!rec->state.is_closed()) rec->state.recv_reset(stream_id, error_code, false);
  out.stop = rec->state.derive_stop();
  out.handle = rec->handle;
  out.flags |= release_closed_capacity(stream_id);
  out.flags |= close_out(stream_id);
  return out;
}

SettingsOutcome Connection::recv_settings(const SettingsFrame& frame) {
  SettingsOutcome out;
  if (frame.ack) {
    if (settings_progress_ != 1) {
      out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kUnexpectedSettingsAck);
      return out;
    }
    settings_progress_ = 2;
    out.apply_to_decoder = decoder_limits();
    if (config_.initial_window_size != local_recv_initial_) {
      // Our new initial window applies to every open stream (RFC 9113 section 6.9.2); a smaller
      // one may leave windows negative.
      const std::int64_t delta =
          static_cast<std::int64_t>(config_.initial_window_size) - static_cast<std::int64_t>(local_recv_initial_);
      local_recv_initial_ = config_.initial_window_size;
      for (auto& [sid, rec] : streams_) {
        if (!shift_window(rec.recv_window, delta)) {
          out.error = ConnFailure::flow_control();
          return out;
        }
      }
    }
    return out;
  }

  if ((out.error = count_reply())) return out;
  encode_settings_ack(pending_);
  out.flags |= conn_flags::kWake;
  out.initial = !peer_settings_seen_;
  peer_settings_seen_ = true;
  const Settings& s = frame.settings;
  if (s.enable_connect_protocol) {
    // RFC 8441 section 3: once 1, the value may not go back to 0.
    if (peer_enable_connect_protocol_ && !*s.enable_connect_protocol) {
      out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kConnectProtocolWithdrawn);
      return out;
    }
    peer_enable_connect_protocol_ = *s.enable_connect_protocol;
  }
  if (s.header_table_size) {
    peer_header_table_size_ = *s.header_table_size;
    encoder_.set_send_header_table_size(*s.header_table_size);  // bounded by our table ceiling
  }
  if (s.max_frame_size) {
    if (*s.max_frame_size < kDefaultMaxFrameSize || *s.max_frame_size > kMaxMaxFrameSize) {
      out.error = ConnFailure::value(conn_text::kMaxFrameSize, *s.max_frame_size);
      return out;
    }
    peer_max_frame_size_ = *s.max_frame_size;
    encoder_.set_max_send_frame_size(*s.max_frame_size);
  }
  if (s.max_concurrent_streams) {
    peer_max_concurrent_streams_ = s.max_concurrent_streams;
    if (!is_server()) {
      stream_limit_ = s.max_concurrent_streams;
      out.flags |= conn_flags::kSlotFreed;
    }
  }
  if (s.initial_window_size && *s.initial_window_size != peer_initial_window_size_) {
    const std::int64_t delta =
        static_cast<std::int64_t>(*s.initial_window_size) - static_cast<std::int64_t>(peer_initial_window_size_);
    peer_initial_window_size_ = *s.initial_window_size;
    for (auto& [sid, rec] : streams_) {
      const StreamKind k = rec.state.kind();
      if (k == StreamKind::ReservedRemote || k == StreamKind::HalfClosedLocal || k == StreamKind::Closed) continue;
      if (!shift_window(rec.send_window, delta)) {
        out.error = ConnFailure::flow_control();
        return out;
      }
      if (delta > 0) out.wake_windows.push_back(rec.handle);
    }
  }
  return out;
}

ConnFailure Connection::recv_ping(const PingFrame& frame, std::uint32_t& flags) {
  flags = 0;
  if (!frame.ack) {
    if (auto e = count_reply()) return e;
    encode_ping(pending_, frame.data, true);
    flags = conn_flags::kWake;
    return {};
  }
  if (frame.data != kShutdownPing || !is_server() || !graceful_ || shutdown_final_) return {};
  // Phase 2: the client has processed everything it sent before our first GOAWAY, so the
  // highest stream we accepted is the true last-processed id (RFC 9113 section 6.8).
  shutdown_final_ = true;
  max_stream_id_ = last_processed_id_;
  queue_goaway(last_processed_id_, code_of(ErrorCode::NoError));
  flags = conn_flags::kWake;
  if (num_streams_ == 0) flags |= conn_flags::kStopAccepting;
  return {};
}

AbortOutcome Connection::recv_go_away(std::uint32_t last_stream_id, std::uint32_t error_code) {
  AbortOutcome out;
  // A later GOAWAY may only lower the id (RFC 9113 section 6.8).
  if (peer_goaway_ && last_stream_id > peer_goaway_->last_stream_id) {
    out.error = ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kGoAwayRaised);
    return out;
  }
  peer_goaway_ = PeerGoAway{last_stream_id, error_code};
  if (is_server()) return out;

  // Our streams above the id were never processed by the peer: they may be retried elsewhere.
  std::vector<std::uint32_t> above;
  for (const auto& [sid, rec] : streams_)
    if (sid > last_stream_id) above.push_back(sid);
  std::sort(above.begin(), above.end());
  out.flags |= conn_flags::kSlotFreed;
  const H2Fault fault = H2Fault::go_away(error_code, Initiator::Remote);
  for (std::uint32_t sid : above) {
    StreamRecord* rec = lookup(sid);
    if (rec == nullptr) continue;
    const HandleId handle = rec->handle;
    if (rec->state.abort(fault)) out.aborted.emplace_back(handle, rec->state.derive_stop());
    out.flags |= close_out(sid);
    erase(sid);  // dropped without giving its data back: the connection is going away
  }
  return out;
}

}  // namespace kestrun::http2
