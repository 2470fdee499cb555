#include "engine/ws/connection.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

namespace kestrun::ws {

// ---- masking keys ----

MaskKey MaskKeys::next() {
  if (fixed_) return *fixed_;
  if (!pool_ || used_ + 4 > pool_->size()) {
    if (!pool_) pool_ = std::make_unique<std::array<std::uint8_t, 256>>();
    // getentropy() serves at most 256 octets a call, from the kernel's CSPRNG.
    if (getentropy(pool_->data(), pool_->size()) != 0) {
      std::random_device device;  // a kernel without getrandom(2): the library's own entropy source
      for (std::size_t i = 0; i < pool_->size(); i += 4) {
        const auto v = static_cast<std::uint32_t>(device());
        std::memcpy(pool_->data() + i, &v, 4);
      }
    }
    used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool_->data() + used_, 4);
  used_ += 4;
  return key;
}

// ---- construction and state ----

Connection::Connection(Role role, std::uint64_t max_message_size, std::optional<DeflateParams> deflate)
    : role_(role), max_message_size_(max_message_size), deflate_(deflate) {
  if (deflate_) {
    // Each side compresses with its own parameters and inflates what the other side compressed.
    const bool client = role_ == Role::kClient;
    compressor_ = std::make_unique<Compressor>(
        client ? deflate_->client_max_window_bits : deflate_->server_max_window_bits,
        client ? deflate_->client_no_context_takeover : deflate_->server_no_context_takeover);
    decompressor_ = std::make_unique<Decompressor>(client ? deflate_->server_no_context_takeover
                                                          : deflate_->client_no_context_takeover);
  }
}

CloseState Connection::close_state() const noexcept {
  if (close_sent_ && close_received_) return CloseState::kClosed;
  if (close_sent_ || close_received_) return CloseState::kClosing;
  return CloseState::kOpen;
}

void Connection::clear_output() noexcept {
  outbox_.clear();
  if (outbox_.capacity() > 4096) outbox_.shrink_to_fit();
}

// ---- receiving ----

void Connection::receive(std::string_view data, EventSink& sink) {
  std::size_t pos = 0;
  while (phase_ != Phase::kStopped && pos < data.size()) {
    if (phase_ == Phase::kPayload) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, data.size() - pos));
      if (!payload_piece(data.data() + pos, n, sink)) return;
      pos += n;
      frame_left_ -= n;
      if (frame_left_ == 0 && !end_frame(sink)) return;
      continue;
    }
    HeadParse hp;
    if (head_have_ == 0) {
      hp = parse_frame_head(data.substr(pos));
      if (hp.status == HeadStatus::kNeedMore) {
        // A head cut by the read: keep its first octets (fewer than kMaxHeadSize) for the next call.
        head_have_ = static_cast<std::uint8_t>(data.size() - pos);
        std::memcpy(head_buf_.data(), data.data() + pos, head_have_);
        return;
      }
      if (hp.status == HeadStatus::kDone) pos += hp.head.size;
    } else {
      const std::size_t take = std::min(kMaxHeadSize - head_have_, data.size() - pos);
      std::memcpy(head_buf_.data() + head_have_, data.data() + pos, take);
      hp = parse_frame_head({head_buf_.data(), head_have_ + take});
      if (hp.status == HeadStatus::kNeedMore) {
        head_have_ = static_cast<std::uint8_t>(head_have_ + take);
        return;
      }
      if (hp.status == HeadStatus::kDone) pos += hp.head.size - head_have_;
      head_have_ = 0;
    }
    if (hp.status == HeadStatus::kError) {
      fail(close_code::kProtocolError, "frame length with its most significant bit set", sink);
      return;
    }
    frame_ = hp.head;
    if (!begin_frame(sink)) return;
    // A single-frame message that is all in this read is delivered without the reassembly buffer.
    if (frame_.fin && frame_.opcode != 0 && !is_control(frame_.opcode) && !message_compressed_ &&
        frame_.length <= data.size() - pos) {
      const auto n = static_cast<std::size_t>(frame_.length);
      if (!deliver_whole(data.substr(pos, n), sink)) return;
      pos += n;
      continue;
    }
    phase_ = Phase::kPayload;
    frame_left_ = frame_.length;
    mask_phase_ = 0;
    control_size_ = 0;
    // A one-frame message whose payload spans reads is unmasked piece by piece into its result.
    if (frame_.fin && frame_.masked && frame_.opcode != 0 && !is_control(frame_.opcode) && !message_compressed_ &&
        frame_.length != 0)
      direct_ = sink.message_storage(static_cast<Opcode>(frame_.opcode), static_cast<std::size_t>(frame_.length));
    if (frame_left_ == 0 && !end_frame(sink)) return;
  }
}

// Checks a frame head against the connection's rules before any of its payload is taken.
bool Connection::begin_frame(EventSink& sink) {
  const std::uint8_t op = frame_.opcode;
  if (!is_known_opcode(op)) return fail(close_code::kProtocolError, "reserved opcode", sink);  // section 5.2
  // Section 5.2: a reserved bit without an extension that defines it fails the connection.
  if (frame_.rsv & (kRsv2 | kRsv3)) return fail(close_code::kProtocolError, "reserved bits set", sink);
  if (frame_.rsv & kRsv1) {
    if (!deflate_) return fail(close_code::kProtocolError, "reserved bit 1 set without an extension", sink);
    // RFC 7692 section 6.1: only the first frame of a data message carries the "compressed" bit.
    if (op == 0 || is_control(op))
      return fail(close_code::kProtocolError, "compressed bit on a control or continuation frame", sink);
  }
  // Section 5.1: a client masks every frame, a server none.
  if (role_ == Role::kServer && !frame_.masked)
    return fail(close_code::kProtocolError, "unmasked frame from a client", sink);
  if (role_ == Role::kClient && frame_.masked)
    return fail(close_code::kProtocolError, "masked frame from a server", sink);
  if (is_control(op)) {
    // Section 5.5: control frames are never fragmented and carry at most 125 octets.
    if (!frame_.fin) return fail(close_code::kProtocolError, "fragmented control frame", sink);
    if (frame_.length > kMaxControlPayload) return fail(close_code::kProtocolError, "control frame too long", sink);
    return true;
  }
  // Section 5.4: a message is one text or binary frame followed by continuation frames.
  if (op == 0) {
    if (message_opcode_ == 0) return fail(close_code::kProtocolError, "continuation frame without a message", sink);
  } else {
    if (message_opcode_ != 0)
      return fail(close_code::kProtocolError, "new message before the previous one ended", sink);
    message_opcode_ = op;
    message_compressed_ = (frame_.rsv & kRsv1) != 0;
    message_.clear(kKeepBuffer);
  }
  // Section 10.4: the limit applies to the octets on the wire before any is buffered (and to the
  // inflated message as it grows, for a compressed one).
  if (frame_.length > max_message_size_ - message_wire_size_)
    return fail(close_code::kTooBig, "message too big", sink);
  message_wire_size_ += frame_.length;
  return true;
}

bool Connection::deliver_whole(std::string_view payload, EventSink& sink) {
  const auto opcode = static_cast<Opcode>(message_opcode_);
  const std::size_t n = payload.size();
  reset_message();
  std::string_view body = payload;
  if (frame_.masked) {
    char* dst = sink.message_storage(opcode, n);
    if (dst == nullptr) {
      message_.truncate(0);
      dst = message_.grow(n);
      message_.commit(n);
    }
    apply_mask(dst, payload.data(), n, frame_.mask, 0);
    body = {dst, n};
  }
  bool ascii = false;
  if (opcode == Opcode::kText) {
    Utf8Stream check;
    if (!check.feed(body) || !check.complete())
      return fail(close_code::kInvalidData, "invalid UTF-8 in a text message", sink);
    ascii = check.ascii();
  }
  sink.message(opcode, body, ascii);
  message_.clear(kKeepBuffer);
  return true;
}

bool Connection::payload_piece(const char* p, std::size_t n, EventSink& sink) {
  const auto unmask_to = [&](char* dst) {
    if (frame_.masked) mask_phase_ = apply_mask(dst, p, n, frame_.mask, mask_phase_);
    else std::memcpy(dst, p, n);
  };
  if (is_control(frame_.opcode)) {
    unmask_to(control_.data() + control_size_);
    control_size_ += n;
    return true;
  }
  if (!message_compressed_) {
    char* dst;
    if (direct_ != nullptr) {
      dst = direct_ + (frame_.length - frame_left_);
    } else {
      dst = message_.grow(n);
      message_.commit(n);
    }
    unmask_to(dst);
    if (message_opcode_ == static_cast<std::uint8_t>(Opcode::kText) && !utf8_.feed({dst, n}))
      return fail(close_code::kInvalidData, "invalid UTF-8 in a text message", sink);
    return true;
  }
  std::string_view in{p, n};
  if (frame_.masked) {
    scratch_.truncate(0);
    char* dst = scratch_.grow(n);
    unmask_to(dst);
    in = {dst, n};
  }
  const std::size_t from = message_.size();
  return inflated(from, decompressor_->feed(in, message_, max_message_size_), sink);
}

bool Connection::inflated(std::size_t from, InflateStatus status, EventSink& sink) {
  // What was inflated is checked before the inflater's verdict, so the failure does not depend on
  // how the frames were split into reads.
  if (message_opcode_ == static_cast<std::uint8_t>(Opcode::kText) && !utf8_.feed(message_.view().substr(from)))
    return fail(close_code::kInvalidData, "invalid UTF-8 in a text message", sink);
  if (status == InflateStatus::kTooBig) return fail(close_code::kTooBig, "message too big", sink);
  if (status == InflateStatus::kError) return fail(close_code::kProtocolError, "invalid compressed data", sink);
  return true;
}

bool Connection::end_frame(EventSink& sink) {
  phase_ = Phase::kHead;
  if (is_control(frame_.opcode)) return control_frame(sink);
  return !frame_.fin || end_message(sink);
}

bool Connection::end_message(EventSink& sink) {
  if (message_compressed_) {
    const std::size_t from = message_.size();
    if (!inflated(from, decompressor_->finish(message_, max_message_size_), sink)) return false;
  }
  const auto opcode = static_cast<Opcode>(message_opcode_);
  const bool ascii = utf8_.ascii();
  // A text message must not end inside a character.
  if (opcode == Opcode::kText && !utf8_.complete())
    return fail(close_code::kInvalidData, "invalid UTF-8 in a text message", sink);
  const std::string_view body =
      direct_ != nullptr ? std::string_view{direct_, static_cast<std::size_t>(frame_.length)} : message_.view();
  reset_message();
  sink.message(opcode, body, opcode == Opcode::kText && ascii);
  message_.clear(kKeepBuffer);
  scratch_.clear(kKeepBuffer);
  return true;
}

bool Connection::control_frame(EventSink& sink) {
  const std::string_view body{control_.data(), control_size_};
  switch (static_cast<Opcode>(frame_.opcode)) {
    case Opcode::kPing:
      // Section 5.5.2: answered with a Pong carrying the same data, unless this side has closed.
      if (!close_sent_) queue(Opcode::kPong, body);
      sink.ping(body);
      return true;
    case Opcode::kPong:
      sink.pong(body);
      return true;
    case Opcode::kClose:
      break;
    default:
      return true;  // begin_frame let only the three control opcodes through
  }
  // Section 5.5.1: an empty body, or a 2-octet code and a UTF-8 reason.
  std::uint16_t code = close_code::kNoStatus;
  std::string_view reason;
  if (body.size() == 1) return fail(close_code::kProtocolError, "close frame with a one-octet body", sink);
  if (body.size() >= 2) {
    code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(body[0]) << 8 | static_cast<std::uint8_t>(body[1]));
    if (!close_code_on_wire(code)) return fail(close_code::kProtocolError, "invalid close code", sink);
    reason = body.substr(2);
    if (!utf8_valid(reason)) return fail(close_code::kInvalidData, "invalid UTF-8 in a close reason", sink);
  }
  close_received_ = true;
  phase_ = Phase::kStopped;
  peer_code_ = code;
  peer_reason_.assign(reason);
  // Section 5.5.1: the endpoint answers a Close it did not start, echoing the code.
  if (!close_sent_) queue_close(code, {});
  sink.close(code, reason);
  return false;
}

bool Connection::fail(std::uint16_t code, std::string_view reason, EventSink& sink) {
  phase_ = Phase::kStopped;
  reset_message();
  if (!close_sent_) queue_close(code, reason);
  sink.fail(code, reason);
  return false;
}

void Connection::reset_message() noexcept {
  message_opcode_ = 0;
  message_compressed_ = false;
  direct_ = nullptr;
  message_wire_size_ = 0;
  utf8_.reset();
}

void Connection::queue(Opcode opcode, std::string_view payload) {
  OutgoingFrame frame;
  finish_frame(payload, opcode, 0, frame);
  const std::size_t at = outbox_.size();
  outbox_.resize(at + frame.size());
  write(frame, outbox_.data() + at);
}

void Connection::queue_close(std::uint16_t code, std::string_view reason) {
  std::array<char, kMaxControlPayload> body;
  std::size_t n = 0;
  if (code != close_code::kNoStatus) {
    body[0] = static_cast<char>(code >> 8);
    body[1] = static_cast<char>(code);
    n = 2 + std::min(reason.size(), kMaxCloseReason);
    if (n > 2) std::memcpy(body.data() + 2, reason.data(), n - 2);
  }
  close_sent_ = true;
  queue(Opcode::kClose, {body.data(), n});
}

// ---- sending ----

void Connection::finish_frame(std::string_view payload, Opcode opcode, std::uint8_t rsv, OutgoingFrame& frame) {
  frame.payload = payload;
  if (role_ == Role::kClient) frame.mask = keys_.next();
  else frame.mask.reset();
  frame.head_size = write_frame_head(frame.head.data(), true, rsv, opcode, payload.size(), frame.mask ? &*frame.mask : nullptr);
}

void Connection::write(const OutgoingFrame& frame, char* out) noexcept {
  std::memcpy(out, frame.head.data(), frame.head_size);
  if (frame.mask) apply_mask(out + frame.head_size, frame.payload.data(), frame.payload.size(), *frame.mask, 0);
  else if (!frame.payload.empty()) std::memcpy(out + frame.head_size, frame.payload.data(), frame.payload.size());
}

SendStatus Connection::frame_message(Opcode opcode, std::string_view payload, OutgoingFrame& frame) {
  if (close_sent_) return SendStatus::kClosed;
  std::uint8_t rsv = 0;
  if (compressor_ && compressor_->enabled() && payload.size() >= kMinCompressSize) {
    compressed_.truncate(0);
    compressor_->compress(payload, compressed_);
    // With context takeover the peer's window must see every compressed message, so it goes
    // compressed even when it grew; without, incompressible data is sent as it is.
    if (compressed_.size() < payload.size() || !compressor_->no_context_takeover()) {
      payload = compressed_.view();
      rsv = kRsv1;
    }
  }
  finish_frame(payload, opcode, rsv, frame);
  return SendStatus::kOk;
}

SendStatus Connection::frame_control(Opcode opcode, std::string_view payload, OutgoingFrame& frame) {
  if (payload.size() > kMaxControlPayload) return SendStatus::kControlTooLong;
  if (close_sent_) return SendStatus::kClosed;
  finish_frame(payload, opcode, 0, frame);
  return SendStatus::kOk;
}

SendStatus Connection::frame_close(std::uint16_t code, std::string_view reason, OutgoingFrame& frame) {
  if (code != close_code::kNoStatus && !close_code_on_wire(code)) return SendStatus::kBadCloseCode;
  if (reason.size() > kMaxCloseReason) return SendStatus::kReasonTooLong;
  if (code == close_code::kNoStatus && !reason.empty()) return SendStatus::kReasonWithoutCode;
  if (close_sent_) return SendStatus::kNothing;
  close_sent_ = true;
  std::size_t n = 0;
  if (code != close_code::kNoStatus) {
    close_body_[0] = static_cast<char>(code >> 8);
    close_body_[1] = static_cast<char>(code);
    if (!reason.empty()) std::memcpy(close_body_.data() + 2, reason.data(), reason.size());
    n = 2 + reason.size();
  }
  finish_frame({close_body_.data(), n}, Opcode::kClose, 0, frame);
  return SendStatus::kOk;
}

void Connection::release_send_buffer() noexcept { compressed_.clear(kKeepBuffer); }

}  // namespace kestrun::ws
