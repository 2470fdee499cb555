// Connection core: construction, the handshake start, the stream table, closing out streams,
// releasing receive capacity, the GOAWAY reply check and the pending-send buffer writers.
#include "engine/http2/conn/connection.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kestrun::http2 {

std::string ConnFailure::message() const {
  std::string out(text);
  if (number) out += std::to_string(*number);
  return out;
}

ConnFailure ConnConfig::validate() const noexcept {
  if (max_frame_size < kDefaultMaxFrameSize || max_frame_size > kMaxMaxFrameSize)
    return ConnFailure::value(conn_text::kMaxFrameSize, max_frame_size);
  if (initial_window_size > kMaxWindowSize || connection_window > kMaxWindowSize)
    return ConnFailure::value(conn_text::kWindowSizes);
  return {};
}

Connection::Connection(const ConnConfig& config)
    : config_(config),
      // Until our SETTINGS are acknowledged the peer may send up to the RFC default on new
      // streams; a larger configured window applies at once, a smaller one on acknowledgement.
      local_recv_initial_(std::max<std::uint32_t>(config.initial_window_size, kDefaultInitialWindowSize)),
      budget_(DataFrameBudget::resolve(config.data_frame_budget, config.connection_window)) {
  if (config_.role == Role::Server) local_max_concurrent_streams_ = config_.max_concurrent_streams;
}

void Connection::begin() {
  if (config_.role == Role::Client) pending_.append(kPreface);
  Settings ours;
  if (config_.role == Role::Server) ours.max_concurrent_streams = config_.max_concurrent_streams;
  ours.enable_push = config_.enable_push;
  ours.initial_window_size = config_.initial_window_size;
  ours.max_frame_size = config_.max_frame_size;
  ours.max_header_list_size = config_.max_header_list_size;
  if (config_.role == Role::Server && config_.enable_connect_protocol) ours.enable_connect_protocol = true;
  encode_settings(pending_, ours, false);
  settings_progress_ = 1;
  // The connection window starts at 65535 whatever we advertise (RFC 9113 section 6.9.2); the
  // excess is granted by WINDOW_UPDATE once it is worth sending.
  if (config_.connection_window > kDefaultInitialWindowSize) {
    (void)conn_recv_.assign_capacity(config_.connection_window - kDefaultInitialWindowSize);
    if (auto inc = take_unclaimed(conn_recv_)) queue_window_update(0, *inc);
  }
}

DecoderLimits Connection::decoder_limits() const noexcept {
  DecoderLimits out{config_.max_frame_size, config_.max_header_list_size};
  if (is_server()) {
    const std::uint64_t ceiling = std::uint64_t{config_.max_header_list_size} * kServerDecodeFactor;
    out.max_header_list_size = ceiling > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(ceiling);
    out.head = HeadLimits{config_.max_header_list_size, config_.max_headers};
  }
  return out;
}

bool Connection::writer_start() noexcept {
  if (failed_ || writers_draining_) return false;
  ++live_writers_;
  return true;
}

bool Connection::writer_end() noexcept {
  if (live_writers_ > 0) --live_writers_;
  return live_writers_ == 0 && writers_draining_;
}

bool Connection::release_writers() noexcept {
  writers_draining_ = true;
  return live_writers_ == 0;
}

// ---- the stream table ----

const StreamRecord* Connection::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

StreamRecord* Connection::lookup(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

StreamRecord Connection::make_record(HandleId handle, ContentLengthState content_length) const {
  StreamRecord rec;
  const auto send = static_cast<std::int32_t>(peer_initial_window_size_);
  const auto recv = static_cast<std::int32_t>(local_recv_initial_);
  rec.send_window = FlowWindow(send, send);
  rec.recv_window = FlowWindow(recv, recv);
  rec.content_length = content_length;
  rec.handle = handle;
  return rec;
}

StreamRecord& Connection::insert(std::uint32_t id, StreamRecord&& rec) {
  auto [it, inserted] = streams_.emplace(id, std::move(rec));
  if (!inserted) std::abort();  // callers insert only ids they found absent
  ++num_streams_;
  return it->second;
}

void Connection::erase(Table::iterator it) {
  // A stream that never reached the application (answered by the driver itself, or refused)
  // leaves no entry behind; its reset, if any, stays counted in pending_accept_resets_.
  pending_accept_.erase(it->first);
  released_.push_back(it->second.handle);
  streams_.erase(it);
}

void Connection::erase(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) erase(it);
}

void Connection::clear_streams() {
  for (auto& [id, rec] : streams_) released_.push_back(rec.handle);
  streams_.clear();
  rotation_.clear();
  conn_queue_.clear();
  num_streams_ = 0;
}

Connection::Unknown Connection::judge_unknown(std::uint32_t id, bool with_forgotten_check) {
  if (reset_store_.is_fresh(id, now())) return Unknown::Ignore;
  if (is_server() && id > max_stream_id_) return Unknown::Ignore;
  if (!with_forgotten_check) return Unknown::Idle;
  const bool odd = (id & 1u) == 1u;
  const bool forgotten = is_server() ? odd && id <= last_remote_stream_id_ : odd && id < next_stream_id_;
  return forgotten ? Unknown::Forgotten : Unknown::Idle;
}

// ---- closing out ----

std::uint32_t Connection::close_out(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamRecord& rec = it->second;
  if (!rec.state.is_closed() || rec.closed_out) return 0;
  std::uint32_t flags = 0;
  rec.closed_out = true;
  if (num_streams_ > 0) --num_streams_;
  if (rec.holds_slot) {
    rec.holds_slot = false;
    if (num_open_streams_ > 0) --num_open_streams_;
    flags |= conn_flags::kSlotFreed;
  }
  flags |= leave_rotation(rec, id);
  flags |= leave_conn_queue(rec, id);
  if (rec.holds_nothing()) erase(it);
  flags |= goaway_reply_check();
  if (is_server() && shutdown_final_ && num_streams_ == 0) flags |= conn_flags::kStopAccepting;
  return flags;
}

std::uint32_t Connection::release_closed_capacity(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamRecord& rec = it->second;
  budget_.release(rec.data_budget_charged);
  rec.data_budget_charged = 0;
  const std::uint32_t unreleased = std::exchange(rec.recv_unreleased, 0);
  rec.recv_reclaimed = true;
  const bool remove = rec.closed_out;  // holds nothing now
  if (remove) erase(it);
  return release_to_connection(unreleased);
}

std::optional<std::uint32_t> Connection::take_unclaimed(FlowWindow& window) noexcept {
  std::optional<std::uint32_t> inc = window.unclaimed_capacity();
  if (!inc) return std::nullopt;
  // A window driven far negative can have more than 2^31-1 unclaimed: a WINDOW_UPDATE carries at
  // most that (RFC 9113 section 6.9), the rest goes out with a later one.
  const std::uint32_t step = std::min(*inc, kMaxWindowSize);
  if (window.inc_window(step)) return std::nullopt;  // cannot overflow: window + step <= available
  return step;
}

std::uint32_t Connection::release_to_connection(std::uint32_t n) {
  if (n == 0) return 0;
  if (conn_recv_.assign_capacity(n)) return 0;  // overflow: unchanged
  if (auto inc = take_unclaimed(conn_recv_)) {
    queue_window_update(0, *inc);
    return conn_flags::kWake;
  }
  return 0;
}

std::uint32_t Connection::goaway_reply_check() {
  if (!peer_goaway_ || peer_goaway_->last_stream_id >= kMaxStreamId) return 0;
  if (goaway_replied_ || failed_ || num_streams_ != 0) return 0;
  queue_goaway(is_server() ? last_processed_id_ : 0, code_of(ErrorCode::NoError));
  goaway_replied_ = true;
  failed_ = true;
  failure_is_text_ = true;
  failure_text_ = conn_text::kGoAwayExchanged;
  return conn_flags::kWake | conn_flags::kConnDone;
}

std::uint32_t Connection::maybe_goaway_reply() { return goaway_reply_check(); }

// ---- the pending-send buffer ----

void Connection::queue_rst_stream(std::uint32_t id, std::uint32_t reason) {
  (void)encode_rst_stream(pending_, id, reason);  // ids in the table are 31-bit
}

void Connection::queue_window_update(std::uint32_t id, std::uint32_t increment) {
  (void)encode_window_update(pending_, id, increment);
}

void Connection::queue_goaway(std::uint32_t last_stream_id, std::uint32_t reason) {
  (void)encode_go_away(pending_, last_stream_id & kMaxStreamId, reason, {});
}

ConnFailure Connection::count_reply() {
  if (replies_queued_ + replies_taken_ >= kMaxPendingReplies) [[unlikely]]
    return ConnFailure::protocol(ErrorCode::EnhanceYourCalm, conn_text::kTooManyControlFrames);
  ++replies_queued_;
  return {};
}

void Connection::queue_header_block(const HeaderBlock& block) {
  (void)encoder_.encode_header_block(pending_, block);  // ids in the table are 31-bit
}

}  // namespace kestrun::http2
