/*
 * Converts between HTTP/2 wire bytes and typed frames. decode_frame_head splits the 9-octet head;
 * then a per-type decoder validates the payload. It returns a FrameResult whose status is
 * ConnError with a ConnectionError, StreamError, or its default with a value. Decoded views such
 * as DATA data and GOAWAY debug data point into the caller's payload. Encoders append complete
 * frames to a string after range-checking ids and lengths. ConnectionError maps each error kind to
 * an RFC error code and a message.
 */
#include "engine/http2/frame.h"

namespace kestrun::http2 {

namespace {

// Clearing the top bit maps ids with the reserved bit set onto the same 31-bit id.
constexpr std::uint32_t kStreamIdMask = kMaxStreamId;  // the reserved top bit is ignored on receive
constexpr std::uint32_t kMax24 = 0xffffffu;

// Big-endian: the bytes 00 00 01 00 read as 256. The unsigned-char cast keeps high bytes from
// sign-extending.
inline std::uint32_t read_u32(const char* p) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

inline std::uint16_t read_u16(const char* p) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

// The inverse of read_u32: the most significant byte is written first.
inline void write_u32(char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<char>((v >> 24) & 0xff);
  p[1] = static_cast<char>((v >> 16) & 0xff);
  p[2] = static_cast<char>((v >> 8) & 0xff);
  p[3] = static_cast<char>(v & 0xff);
}

inline void append_u32(std::string& out, std::uint32_t v) {
  char b[4];
  write_u32(b, v);
  out.append(b, 4);
}

template <typename T>
FrameResult<T> load_error(FrameLoadError e) noexcept {
  FrameResult<T> r;
  r.status = FrameStatus::ConnError;
  r.error = ConnectionError::frame_load(e);
  return r;
}

template <typename T>
FrameResult<T> ok(T value) noexcept {
  FrameResult<T> r;
  r.value = value;
  return r;
}

}  // namespace

// --- frame head -----------------------------------------------------------------------------

FrameHead decode_frame_head(const char* p) noexcept {
  // Reads 9 bytes from p: a 24-bit length, a type octet, a flags octet and a 4-byte stream id. The
  // caller must supply all 9.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  FrameHead h;
  h.length = (std::uint32_t{u[0]} << 16) | (std::uint32_t{u[1]} << 8) | std::uint32_t{u[2]};
  h.type = u[3];
  h.flags = u[4];
  h.stream_id = read_u32(p + 5) & kStreamIdMask;  // the reserved bit is ignored on receive
  return h;
}

void write_frame_head(char* p, const FrameHead& head) noexcept {
  // Only the low 24 bits of the length reach the wire; encoders check the range before building
  // the head.
  p[0] = static_cast<char>((head.length >> 16) & 0xff);
  p[1] = static_cast<char>((head.length >> 8) & 0xff);
  p[2] = static_cast<char>(head.length & 0xff);
  p[3] = static_cast<char>(head.type);
  p[4] = static_cast<char>(head.flags);
  write_u32(p + 5, head.stream_id & kStreamIdMask);  // never written with the reserved bit
}

void append_frame_head(std::string& out, const FrameHead& head) {
  char b[kFrameHeadLen];
  write_frame_head(b, head);
  out.append(b, kFrameHeadLen);
}

// --- errors ---------------------------------------------------------------------------------

std::string_view frame_load_error_name(FrameLoadError kind) noexcept {
  switch (kind) {
    case FrameLoadError::BadFrameSize: return "BadFrameSize";
    case FrameLoadError::TooMuchPadding: return "TooMuchPadding";
    case FrameLoadError::InvalidSettingValue: return "InvalidSettingValue";
    case FrameLoadError::InvalidWindowUpdateValue: return "InvalidWindowUpdateValue";
    case FrameLoadError::InvalidPayloadLength: return "InvalidPayloadLength";
    case FrameLoadError::InvalidPayloadAckSettings: return "InvalidPayloadAckSettings";
    case FrameLoadError::InvalidStreamId: return "InvalidStreamId";
    case FrameLoadError::MalformedMessage: return "MalformedMessage";
    case FrameLoadError::HeaderListWayTooLarge: return "HeaderListWayTooLarge";
    case FrameLoadError::InvalidDependencyId: return "InvalidDependencyId";
    case FrameLoadError::Hpack: return "Hpack";
  }
  return "Unknown";
}

ErrorCode ConnectionError::reason() const noexcept {
  switch (kind) {
    case ConnErrorKind::FrameTooLarge: return ErrorCode::FrameSizeError;
    case ConnErrorKind::TooManyContinuations:
    // These two are peer abuse rather than malformed input, so they map to ENHANCE_YOUR_CALM.
    case ConnErrorKind::HeaderListAbuse: return ErrorCode::EnhanceYourCalm;
    case ConnErrorKind::ContinuationOverIgnorable: return ErrorCode::CompressionError;
    // FrameLoad, Hpack and the remaining framing kinds all become PROTOCOL_ERROR.
    default: return ErrorCode::ProtocolError;
  }
}

std::string_view ConnectionError::static_message() const noexcept {
  switch (kind) {
    case ConnErrorKind::BadPreface: return "bad client connection preface";
    case ConnErrorKind::FrameTooLarge: return "frame length exceeds SETTINGS_MAX_FRAME_SIZE";
    case ConnErrorKind::ExpectedContinuation: return "expected CONTINUATION frame";
    case ConnErrorKind::UnexpectedContinuation: return "received unexpected CONTINUATION frame";
    case ConnErrorKind::ContinuationStreamMismatch:
      return "CONTINUATION frame stream ID does not match previous frame stream ID";
    case ConnErrorKind::TooManyContinuations: return "too_many_continuations";
    case ConnErrorKind::ContinuationOverIgnorable:
      return "CONTINUATION frame header block size over ignorable limit";
    case ConnErrorKind::PriorityStreamZero: return "PRIORITY frame with stream ID 0";
    case ConnErrorKind::PushPromise: return "PUSH_PROMISE received but server push is disabled";
    case ConnErrorKind::HeaderListAbuse: return "decoded header list size over abuse limit";
    case ConnErrorKind::FrameLoad:
    // These two carry detail that message() builds, so there is no fixed text.
    case ConnErrorKind::Hpack: return {};
  }
  return {};
}

std::string ConnectionError::message() const {
  std::string out;
  switch (kind) {
    case ConnErrorKind::FrameLoad:
      out = "failed to load frame: ";
      out += frame_load_error_name(load);
      // Only an HPACK load failure carries a decoder name, shown in parentheses after the kind.
      if (load == FrameLoadError::Hpack) {
        out += '(';
        out += hpack_name;
        out += ')';
      }
      return out;
    case ConnErrorKind::Hpack:
      out = "HPACK decoding failed: Hpack(";
      out += hpack_name;
      out += ')';
      return out;
    default: return std::string(static_message());
  }
}

// --- per-type decoders ----------------------------------------------------------------------

FrameResult<DataFrame> decode_data(const FrameHead& head, std::string_view payload) noexcept {
  if (head.stream_id == 0) [[unlikely]]
    return load_error<DataFrame>(FrameLoadError::InvalidStreamId);
  DataFrame f;
  f.stream_id = head.stream_id;
  f.end_stream = (head.flags & flags::kEndStream) != 0;
  // Counts the whole payload, including the pad-length octet and padding, since flow control
  // charges all of it.
  f.flow_controlled_len = static_cast<std::uint32_t>(payload.size());
  if (head.flags & flags::kPadded) {
    if (payload.empty()) [[unlikely]]
      return load_error<DataFrame>(FrameLoadError::TooMuchPadding);
    const std::size_t pad = static_cast<unsigned char>(payload[0]);
    // The pad-length octet and the padding must fit in the payload. In a 10-byte payload, pad 9
    // leaves empty data, while pad 10 is refused.
    if (pad >= payload.size()) [[unlikely]]
      return load_error<DataFrame>(FrameLoadError::TooMuchPadding);
    f.data = payload.substr(1, payload.size() - 1 - pad);
    // The extra 1 is the pad-length octet itself.
    f.padding = static_cast<std::uint32_t>(pad + 1);
  } else {
    f.data = payload;
  }
  return ok(f);
}

FrameResult<HeadersPrelude> decode_headers_prelude(const FrameHead& head, std::string_view payload) noexcept {
  if (head.stream_id == 0) [[unlikely]]
    return load_error<HeadersPrelude>(FrameLoadError::InvalidStreamId);
  std::size_t pad = 0;
  // The pad length is read before the priority fields, and the padding is only checked once those
  // 5 bytes are gone.
  if (head.flags & flags::kPadded) {
    if (payload.empty()) [[unlikely]]
      return load_error<HeadersPrelude>(FrameLoadError::MalformedMessage);
    pad = static_cast<unsigned char>(payload[0]);
    payload.remove_prefix(1);
  }
  bool self_dependency = false;
  if (head.flags & flags::kPriority) {
    if (payload.size() < 5) [[unlikely]]
      return load_error<HeadersPrelude>(FrameLoadError::MalformedMessage);
    // The exclusive bit is the top bit of the dependency; the weight octet follows.
    const std::uint32_t dependency = read_u32(payload.data()) & kStreamIdMask;
    self_dependency = dependency == head.stream_id;
    payload.remove_prefix(5);
  }
  FrameResult<HeadersPrelude> r;
  // The padding must fit in what remains after the pad octet and the priority fields.
  if (pad > payload.size()) [[unlikely]] {
    // A self-dependency was already found: it is what the frame yields, without a fragment.
    if (self_dependency) {
      r.status = FrameStatus::StreamError;
      return r;
    }
    return load_error<HeadersPrelude>(FrameLoadError::TooMuchPadding);
  }
  r.value.fragment = payload.substr(0, payload.size() - pad);
  r.value.has_fragment = true;
  // A self-dependent stream still gets its fragment so the header block can be decoded.
  // StreamError marks the stream for reset.
  if (self_dependency) r.status = FrameStatus::StreamError;
  return r;
}

FrameResult<PriorityFrame> decode_priority(const FrameHead& head, std::string_view payload) noexcept {
  if (head.stream_id == 0) [[unlikely]] {
    FrameResult<PriorityFrame> r;
    r.status = FrameStatus::ConnError;
    // Unlike other stream-0 cases, this is not a load error but its own connection-error kind.
    r.error = ConnectionError::of(ConnErrorKind::PriorityStreamZero);
    return r;
  }
  if (payload.size() != 5) [[unlikely]]
    return load_error<PriorityFrame>(FrameLoadError::InvalidPayloadLength);
  const std::uint32_t dependency = read_u32(payload.data()) & kStreamIdMask;
  FrameResult<PriorityFrame> r;
  r.value.stream_id = head.stream_id;
  // The stream id is still filled in so the caller knows which stream to reset.
  if (dependency == head.stream_id) [[unlikely]]
    r.status = FrameStatus::StreamError;  // RFC 9113 section 5.3.1
  return r;
}

FrameResult<RstStreamFrame> decode_rst_stream(const FrameHead& head, std::string_view payload) noexcept {
  if (payload.size() != 4) [[unlikely]]
    return load_error<RstStreamFrame>(FrameLoadError::InvalidPayloadLength);
  // Stream 0 is the owner's to judge.
  return ok(RstStreamFrame{head.stream_id, read_u32(payload.data())});
}

FrameResult<SettingsFrame> decode_settings(const FrameHead& head, std::string_view payload) noexcept {
  if (head.stream_id != 0) [[unlikely]]
    return load_error<SettingsFrame>(FrameLoadError::InvalidStreamId);
  SettingsFrame f;
  // An ACK must be empty; its SETTINGS values, if any, are never read.
  if (head.flags & flags::kAck) {
    if (!payload.empty()) [[unlikely]]
      return load_error<SettingsFrame>(FrameLoadError::InvalidPayloadLength);
    f.ack = true;
    return ok(f);
  }
  // Each parameter is a 2-byte id and a 4-byte value: a 12-byte payload holds two parameters, and
  // 13 bytes are refused.
  if (payload.size() % 6 != 0) [[unlikely]]
    return load_error<SettingsFrame>(FrameLoadError::InvalidPayloadAckSettings);
  Settings& s = f.settings;
  for (std::size_t i = 0; i < payload.size(); i += 6) {
    const std::uint16_t id = read_u16(payload.data() + i);
    const std::uint32_t value = read_u32(payload.data() + i + 2);
    // Later values of one identifier replace earlier ones; unknown identifiers are ignored
    // (RFC 9113 section 6.5.2).
    switch (id) {
      case 1: s.header_table_size = value; break;
      case 2:
        // Only 0 and 1 are valid; the boolean records which one.
        if (value > 1) [[unlikely]]
          return load_error<SettingsFrame>(FrameLoadError::InvalidSettingValue);
        s.enable_push = value == 1;
        break;
      case 3: s.max_concurrent_streams = value; break;
      case 4:
        // Above 2^31-1 any window built from this value would overflow.
        if (value > kMaxWindowSize) [[unlikely]]
          return load_error<SettingsFrame>(FrameLoadError::InvalidSettingValue);
        s.initial_window_size = value;
        break;
      case 5:
        // Both bounds are inclusive, so the minimum and maximum frame sizes themselves are
        // accepted.
        if (value < kDefaultMaxFrameSize || value > kMaxMaxFrameSize) [[unlikely]]
          return load_error<SettingsFrame>(FrameLoadError::InvalidSettingValue);
        s.max_frame_size = value;
        break;
      case 6: s.max_header_list_size = value; break;
      case 8:  // ENABLE_CONNECT_PROTOCOL (RFC 8441 section 3)
        if (value > 1) [[unlikely]]
          return load_error<SettingsFrame>(FrameLoadError::InvalidSettingValue);
        s.enable_connect_protocol = value == 1;
        break;
      default: break;
    }
  }
  return ok(f);
}

FrameResult<PingFrame> decode_ping(const FrameHead& head, std::string_view payload) noexcept {
  if (head.stream_id != 0) [[unlikely]]
    return load_error<PingFrame>(FrameLoadError::InvalidStreamId);
  if (payload.size() != 8) [[unlikely]]
    return load_error<PingFrame>(FrameLoadError::BadFrameSize);
  PingFrame f;
  f.ack = (head.flags & flags::kAck) != 0;
  // Copied out so the ping can be echoed without keeping the payload alive.
  for (std::size_t i = 0; i < 8; ++i) f.data[i] = payload[i];
  return ok(f);
}

FrameResult<GoAwayFrame> decode_go_away(const FrameHead&, std::string_view payload) noexcept {
  // Anything after the last-stream id and the error code is debug data, which may be empty.
  if (payload.size() < 8) [[unlikely]]
    return load_error<GoAwayFrame>(FrameLoadError::BadFrameSize);
  GoAwayFrame f;
  f.last_stream_id = read_u32(payload.data()) & kStreamIdMask;
  f.error_code = read_u32(payload.data() + 4);
  // A view into the payload, valid only while the caller's buffer is.
  f.debug_data = payload.substr(8);
  return ok(f);
}

FrameResult<WindowUpdateFrame> decode_window_update(const FrameHead& head, std::string_view payload) noexcept {
  if (payload.size() != 4) [[unlikely]]
    return load_error<WindowUpdateFrame>(FrameLoadError::BadFrameSize);
  // The top bit is reserved, so an increment can be at most 2^31-1.
  const std::uint32_t increment = read_u32(payload.data()) & kStreamIdMask;
  if (increment == 0) [[unlikely]]  // a connection error on any stream
    return load_error<WindowUpdateFrame>(FrameLoadError::InvalidWindowUpdateValue);
  return ok(WindowUpdateFrame{head.stream_id, increment});
}

// --- encoders -------------------------------------------------------------------------------

EncodeError encode_data(std::string& out, std::uint32_t stream_id, std::string_view payload, bool end_stream) {
  if (stream_id > kMaxStreamId) [[unlikely]]
    return EncodeError::StreamIdTooLarge;
  // The frame length field is 24 bits wide.
  if (payload.size() > kMax24) [[unlikely]]
    return EncodeError::PayloadTooLarge;
  out.reserve(out.size() + kFrameHeadLen + payload.size());
  append_frame_head(out, FrameHead{static_cast<std::uint32_t>(payload.size()),
                                   static_cast<std::uint8_t>(FrameType::Data),
                                   end_stream ? flags::kEndStream : std::uint8_t{0}, stream_id});
  out.append(payload);
  return EncodeError::None;
}

EncodeError encode_rst_stream(std::string& out, std::uint32_t stream_id, std::uint32_t error_code) {
  if (stream_id > kMaxStreamId) [[unlikely]]
    return EncodeError::StreamIdTooLarge;
  out.reserve(out.size() + kFrameHeadLen + 4);
  append_frame_head(out, FrameHead{4, static_cast<std::uint8_t>(FrameType::RstStream), 0, stream_id});
  append_u32(out, error_code);
  return EncodeError::None;
}

void encode_settings(std::string& out, const Settings& s, bool ack) {
  if (ack) {
    encode_settings_ack(out);
    return;
  }
  const std::size_t size = settings_frame_size(s);
  out.reserve(out.size() + size);
  // settings_frame_size includes the 9-octet head, so the length field is that total minus the
  // head.
  append_frame_head(out, FrameHead{static_cast<std::uint32_t>(size - kFrameHeadLen),
                                   static_cast<std::uint8_t>(FrameType::Settings), 0, 0});
  auto param = [&out](std::uint16_t id, std::uint32_t value) {
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
    append_u32(out, value);
  };
  // Only parameters that are set are written, in identifier order; an unset optional is left out
  // of the frame.
  if (s.header_table_size) param(1, *s.header_table_size);
  if (s.enable_push) param(2, *s.enable_push ? 1u : 0u);
  if (s.max_concurrent_streams) param(3, *s.max_concurrent_streams);
  if (s.initial_window_size) param(4, *s.initial_window_size);
  if (s.max_frame_size) param(5, *s.max_frame_size);
  if (s.max_header_list_size) param(6, *s.max_header_list_size);
  if (s.enable_connect_protocol) param(8, *s.enable_connect_protocol ? 1u : 0u);
}

void encode_settings_ack(std::string& out) {
  append_frame_head(out, FrameHead{0, static_cast<std::uint8_t>(FrameType::Settings), flags::kAck, 0});
}

void encode_ping(std::string& out, const std::array<char, 8>& payload, bool ack) {
  out.reserve(out.size() + kFrameHeadLen + 8);
  append_frame_head(out, FrameHead{8, static_cast<std::uint8_t>(FrameType::Ping),
                                   ack ? flags::kAck : std::uint8_t{0}, 0});
  out.append(payload.data(), payload.size());
}

EncodeError encode_go_away(std::string& out, std::uint32_t last_stream_id, std::uint32_t error_code,
                           std::string_view debug_data) {
  if (last_stream_id > kMaxStreamId) [[unlikely]]
    return EncodeError::StreamIdTooLarge;
  if (debug_data.size() > kMaxGoAwayDebugLen) [[unlikely]]
    return EncodeError::PayloadTooLarge;
  const auto length = static_cast<std::uint32_t>(8 + debug_data.size());
  out.reserve(out.size() + kFrameHeadLen + length);
  append_frame_head(out, FrameHead{length, static_cast<std::uint8_t>(FrameType::GoAway), 0, 0});
  append_u32(out, last_stream_id);
  append_u32(out, error_code);
  out.append(debug_data);
  return EncodeError::None;
}

EncodeError encode_window_update(std::string& out, std::uint32_t stream_id, std::uint32_t increment) {
  if (stream_id > kMaxStreamId) [[unlikely]]
    return EncodeError::StreamIdTooLarge;
  out.reserve(out.size() + kFrameHeadLen + 4);
  append_frame_head(out, FrameHead{4, static_cast<std::uint8_t>(FrameType::WindowUpdate), 0, stream_id});
  append_u32(out, increment);
  return EncodeError::None;
}

EncodeError encode_header_frames(std::string& out, std::uint32_t stream_id, std::string_view block,
                                 bool end_stream, std::uint32_t max_frame_size) {
  if (stream_id > kMaxStreamId) [[unlikely]]
    return EncodeError::StreamIdTooLarge;
  // A zero size would never make progress, and a size above 24 bits cannot be encoded.
  if (max_frame_size == 0 || max_frame_size > kMax24) [[unlikely]]
    return EncodeError::PayloadTooLarge;
  // Ceiling division: a 40000-byte block with max 16384 needs 3 frames. An empty block still needs
  // one.
  const std::size_t frames = block.empty() ? 1 : (block.size() + max_frame_size - 1) / max_frame_size;
  out.reserve(out.size() + frames * kFrameHeadLen + block.size());
  std::uint8_t type = static_cast<std::uint8_t>(FrameType::Headers);
  std::uint8_t first_flags = end_stream ? flags::kEndStream : std::uint8_t{0};
  // do-while so an empty block still produces one HEADERS frame of length 0 carrying END_HEADERS.
  do {
    const std::size_t n = block.size() < max_frame_size ? block.size() : max_frame_size;
    const bool last = n == block.size();
    // END_STREAM goes only on the first frame and END_HEADERS only on the last. In the 40000-byte
    // example the frames are HEADERS 16384, CONTINUATION 16384 and CONTINUATION 7232 with
    // END_HEADERS.
    append_frame_head(out, FrameHead{static_cast<std::uint32_t>(n), type,
                                     static_cast<std::uint8_t>(first_flags | (last ? flags::kEndHeaders : 0)),
                                     stream_id});
    out.append(block.substr(0, n));
    block.remove_prefix(n);
    // Every frame after the first becomes CONTINUATION and drops END_STREAM.
    type = static_cast<std::uint8_t>(FrameType::Continuation);
    first_flags = 0;
  } while (!block.empty());
  return EncodeError::None;
}

// --- client preface -------------------------------------------------------------------------

PrefaceMatch match_preface(std::string_view data) noexcept {
  // Compares only the bytes both sides have. Data longer than the preface still counts as Matched,
  // leaving the rest for frame parsing.
  const std::size_t n = data.size() < kPreface.size() ? data.size() : kPreface.size();
  if (data.substr(0, n) != kPreface.substr(0, n)) return PrefaceMatch::Mismatch;
  // A correct but short prefix, such as the first 10 bytes, is Partial, so the caller waits for
  // more.
  return n < kPreface.size() ? PrefaceMatch::Partial : PrefaceMatch::Matched;
}

}  // namespace kestrun::http2
