// One WebSocket connection's protocol state, sans-I/O (RFC 6455 sections 5 to 7, RFC 7692): received
// octets in, messages and control events out through an EventSink; whole messages and control
// frames framed for sending; the automatic replies (pongs, the closing handshake, the Close frame
// that fails the connection) queued for the caller to write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ws/buffer.h"
#include "engine/ws/close.h"
#include "engine/ws/deflate.h"
#include "engine/ws/frame.h"
#include "engine/ws/utf8_stream.h"

namespace kestrun::ws {

enum class Role : std::uint8_t { kClient, kServer };

// What a receive() reports, in wire order. The sink is called with the codec's views, valid during
// the call only. Implementations must not throw, except std::bad_alloc.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Storage for a masked message of `size` octets sent as one frame, so the codec unmasks it
  // straight into the result; nullptr to be handed a view of the codec's own buffer. message()
  // then reports a view of this storage (for text, whatever its octets turned out to be; the sink
  // decides how to make the text from them). When the frame's payload spans several receive()
  // calls the codec fills the storage across them: it must stay valid until message(), close() or
  // fail() reports the end of the message or of the connection.
  virtual char* message_storage(Opcode opcode, std::size_t size) = 0;
  // A whole text (valid UTF-8; `ascii` when every octet is below 0x80) or binary message.
  virtual void message(Opcode opcode, std::string_view payload, bool ascii) = 0;
  virtual void ping(std::string_view payload) = 0;
  virtual void pong(std::string_view payload) = 0;
  // The peer's Close frame: code 1005 when it had no body. The last event.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // This side fails the connection (section 7.1.7): the last event; a Close frame with `code` is
  // queued unless one was sent already.
  virtual void fail(std::uint16_t code, std::string_view reason) = 0;
};

enum class CloseState : std::uint8_t { kOpen, kClosing, kClosed };

enum class SendStatus : std::uint8_t {
  kOk,
  kNothing,          // a second close: nothing more to send
  kClosed,           // a Close frame was already sent (section 5.5.1: no frames after it)
  kControlTooLong,   // a ping or pong payload above 125 octets
  kBadCloseCode,     // not a code that may be sent
  kReasonTooLong,    // above 123 octets
  kReasonWithoutCode,  // 1005 (no code) with a reason: the reason needs a code before it
};

// A frame ready to be written: its head here, its payload a view (of the caller's data or of the
// codec's scratch buffer, valid until the next framing call), masked on the way out by write().
struct OutgoingFrame {
  std::array<char, kMaxHeadSize> head{};
  std::size_t head_size = 0;
  std::string_view payload;
  std::optional<MaskKey> mask;
  std::size_t size() const noexcept { return head_size + payload.size(); }
};

// Masking keys for the client role (section 5.3: unpredictable, from a strong entropy source),
// taken from a pool the operating system refills 64 keys at a time.
class MaskKeys {
 public:
  MaskKey next();
  // Tests: every later key is `key`.
  void fix(MaskKey key) noexcept { fixed_ = key; }

 private:
  std::unique_ptr<std::array<std::uint8_t, 256>> pool_;
  std::size_t used_ = 256;
  std::optional<MaskKey> fixed_;
};

class Connection {
 public:
  // `deflate`: permessage-deflate as negotiated; the role picks which side's parameters apply to
  // compressing and which to inflating.
  Connection(Role role, std::uint64_t max_message_size, std::optional<DeflateParams> deflate = std::nullopt);

  // Parses every complete frame in `data`, keeping a partial one. Input after the peer's Close or
  // after a failure is ignored.
  void receive(std::string_view data, EventSink& sink);

  // The automatic frames queued so far (pongs, the Close reply, the failing Close).
  std::string_view pending_output() const noexcept { return outbox_; }
  void clear_output() noexcept;

  // Frames one whole message (compressed when negotiated and worth it), a control frame or the
  // Close frame; write() then puts it, masked in the client role, at `out` (frame.size() octets).
  [[nodiscard]] SendStatus frame_message(Opcode opcode, std::string_view payload, OutgoingFrame& frame);
  [[nodiscard]] SendStatus frame_control(Opcode opcode, std::string_view payload, OutgoingFrame& frame);
  // code 1005: a Close frame without a body.
  [[nodiscard]] SendStatus frame_close(std::uint16_t code, std::string_view reason, OutgoingFrame& frame);
  static void write(const OutgoingFrame& frame, char* out) noexcept;
  // After write(): lets a large compressed message's buffer go.
  void release_send_buffer() noexcept;

  Role role() const noexcept { return role_; }
  bool client() const noexcept { return role_ == Role::kClient; }
  CloseState close_state() const noexcept;
  // True once input is ignored (after the peer's Close or a failure).
  bool stopped() const noexcept { return phase_ == Phase::kStopped; }
  std::uint64_t max_message_size() const noexcept { return max_message_size_; }
  const std::optional<std::uint16_t>& peer_close_code() const noexcept { return peer_code_; }
  const std::string& peer_close_reason() const noexcept { return peer_reason_; }
  const std::optional<DeflateParams>& deflate() const noexcept { return deflate_; }
  MaskKeys& mask_keys() noexcept { return keys_; }

  // Messages smaller than this go uncompressed: deflate's block overhead outweighs what it saves.
  static constexpr std::size_t kMinCompressSize = 32;
  // The reassembly buffer keeps at most this much memory between messages.
  static constexpr std::size_t kKeepBuffer = 64 * 1024;

 private:
  enum class Phase : std::uint8_t { kHead, kPayload, kStopped };

  bool begin_frame(EventSink& sink);
  bool deliver_whole(std::string_view payload, EventSink& sink);
  bool payload_piece(const char* p, std::size_t n, EventSink& sink);
  bool end_frame(EventSink& sink);
  bool end_message(EventSink& sink);
  bool control_frame(EventSink& sink);
  bool inflated(std::size_t from, InflateStatus status, EventSink& sink);
  bool fail(std::uint16_t code, std::string_view reason, EventSink& sink);
  void queue(Opcode opcode, std::string_view payload);
  void queue_close(std::uint16_t code, std::string_view reason);
  void reset_message() noexcept;
  void finish_frame(std::string_view payload, Opcode opcode, std::uint8_t rsv, OutgoingFrame& frame);

  Role role_;
  Phase phase_ = Phase::kHead;
  bool close_sent_ = false;
  bool close_received_ = false;
  std::uint64_t max_message_size_;

  // The frame being received.
  std::array<char, kMaxHeadSize> head_buf_{};
  std::uint8_t head_have_ = 0;
  FrameHead frame_;
  std::uint64_t frame_left_ = 0;
  std::size_t mask_phase_ = 0;
  std::array<char, kMaxControlPayload> control_{};
  std::size_t control_size_ = 0;

  // The message being received: its opcode (0 when none), whether it is compressed, the octets it
  // took on the wire so far, its text check, and its payload (inflated when compressed).
  std::uint8_t message_opcode_ = 0;
  bool message_compressed_ = false;
  char* direct_ = nullptr;  // the sink's storage a one-frame message is unmasked into, else null
  std::uint64_t message_wire_size_ = 0;
  Utf8Stream utf8_;
  Buffer message_;
  Buffer scratch_;  // unmasked compressed input

  Buffer compressed_;  // the compressed message being sent
  std::array<char, kMaxControlPayload> close_body_{};  // the Close frame being sent

  std::string outbox_;
  std::optional<std::uint16_t> peer_code_;
  std::string peer_reason_;

  std::optional<DeflateParams> deflate_;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<Decompressor> decompressor_;
  MaskKeys keys_;
};

}  // namespace kestrun::ws
