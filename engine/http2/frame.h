// HTTP/2 frames (RFC 9113 section 4 and 6): the 9-octet frame head, per-type payload decoding with
// the checks a frame decoder can make on its own, frame encoders, and client-preface matching.
//
// Decoders take a frame head and a view of its payload and fill one event; the views an event
// holds point into that payload. Encoders append complete frames to a caller-owned buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http2/protocol.h"

namespace kestrun::http2 {

// --- constants ------------------------------------------------------------------------------

inline constexpr std::size_t kFrameHeadLen = 9;
// A GOAWAY payload is 8 octets plus debug data, and the length field holds 24 bits.
inline constexpr std::size_t kMaxGoAwayDebugLen = kMaxMaxFrameSize - 8;

enum class FrameType : std::uint8_t {
  Data = 0,
  Headers = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  PushPromise = 5,
  Ping = 6,
  GoAway = 7,
  WindowUpdate = 8,
  Continuation = 9,
};
inline constexpr std::uint8_t kFirstUnknownFrameType = 10;  // types from 10 up are skipped

namespace flags {
inline constexpr std::uint8_t kEndStream = 0x1;   // DATA, HEADERS
inline constexpr std::uint8_t kAck = 0x1;         // SETTINGS, PING
inline constexpr std::uint8_t kEndHeaders = 0x4;  // HEADERS, CONTINUATION
inline constexpr std::uint8_t kPadded = 0x8;      // DATA, HEADERS
inline constexpr std::uint8_t kPriority = 0x20;   // HEADERS
}  // namespace flags

// --- frame head -----------------------------------------------------------------------------

struct FrameHead {
  std::uint32_t length = 0;  // 24-bit payload length
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;  // reserved bit already masked off
};

// Reads the 9 octets at `p` (the caller guarantees they are there).
FrameHead decode_frame_head(const char* p) noexcept;
// Writes 9 octets at `p`. length must fit in 24 bits and stream_id in 31 bits.
void write_frame_head(char* p, const FrameHead& head) noexcept;
// Appends a frame head to `out`.
void append_frame_head(std::string& out, const FrameHead& head);

// --- errors ---------------------------------------------------------------------------------

// Why a frame failed its own validation; the names appear in messages
// ("failed to load frame: " + name).
enum class FrameLoadError : std::uint8_t {
  BadFrameSize,
  TooMuchPadding,
  InvalidSettingValue,
  InvalidWindowUpdateValue,
  InvalidPayloadLength,
  InvalidPayloadAckSettings,
  InvalidStreamId,
  MalformedMessage,
  HeaderListWayTooLarge,
  InvalidDependencyId,
  Hpack,
};
std::string_view frame_load_error_name(FrameLoadError kind) noexcept;

// A connection error found while decoding (RFC 9113 section 5.4.1): the owner raises it as
// H2ProtocolError(reason(), message()) and is expected to send GOAWAY.
enum class ConnErrorKind : std::uint8_t {
  BadPreface,                  // 1 "bad client connection preface"
  FrameTooLarge,               // 6 "frame length exceeds SETTINGS_MAX_FRAME_SIZE"
  ExpectedContinuation,        // 1 "expected CONTINUATION frame"
  UnexpectedContinuation,      // 1 "received unexpected CONTINUATION frame"
  ContinuationStreamMismatch,  // 1 "CONTINUATION frame stream ID does not match ..."
  TooManyContinuations,        // 11 "too_many_continuations"
  ContinuationOverIgnorable,   // 9 "CONTINUATION frame header block size over ignorable limit"
  PriorityStreamZero,          // 1 "PRIORITY frame with stream ID 0"
  PushPromise,                 // 1 "PUSH_PROMISE received but server push is disabled"
  FrameLoad,                   // 1 "failed to load frame: " + frame_load_error_name(load)
  HeaderListAbuse,             // 11 "decoded header list size over abuse limit"
  Hpack,                       // 1 "HPACK decoding failed: Hpack(" + hpack_name + ")"
};

struct ConnectionError {
  ConnErrorKind kind = ConnErrorKind::FrameLoad;
  FrameLoadError load = FrameLoadError::MalformedMessage;  // meaningful for FrameLoad
  std::string_view hpack_name;  // static text naming the HPACK error, for Hpack (and FrameLoad/Hpack)

  ErrorCode reason() const noexcept;
  // The fixed text for kinds without data, empty for FrameLoad and Hpack.
  std::string_view static_message() const noexcept;
  std::string message() const;

  static ConnectionError of(ConnErrorKind k) noexcept { return ConnectionError{k, {}, {}}; }
  static ConnectionError frame_load(FrameLoadError e) noexcept {
    return ConnectionError{ConnErrorKind::FrameLoad, e, {}};
  }
  static ConnectionError hpack(std::string_view name) noexcept {
    return ConnectionError{ConnErrorKind::Hpack, FrameLoadError::Hpack, name};
  }
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// --- decoded frames -------------------------------------------------------------------------

struct DataFrame {
  std::uint32_t stream_id = 0;
  bool end_stream = false;
  std::string_view data;                  // payload without padding (a view into the payload)
  std::uint32_t flow_controlled_len = 0;  // whole payload: data + pad-length octet + padding
  std::uint32_t padding = 0;              // flow_controlled_len - data.size()
};

struct PriorityFrame {
  std::uint32_t stream_id = 0;
};

struct RstStreamFrame {
  std::uint32_t stream_id = 0;
  std::uint32_t error_code = 0;
};

// SETTINGS parameters (RFC 9113 section 6.5.2). Used both for a received frame and for the
// parameters to encode.
struct Settings {
  std::optional<std::uint32_t> header_table_size;       // 1
  std::optional<bool> enable_push;                      // 2
  std::optional<std::uint32_t> max_concurrent_streams;  // 3
  std::optional<std::uint32_t> initial_window_size;     // 4
  std::optional<std::uint32_t> max_frame_size;          // 5
  std::optional<std::uint32_t> max_header_list_size;    // 6
  std::optional<bool> enable_connect_protocol;          // 8 (RFC 8441 section 3)
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingsFrame {
  bool ack = false;
  Settings settings;  // all absent for an ACK
};

struct PingFrame {
  bool ack = false;
  std::array<char, 8> data{};
};

struct GoAwayFrame {
  std::uint32_t last_stream_id = 0;
  std::uint32_t error_code = 0;
  std::string_view debug_data;  // a view into the payload
};

struct WindowUpdateFrame {
  std::uint32_t stream_id = 0;
  std::uint32_t increment = 0;
};

// A stream-level protocol error found while decoding (RFC 9113 section 5.4.2): delivered as an
// event, not raised, so that the frames decoded before it in the same batch survive.
struct StreamErrorFrame {
  std::uint32_t stream_id = 0;
  std::uint32_t error_code = code_of(ErrorCode::ProtocolError);
};

// Result of a per-type decoder.
enum class FrameStatus : std::uint8_t {
  Ok,           // the out value is filled
  StreamError,  // the frame yields StreamErrorFrame{head.stream_id, PROTOCOL_ERROR}
  ConnError,    // the error value is filled
};

template <typename T>
struct [[nodiscard]] FrameResult {
  FrameStatus status = FrameStatus::Ok;
  T value{};
  ConnectionError error{};
};

// Each decoder checks the frame as RFC 9113 section 6 lets a frame decoder do on its own.
// `payload` must be exactly head.length octets.
FrameResult<DataFrame> decode_data(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<PriorityFrame> decode_priority(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<RstStreamFrame> decode_rst_stream(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<SettingsFrame> decode_settings(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<PingFrame> decode_ping(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<GoAwayFrame> decode_go_away(const FrameHead& head, std::string_view payload) noexcept;
FrameResult<WindowUpdateFrame> decode_window_update(const FrameHead& head,
                                                    std::string_view payload) noexcept;

// HEADERS framing (padding, priority fields): yields the header block fragment. A dependency on
// the frame's own stream gives StreamError (RFC 9113 section 5.3.1); the fragment is still
// returned so the caller can keep its HPACK table in step.
struct HeadersPrelude {
  std::string_view fragment;
  bool has_fragment = false;  // false only when a StreamError frame's padding is invalid
};
FrameResult<HeadersPrelude> decode_headers_prelude(const FrameHead& head, std::string_view payload) noexcept;

// --- encoders -------------------------------------------------------------------------------

// Encoders reject values the wire cannot carry before writing anything.
enum class EncodeError : std::uint8_t {
  None,
  StreamIdTooLarge,  // a stream id (or last stream id) of 2^31 or more
  PayloadTooLarge,   // more than the 24-bit length field (or the caller's frame-size limit) holds
};

[[nodiscard]] EncodeError encode_data(std::string& out, std::uint32_t stream_id, std::string_view payload,
                                      bool end_stream);
[[nodiscard]] EncodeError encode_rst_stream(std::string& out, std::uint32_t stream_id,
                                            std::uint32_t error_code);
// Parameters in identifier order 1 to 6; an ACK carries none (`settings` is ignored).
void encode_settings(std::string& out, const Settings& settings, bool ack);
void encode_settings_ack(std::string& out);
void encode_ping(std::string& out, const std::array<char, 8>& payload, bool ack);
// The debug data may hold up to kMaxGoAwayDebugLen octets; the peer's frame-size limit is the
// caller's concern.
[[nodiscard]] EncodeError encode_go_away(std::string& out, std::uint32_t last_stream_id,
                                         std::uint32_t error_code, std::string_view debug_data);
// The increment is written as given (bit 31 included); only the stream id is checked.
[[nodiscard]] EncodeError encode_window_update(std::string& out, std::uint32_t stream_id,
                                               std::uint32_t increment);

// Exact sizes of encoded frames, for callers that allocate the output up front.
constexpr std::size_t settings_frame_size(const Settings& s) noexcept {
  std::size_t n = 0;
  n += s.header_table_size.has_value();
  n += s.enable_push.has_value();
  n += s.max_concurrent_streams.has_value();
  n += s.initial_window_size.has_value();
  n += s.max_frame_size.has_value();
  n += s.max_header_list_size.has_value();
  n += s.enable_connect_protocol.has_value();
  return kFrameHeadLen + 6 * n;
}

// Splits an encoded header block into a HEADERS frame and as many CONTINUATION frames as needed,
// each payload at most `max_frame_size` octets (RFC 9113 section 4.3). END_STREAM goes on the
// HEADERS frame only; END_HEADERS on the last frame.
[[nodiscard]] EncodeError encode_header_frames(std::string& out, std::uint32_t stream_id, std::string_view block,
                                               bool end_stream, std::uint32_t max_frame_size);

// --- client preface -------------------------------------------------------------------------

enum class PrefaceMatch : std::uint8_t {
  Partial,   // the bytes so far agree with the preface but are fewer than 24
  Matched,   // the first 24 bytes are the preface
  Mismatch,  // the bytes diverge from the preface
};

// Stateless: compares the first min(size, 24) octets with the preface.
PrefaceMatch match_preface(std::string_view data) noexcept;

}  // namespace kestrun::http2
