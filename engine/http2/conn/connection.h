// The protocol state of one HTTP/2 connection in either role (RFC 9113): settings of both ends,
// the stream table, stream-id allocation, connection and stream flow control, the capacity
// rotation between senders, the pending-send buffer with its credit batch, the reset store and
// the reset-flood counters, GOAWAY in both directions with the two-phase graceful shutdown, and
// the recorded failure.
//
// No I/O and no lock: the owner serialises calls. Received frames come in as plain values (the
// decoder is a separate object, so that its owner may guard it with another lock); bytes to write
// accumulate in the pending-send buffer. Each operation is one complete transition and returns
// what the caller must do: handles to wake, flags, or a typed error.
//
// Per-stream handles are opaque ids that the owner maps to its own objects. Whenever a stream
// record leaves the table its id is appended to released(), which the owner drains after it has
// turned the ids of the operation's result into references.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/http/field.h"
#include "engine/http2/codec.h"
#include "engine/http2/conn/reset_store.h"
#include "engine/http2/flow_control.h"
#include "engine/http2/frame.h"
#include "engine/http2/header_block.h"
#include "engine/http2/stream_state.h"

namespace kestrun::http2 {

using HandleId = std::uint32_t;

// Bits of a result's `flags`.
namespace conn_flags {
inline constexpr std::uint32_t kWake = 1;            // the pending-send buffer grew: wake the write pump
inline constexpr std::uint32_t kSlotFreed = 2;       // a slot was released or the limit changed
inline constexpr std::uint32_t kConnDone = 4;        // the connection is finished
inline constexpr std::uint32_t kStopAccepting = 8;   // final graceful shutdown has no active stream left
inline constexpr std::uint32_t kCapacity = 16;       // another sender's turn at the connection window
}  // namespace conn_flags

// What a received HEADERS frame was.
// TooLarge: a stream opened by a request head over the request-head limits (RFC 9113 section
// 10.5.1); the server answers it 431 without running the application.
enum class HeadersKind : std::uint8_t { Ignored = 0, Opened = 1, Head = 2, Trailers = 3, TooLarge = 4 };

// Why an operation failed. The owner turns each kind into its exception.
struct ConnFailure {
  enum class Kind : std::uint8_t {
    None,
    Protocol,             // connection error: reason, text (+ number)
    Stream,               // stream error found by this end: stream_id, reason (initiator library)
    FlowControl,          // FLOW_CONTROL_ERROR on the connection
    Fault,                // a refused stream transition, raised as its fault
    UnexpectedFrameType,  // API misuse: this end may not send that frame now
    Value,                // API misuse raised as a value error: text (+ number)
  };
  Kind kind = Kind::None;
  std::uint32_t reason = 0;
  std::uint32_t stream_id = 0;
  std::string_view text;             // static
  std::optional<std::uint64_t> number;  // appended to `text` in decimal
  H2Fault fault;

  explicit operator bool() const noexcept { return kind != Kind::None; }
  std::string message() const;

  static ConnFailure protocol(ErrorCode reason, std::string_view text,
                              std::optional<std::uint64_t> number = std::nullopt) noexcept {
    ConnFailure f;
    f.kind = Kind::Protocol;
    f.reason = static_cast<std::uint32_t>(reason);
    f.text = text;
    f.number = number;
    return f;
  }
  static ConnFailure stream(std::uint32_t id, ErrorCode reason) noexcept {
    ConnFailure f;
    f.kind = Kind::Stream;
    f.stream_id = id;
    f.reason = static_cast<std::uint32_t>(reason);
    return f;
  }
  static ConnFailure flow_control() noexcept {
    ConnFailure f;
    f.kind = Kind::FlowControl;
    f.reason = code_of(ErrorCode::FlowControlError);
    return f;
  }
  static ConnFailure of_fault(const H2Fault& fault) noexcept {
    ConnFailure f;
    f.kind = Kind::Fault;
    f.fault = fault;
    return f;
  }
  static ConnFailure of_transition(const TransitionError& e) noexcept {
    if (e.kind == TransitionError::Kind::UnexpectedFrameType) {
      ConnFailure f;
      f.kind = Kind::UnexpectedFrameType;
      return f;
    }
    return of_fault(e.fault);
  }
  static ConnFailure value(std::string_view text, std::optional<std::uint64_t> number = std::nullopt) noexcept {
    ConnFailure f;
    f.kind = Kind::Value;
    f.text = text;
    f.number = number;
    return f;
  }
};

// Connection-level texts that more than one place uses.
namespace conn_text {
inline constexpr std::string_view kIdleStream = "frame on idle stream ";
inline constexpr std::string_view kInvalidNewStreamId = "invalid new stream id ";
inline constexpr std::string_view kUnexpectedData = "unexpected DATA on stream ";
inline constexpr std::string_view kRstStreamZero = "RST_STREAM on stream 0";
inline constexpr std::string_view kUnexpectedSettingsAck = "received unexpected settings ack";
inline constexpr std::string_view kGoAwayRaised = "GOAWAY may not raise last_stream_id";
inline constexpr std::string_view kTooManyResets = "too_many_resets";
inline constexpr std::string_view kTooManyStreamResets = "too many stream resets";
inline constexpr std::string_view kTooManyControlFrames = "too_many_control_frames";
inline constexpr std::string_view kIdsExhausted = "stream ID space exhausted (OverflowedStreamId)";
inline constexpr std::string_view kNeedsSpare = "recv_headers: the server role needs a spare stream handle";
inline constexpr std::string_view kMaxFrameSize = "max_frame_size must be in [16384, 16777215], got ";
inline constexpr std::string_view kWindowSizes = "window sizes must be <= 2147483647 (RFC 9113 6.9.1)";
inline constexpr std::string_view kGoAwayExchanged = "connection closed: GOAWAY exchanged";
inline constexpr std::string_view kConnectProtocolWithdrawn = "SETTINGS_ENABLE_CONNECT_PROTOCOL withdrawn";
inline constexpr std::string_view kConnectProtocolNotEnabled =
    "extended CONNECT needs the peer's SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441 section 3)";
}  // namespace conn_text

struct ConnConfig {
  Role role = Role::Client;
  std::uint32_t initial_window_size = 65535;
  std::uint32_t connection_window = 65535;
  std::uint32_t max_frame_size = kDefaultMaxFrameSize;
  std::uint32_t max_header_list_size = kDefaultMaxHeaderListSize;
  std::uint32_t max_send_buf_size = 1u << 20;
  std::optional<std::uint32_t> max_concurrent_streams;
  std::uint32_t max_pending_accept_reset_streams = 20;
  std::optional<std::uint32_t> max_local_error_reset_streams = 1024;
  std::optional<std::uint32_t> data_frame_budget;
  bool auto_date_header = true;
  std::optional<bool> enable_push;
  // Server role: regular fields a request head may carry (more: 431 on the stream); 0: no limit.
  std::uint32_t max_headers = static_cast<std::uint32_t>(http::kDefaultMaxHeaders);
  // Server role: advertise SETTINGS_ENABLE_CONNECT_PROTOCOL = 1 and accept extended CONNECT
  // requests (RFC 8441); without it a request carrying :protocol is a stream error.
  bool enable_connect_protocol = false;

  // The constructor's checks, in order: frame size, then windows (the role is checked by the
  // owner, which has its text).
  [[nodiscard]] ConnFailure validate() const noexcept;
};

// One entry of the stream table.
struct StreamRecord {
  StreamState state;
  FlowWindow send_window;
  FlowWindow recv_window;
  ContentLengthState content_length;
  HandleId handle = 0;
  std::uint32_t recv_unreleased = 0;      // DATA delivered, not yet released by the application
  std::uint32_t send_buffered = 0;        // our DATA queued or in a batch, not yet credited
  std::uint32_t data_budget_charged = 0;  // budget held by delivered, unreleased small chunks
  std::uint32_t turns = 0;                // DATA frames committed since the last credit or turn
  bool recv_reclaimed = false;            // in-flight receive capacity already given back
  bool closed_out = false;
  bool in_rotation = false;
  bool in_conn_queue = false;
  bool holds_slot = false;
  bool credit_mark = false;  // scratch for credit_written

  [[nodiscard]] bool holds_nothing() const noexcept { return recv_unreleased == 0 && data_budget_charged == 0; }
};

// What the decoder applies: a server's from the start, everything once our SETTINGS are
// acknowledged.
struct DecoderLimits {
  std::uint32_t max_frame_size;
  std::uint32_t max_header_list_size;
  HeadLimits head{};
};

// A server decodes header lists up to this many times the size it advertises: a request head over
// its limits is then still read whole and answered 431 on its stream (RFC 9113 section 10.5.1)
// rather than costing the connection. The abuse limit and the CONTINUATION allowance scale from
// the decoded size, so they stay bounded by the same factor.
inline constexpr std::uint32_t kServerDecodeFactor = 4;

// ---- inputs: received frames as plain values ----

struct RecvHeaders {
  std::uint32_t stream_id = 0;
  bool end_stream = false;
  bool informational = false;
  bool too_large = false;  // over the request-head limits (HeaderBlock::too_large)
  // Which pseudo-headers came: a request, a response and a trailer block each carry their own set
  // (RFC 9113 sections 8.1, 8.3; RFC 8441 section 4 for :protocol).
  bool has_method = false;
  bool has_protocol = false;
  bool connect = false;  // :method is CONNECT
  bool has_scheme = false;
  bool has_path = false;
  bool has_authority = false;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> content_length;
  bool content_length_invalid = false;
};

struct RecvData {
  std::uint32_t stream_id = 0;
  bool end_stream = false;
  std::uint32_t payload_len = 0;          // n: the data without padding
  std::uint32_t flow_controlled_len = 0;  // sz: data, pad-length octet and padding
};

// ---- results ----

struct HeadersOutcome {
  ConnFailure error;
  HeadersKind kind = HeadersKind::Ignored;
  std::optional<HandleId> handle;
  std::uint32_t stream_id = 0;
  bool eof = false;
  std::uint32_t flags = 0;
  bool spare_used = false;
};

struct DataOutcome {
  ConnFailure error;
  std::optional<HandleId> handle;
  bool deliver = false;  // the frame's payload is handed to the application
  bool budgeted = false;
  bool eof = false;
  std::uint32_t flags = 0;
};

struct WakeOutcome {
  ConnFailure error;
  std::vector<HandleId> handles;
};

struct PeerResetOutcome {
  ConnFailure error;
  bool some = false;  // false: nothing to do (result None)
  HandleId handle = 0;
  Stop stop;
  bool notify_body = false;
  std::uint32_t flags = 0;
};

struct SettingsOutcome {
  ConnFailure error;
  bool initial = false;
  std::vector<HandleId> wake_windows;
  std::uint32_t flags = 0;
  std::optional<DecoderLimits> apply_to_decoder;  // an acknowledgement made our limits take effect
};

struct AbortOutcome {
  ConnFailure error;
  std::vector<std::pair<HandleId, Stop>> aborted;
  std::uint32_t flags = 0;
};

struct SendOutcome {
  ConnFailure error;
  std::uint32_t sent = 0;
  bool done = false;
  std::optional<Stop> stopped;
  std::uint32_t flags = 0;
  std::optional<HandleId> handle;  // with reader_stop: the request-body readers to notify
  std::optional<Stop> reader_stop;
};

struct ResetOutcome {
  ConnFailure error;
  std::optional<HandleId> handle;
  std::optional<Stop> stop;
  std::uint32_t flags = 0;
};

struct OpenOutcome {
  ConnFailure error;
  std::optional<std::uint32_t> stream_id;  // none: failed or GOAWAY'd connection
};

class Connection {
 public:
  // The stop of a stream that is not in the table (or a local cancel).
  static constexpr Stop kNoStop{};
  // DATA frames one stream commits per turn at the connection window while others wait.
  static constexpr std::uint32_t kTurnQuota = 4;
  // Replies (SETTINGS and PING acknowledgements) queued and not yet credited as written. A peer
  // that floods SETTINGS or PING while not reading our answers fails the connection at this
  // bound, so the pending-send buffer holds at most kMaxPendingReplies * 17 octets of them.
  static constexpr std::uint32_t kMaxPendingReplies = 1000;
  // The payload of the PING that closes phase 1 of graceful shutdown; used for nothing else.
  static constexpr std::array<char, 8> kShutdownPing{'k', 's', 't', 'r', 'n', 'g', 'o', 'a'};

  using ClockFn = Instant (*)();

  explicit Connection(const ConnConfig& config);

  // ---- core (connection.cpp) ----
  void begin();
  // The limits the decoder works to (see DecoderLimits); a server applies them from the start.
  DecoderLimits decoder_limits() const noexcept;
  bool is_server() const noexcept { return config_.role == Role::Server; }
  const ConnConfig& config() const noexcept { return config_; }
  FrameEncoder& encoder() noexcept { return encoder_; }

  // Writers and the pump, counted for the driver's shutdown.
  bool writer_start() noexcept;
  bool writer_end() noexcept;
  bool release_writers() noexcept;
  void stop_pump() noexcept { pump_stopping_ = true; }

  const StreamRecord* find(std::uint32_t id) const;
  std::size_t table_size() const noexcept { return streams_.size(); }
  std::uint32_t num_streams() const noexcept { return num_streams_; }
  std::uint32_t num_open_streams() const noexcept { return num_open_streams_; }
  bool in_reset_store(std::uint32_t id) const noexcept { return reset_store_.contains(id); }

  bool graceful() const noexcept { return graceful_; }
  bool shutdown_final() const noexcept { return shutdown_final_; }
  bool goaway_replied() const noexcept { return goaway_replied_; }
  std::uint32_t last_processed_id() const noexcept { return last_processed_id_; }
  std::uint32_t max_stream_id() const noexcept { return max_stream_id_; }
  std::uint32_t next_stream_id() const noexcept { return next_stream_id_; }
  const FlowWindow& conn_send_window() const noexcept { return conn_send_; }
  const FlowWindow& conn_recv_window() const noexcept { return conn_recv_; }
  std::uint32_t peer_initial_window_size() const noexcept { return peer_initial_window_size_; }
  std::uint32_t peer_max_frame_size() const noexcept { return peer_max_frame_size_; }
  std::optional<std::uint32_t> peer_max_concurrent_streams() const noexcept { return peer_max_concurrent_streams_; }
  // The peer sent SETTINGS_ENABLE_CONNECT_PROTOCOL = 1 (RFC 8441 section 3).
  bool peer_enable_connect_protocol() const noexcept { return peer_enable_connect_protocol_; }
  std::optional<std::uint32_t> stream_limit() const noexcept { return stream_limit_; }
  std::uint32_t local_error_resets() const noexcept { return local_error_resets_; }
  const DataFrameBudget& budget() const noexcept { return budget_; }
  std::uint32_t local_recv_initial_window() const noexcept { return local_recv_initial_; }
  int settings_progress() const noexcept { return settings_progress_; }

  void set_next_stream_id(std::uint32_t id) noexcept { next_stream_id_ = id; }
  void set_max_stream_id(std::uint32_t id) noexcept { max_stream_id_ = id; }
  void set_last_processed_id(std::uint32_t id) noexcept { last_processed_id_ = id; }
  // Tests drive the reset store's grace period with their own clock.
  void set_clock(ClockFn clock) noexcept { clock_ = clock; }

  // ---- receive path (receive.cpp) ----
  HeadersOutcome recv_headers(const RecvHeaders& frame, std::optional<HandleId> spare);
  DataOutcome recv_data(const RecvData& frame);
  WakeOutcome recv_window_update(std::uint32_t stream_id, std::uint32_t increment);
  PeerResetOutcome recv_reset(std::uint32_t stream_id, std::uint32_t error_code);
  SettingsOutcome recv_settings(const SettingsFrame& frame);
  ConnFailure recv_ping(const PingFrame& frame, std::uint32_t& flags);
  AbortOutcome recv_go_away(std::uint32_t last_stream_id, std::uint32_t error_code);
  std::uint32_t maybe_goaway_reply();

  // ---- send path (send.cpp) ----
  bool try_claim_slot() noexcept;
  bool can_open() const noexcept;
  void release_slot_count() noexcept;
  void apply_stream_limit(std::optional<std::uint32_t> limit) noexcept { stream_limit_ = limit; }
  // `block` is built by the caller (its stream id is set here); `handle` becomes the record's.
  OpenOutcome open_stream(HeaderBlock& block, bool is_head, HandleId handle);
  SendOutcome send_response_head(std::uint32_t id, const HeaderBlock& block);
  SendOutcome send_data(std::uint32_t id, std::string_view data, std::uint32_t offset, bool end_stream);
  SendOutcome send_trailers(std::uint32_t id, const HeaderBlock& block);
  // Moves the pending-send buffer out (the spare takes its place) and the credit batch onto the
  // written batch; `stopping` reads the pump-stopping flag.
  std::string take_pending(bool& stopping);
  // A batch's buffer coming back: cleared, it becomes the spare when there is none.
  void give_back(std::string&& buffer) noexcept;
  // Taken bytes that could not be handed out go back in front of what was queued since.
  void put_back(std::string&& taken);
  bool has_spare() const noexcept { return spare_.has_value(); }
  std::vector<HandleId> credit_written();
  bool has_pending() const noexcept { return !pending_.empty(); }
  std::string_view pending() const noexcept { return pending_; }
  std::optional<HandleId> next_capacity_wake();

  // ---- shutdown and failure (shutdown.cpp) ----
  ResetOutcome reset_stream(std::uint32_t id, std::uint32_t reason, Initiator initiator);
  ResetOutcome reset_on_error(std::uint32_t id, std::uint32_t reason);
  ResetOutcome aclose_body(std::uint32_t id);
  std::uint32_t release_capacity(std::uint32_t id, std::uint32_t n);
  void release_data_frame(std::uint32_t id, std::uint32_t payload_len);
  void accepted(std::uint32_t id);
  std::uint32_t send_goaway(std::uint32_t reason);
  std::uint32_t begin_graceful_shutdown();
  // Records the failure when none is (true when this call recorded it: the owner then keeps the
  // exception, or the text is kept here) and aborts every stream.
  bool fail(bool with_exception, std::string_view message, std::vector<std::pair<HandleId, Stop>>& aborted);
  bool is_failed() const noexcept { return failed_; }
  // The recorded text, when the failure is not an exception the owner keeps.
  const std::string& failure_text() const noexcept { return failure_text_; }
  bool failure_is_text() const noexcept { return failure_is_text_; }
  bool is_closed() const noexcept { return failed_ || peer_goaway_.has_value(); }
  struct PeerGoAway {
    std::uint32_t last_stream_id;
    std::uint32_t error_code;
  };
  const std::optional<PeerGoAway>& peer_goaway() const noexcept { return peer_goaway_; }

  // Forgets every stream (their handles go to released()) without any protocol effect: the
  // owner's object is being torn down.
  void clear_streams();

  // Handles of records that left the table since the last drain.
  std::vector<HandleId>& released() noexcept { return released_; }
  // Every handle still held, for the owner's garbage-collection traversal.
  template <typename Fn>
  void for_each_handle(Fn&& fn) const {
    for (const auto& [id, rec] : streams_) fn(rec.handle);
  }

 private:
  using Table = std::unordered_map<std::uint32_t, StreamRecord>;

  // How a frame for an id with no table entry is judged (RFC 9113 section 5.1).
  enum class Unknown : std::uint8_t { Ignore, Forgotten, Idle };

  StreamRecord* lookup(std::uint32_t id);
  Instant now() const { return clock_(); }
  Unknown judge_unknown(std::uint32_t id, bool with_forgotten_check = true);
  ConnFailure idle_error(std::uint32_t id) const noexcept {
    return ConnFailure::protocol(ErrorCode::ProtocolError, conn_text::kIdleStream, id);
  }

  StreamRecord make_record(HandleId handle, ContentLengthState content_length) const;
  // Inserts a new active stream.
  StreamRecord& insert(std::uint32_t id, StreamRecord&& rec);
  // Removes the record, its handle going to released().
  void erase(Table::iterator it);
  void erase(std::uint32_t id);

  // Closing out a stream (after any transition that may close it); returns its flags.
  std::uint32_t close_out(std::uint32_t id);
  // Gives a closed stream's unreleased data and budget charges back; may remove it.
  std::uint32_t release_closed_capacity(std::uint32_t id);
  // Adds `n` to the connection receive window and queues WINDOW_UPDATE(0) past the threshold.
  std::uint32_t release_to_connection(std::uint32_t n);
  // The increment a receive window sends once released capacity crosses the threshold: the
  // window is raised by it. Capped at the largest increment a WINDOW_UPDATE carries.
  static std::optional<std::uint32_t> take_unclaimed(FlowWindow& window) noexcept;
  std::uint32_t goaway_reply_check();
  // The content-length rule for a head block.
  ConnFailure apply_content_length(std::uint32_t id, StreamRecord& rec, const RecvHeaders& frame);
  // A request head carrying :protocol may open a stream (RFC 8441).
  bool extended_connect_allowed(const RecvHeaders& frame) const noexcept;
  // Receive half closed by END_STREAM (DATA or trailers).
  ConnFailure recv_close(StreamRecord& rec);
  // The reset rule; `queued` tells whether anything was appended.
  ResetOutcome reset_rule(std::uint32_t id, std::uint32_t reason, Initiator initiator);
  // After our END_STREAM was queued.
  void end_of_send(std::uint32_t id, SendOutcome& out);
  // The connection receive window takes a frame for a stream that is gone or closed.
  ConnFailure consume_orphan_data(std::uint32_t sz, std::uint32_t& flags);

  // Pending-send buffer writers.
  void queue_rst_stream(std::uint32_t id, std::uint32_t reason);
  void queue_window_update(std::uint32_t id, std::uint32_t increment);
  void queue_goaway(std::uint32_t last_stream_id, std::uint32_t reason);
  ConnFailure count_reply();
  void queue_header_block(const HeaderBlock& block);

  // Capacity rotation.
  bool is_live_sender(std::uint32_t id);
  void prune_rotation_front();
  bool capacity_waiting();
  std::uint32_t leave_rotation(StreamRecord& rec, std::uint32_t id);
  std::uint32_t leave_conn_queue(StreamRecord& rec, std::uint32_t id);
  void join_conn_queue(StreamRecord& rec, std::uint32_t id);

  ConnConfig config_;
  FrameEncoder encoder_;
  ClockFn clock_ = &MonotonicClock::now;

  int settings_progress_ = 0;
  bool peer_settings_seen_ = false;
  std::uint32_t peer_initial_window_size_ = 65535;
  std::uint32_t peer_max_frame_size_ = kDefaultMaxFrameSize;
  std::optional<std::uint32_t> peer_max_concurrent_streams_;
  bool peer_enable_connect_protocol_ = false;
  std::uint32_t peer_header_table_size_ = kDefaultHeaderTableSize;
  std::uint32_t local_recv_initial_;
  FlowWindow conn_send_{65535, 65535};
  FlowWindow conn_recv_{65535, 65535};
  DataFrameBudget budget_;

  std::uint32_t next_stream_id_ = 1;
  std::uint32_t last_remote_stream_id_ = 0;
  std::uint32_t last_processed_id_ = 0;
  std::uint32_t max_stream_id_ = kMaxStreamId;
  std::optional<std::uint32_t> local_max_concurrent_streams_;
  std::optional<std::uint32_t> stream_limit_;
  std::uint32_t num_open_streams_ = 0;
  std::uint32_t num_streams_ = 0;
  Table streams_;

  ResetStore reset_store_;
  std::unordered_set<std::uint32_t> pending_accept_;
  std::unordered_set<std::uint32_t> pending_accept_resets_;
  std::uint32_t local_error_resets_ = 0;

  bool failed_ = false;
  bool failure_is_text_ = false;
  std::string failure_text_;
  std::optional<PeerGoAway> peer_goaway_;
  bool goaway_replied_ = false;
  bool graceful_ = false;
  bool shutdown_final_ = false;
  bool pump_stopping_ = false;
  bool writers_draining_ = false;
  std::uint32_t live_writers_ = 0;

  std::string pending_;
  std::optional<std::string> spare_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> credit_batch_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> written_batch_;
  // Vectors rather than deques: an idle connection then holds no queue storage at all.
  std::vector<std::uint32_t> rotation_;
  std::vector<std::uint32_t> conn_queue_;
  std::uint32_t replies_queued_ = 0;  // since the last take_pending
  std::uint32_t replies_taken_ = 0;   // taken, not yet credited

  std::vector<HandleId> released_;
};

}  // namespace kestrun::http2
