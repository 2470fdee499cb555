#include "engine/http2/codec.h"

#include <algorithm>
#include <utility>

namespace kestrun::http2 {

namespace {

// Fields a received map is first sized for: a browser request's regular fields.
constexpr std::size_t kReservedFields = 16;

ConnectionError hpack_error(HpackError e) noexcept { return ConnectionError::hpack(hpack_error_name(e)); }

}  // namespace

std::uint32_t continuation_allowance(std::uint32_t max_header_list_size, std::uint32_t max_recv_frame_size) noexcept {
  std::uint64_t m = max_recv_frame_size == 0 ? max_header_list_size : max_header_list_size / max_recv_frame_size;
  if (m < 1) m = 1;
  m += m / 4;
  if (m < 5) m = 5;
  return m > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(m);
}

// --- FrameDecoder ---------------------------------------------------------------------------

FrameDecoder::FrameDecoder(bool expect_preface)
    : expect_preface_(expect_preface),
      preface_done_(!expect_preface),
      max_continuation_frames_(continuation_allowance(max_header_list_size_, max_recv_frame_size_)) {}

void FrameDecoder::set_max_recv_frame_size(std::uint32_t value) noexcept {
  max_recv_frame_size_ = value;
  max_continuation_frames_ = continuation_allowance(max_header_list_size_, max_recv_frame_size_);
}

void FrameDecoder::set_max_header_list_size(std::uint32_t value) noexcept {
  max_header_list_size_ = value;
  max_continuation_frames_ = continuation_allowance(max_header_list_size_, max_recv_frame_size_);
}

void FrameDecoder::compact() {
  if (consumed_ == 0) return;
  if (consumed_ == read_buf_.size())
    read_buf_.clear();
  else
    read_buf_.erase(0, consumed_);
  consumed_ = 0;
}

void FrameDecoder::append_input(std::string_view data) {
  compact();
  read_buf_.append(data);
}

PrefaceMatch FrameDecoder::feed_preface(std::string_view data) {
  std::string_view seen = data;
  if (preface_buf_) {
    preface_buf_->append(data);
    seen = *preface_buf_;
  }
  const PrefaceMatch m = match_preface(seen);
  switch (m) {
    case PrefaceMatch::Matched:
      compact();
      read_buf_.append(seen.substr(kPreface.size()));
      preface_buf_.reset();
      break;
    case PrefaceMatch::Partial:
    case PrefaceMatch::Mismatch:
      // Kept, so that later calls keep judging the same bytes.
      if (!preface_buf_) preface_buf_.emplace(data);
      break;
  }
  return m;
}

ReceiveResult FrameDecoder::receive(std::string_view data, std::vector<Event>& events) {
  events.clear();
  compact();
  if (expect_preface_ && !preface_done_) {
    switch (feed_preface(data)) {
      case PrefaceMatch::Mismatch: return {ConnectionError::of(ConnErrorKind::BadPreface)};
      case PrefaceMatch::Partial: return {};
      case PrefaceMatch::Matched: preface_done_ = true; break;
    }
    data = {};  // the bytes after the preface are in read_buf_ now
  }

  std::optional<ConnectionError> error;
  std::size_t pos = 0;
  if (read_buf_.empty()) {
    // Nothing buffered: decode straight from the caller's bytes and keep only the incomplete tail.
    error = decode_frames(data, pos, events);
    read_buf_.append(data.substr(pos));
  } else {
    read_buf_.append(data);
    error = decode_frames(read_buf_, pos, events);
    consumed_ = pos;
  }
  if (error) {
    events.clear();
    return {error};
  }
  return {};
}

std::optional<ConnectionError> FrameDecoder::decode_frames(std::string_view src, std::size_t& pos,
                                                           std::vector<Event>& events) {
  while (src.size() - pos >= kFrameHeadLen) {
    const FrameHead head = decode_frame_head(src.data() + pos);
    // Refused at its head, before a payload we would not accept is buffered (RFC 9113 section 4.2).
    if (head.length > max_recv_frame_size_) [[unlikely]]
      return ConnectionError::of(ConnErrorKind::FrameTooLarge);
    if (src.size() - pos - kFrameHeadLen < head.length) break;
    const std::string_view payload = src.substr(pos + kFrameHeadLen, head.length);
    pos += kFrameHeadLen + head.length;  // consumed whatever happens next
    if (auto error = decode_frame(head, payload, events)) return error;
  }
  return std::nullopt;
}

std::optional<ConnectionError> FrameDecoder::decode_frame(const FrameHead& head, std::string_view payload,
                                                          std::vector<Event>& events) {
  // A header block must not be interleaved with other frames (RFC 9113 section 6.10).
  if (partial_ && head.type != static_cast<std::uint8_t>(FrameType::Continuation)) [[unlikely]]
    return ConnectionError::of(ConnErrorKind::ExpectedContinuation);
  if (head.type >= kFirstUnknownFrameType) return std::nullopt;  // RFC 9113 section 4.1: ignored

  auto settle = [&](auto result) -> std::optional<ConnectionError> {
    switch (result.status) {
      case FrameStatus::Ok: events.emplace_back(result.value); return std::nullopt;
      case FrameStatus::StreamError: events.emplace_back(StreamErrorFrame{head.stream_id}); return std::nullopt;
      case FrameStatus::ConnError: return result.error;
    }
    return std::nullopt;
  };

  switch (static_cast<FrameType>(head.type)) {
    case FrameType::Data: return settle(decode_data(head, payload));
    case FrameType::Headers: return on_headers(head, payload, events);
    case FrameType::Priority: return settle(decode_priority(head, payload));
    case FrameType::RstStream: return settle(decode_rst_stream(head, payload));
    case FrameType::Settings: return settle(decode_settings(head, payload));
    case FrameType::PushPromise:
      // We never enable push, so a PUSH_PROMISE is a connection error (RFC 9113 section 8.4).
      return ConnectionError::of(ConnErrorKind::PushPromise);
    case FrameType::Ping: return settle(decode_ping(head, payload));
    case FrameType::GoAway: return settle(decode_go_away(head, payload));
    case FrameType::WindowUpdate: return settle(decode_window_update(head, payload));
    case FrameType::Continuation: return on_continuation(head, payload, events);
  }
  return std::nullopt;
}

std::optional<ConnectionError> FrameDecoder::on_headers(const FrameHead& head, std::string_view payload,
                                                        std::vector<Event>& events) {
  const FrameResult<HeadersPrelude> pre = decode_headers_prelude(head, payload);
  if (pre.status == FrameStatus::ConnError) return pre.error;
  const bool end_headers = (head.flags & flags::kEndHeaders) != 0;

  if (pre.status == FrameStatus::StreamError) {
    // A stream depending on itself (RFC 9113 section 5.3.1): the block is refused, but a complete
    // one is still decoded, since the peer's HPACK table changed with it (RFC 9113 section 4.3).
    events.emplace_back(StreamErrorFrame{head.stream_id});
    if (!end_headers || !pre.value.has_fragment) return std::nullopt;
    HeaderBlock discarded;
    HeaderCollector collector(discarded, max_header_list_size_);
    std::string_view in = pre.value.fragment;
    const DecodeResult r = hpack_.decode(in, [&](const HpackHeader& h) {
      return h.pseudo != PseudoHeader::None ? collector.pseudo(h.pseudo, h.field.value)
                                            : collector.regular(h.field.name, h.field.value);
    });
    switch (r.status) {
      case DecodeStatus::Stopped: return ConnectionError::of(ConnErrorKind::HeaderListAbuse);
      case DecodeStatus::NeedMore:
      case DecodeStatus::Error: return hpack_error(r.error);
      default: return std::nullopt;
    }
  }

  auto block = std::make_unique<HeaderBlock>();
  block->stream_id = head.stream_id;
  block->flags = head.flags;
  std::string_view in = pre.value.fragment;
  return decode_block(std::move(block), in, true, end_headers, 0, nullptr, events);
}

std::optional<ConnectionError> FrameDecoder::on_continuation(const FrameHead& head, std::string_view payload,
                                                             std::vector<Event>& events) {
  std::unique_ptr<Partial> partial = std::move(partial_);
  if (!partial) [[unlikely]]
    return ConnectionError::of(ConnErrorKind::UnexpectedContinuation);
  if (head.stream_id != partial->block->stream_id) [[unlikely]]
    return ConnectionError::of(ConnErrorKind::ContinuationStreamMismatch);
  const bool end_headers = (head.flags & flags::kEndHeaders) != 0;
  if (!end_headers) {
    // Bounds the frames one block may take, whatever their size (CONTINUATION flood).
    if (++partial->continuations > max_continuation_frames_) [[unlikely]]
      return ConnectionError::of(ConnErrorKind::TooManyContinuations);
  }
  std::string_view in = payload;
  if (!partial->pending.empty()) {
    // A block already over the list limit (or a request-head limit) is only decoded to keep the
    // HPACK table in step; a representation growing past the list limit on top of that is refused.
    // Any representation is refused past the abuse limit: one field split over CONTINUATION
    // frames is buffered whole before it decodes, and this bounds that buffer.
    const std::uint64_t total = std::uint64_t{partial->pending.size()} + kFrameHeadLen + head.length;
    const bool ignorable = partial->block->over_size || partial->block->too_large;
    if ((ignorable && total > max_header_list_size_) || total > HeaderCollector::abuse_limit(max_header_list_size_))
        [[unlikely]]
      return ConnectionError::of(ConnErrorKind::ContinuationOverIgnorable);
    partial->pending.append(payload);
    in = partial->pending;
  }
  return decode_block(std::move(partial->block), in, false, end_headers, partial->continuations,
                      &partial->pending, events);
}

std::optional<ConnectionError> FrameDecoder::decode_block(std::unique_ptr<HeaderBlock> block, std::string_view& in,
                                                          bool first, bool end_headers,
                                                          std::uint32_t continuations, std::string* pending,
                                                          std::vector<Event>& events) {
  // Sized once for what the block probably holds rather than grown field by field: each field
  // takes at least one octet of the block, and Huffman text grows by at most 8/5 when decoded.
  if (first) block->fields.reserve(std::min<std::size_t>(in.size(), kReservedFields), 2 * in.size());
  HeaderCollector collector(*block, max_header_list_size_, head_limits_);
  const DecodeResult r = hpack_.decode(
      in,
      [&](const HpackHeader& h) {
        return h.pseudo != PseudoHeader::None ? collector.pseudo(h.pseudo, h.field.value)
                                              : collector.regular(h.field.name, h.field.value);
      },
      first ? BlockPart::First : BlockPart::Continuation);

  bool wait = false;
  switch (r.status) {
    case DecodeStatus::Stopped: return ConnectionError::of(ConnErrorKind::HeaderListAbuse);
    case DecodeStatus::Error: return hpack_error(r.error);
    case DecodeStatus::NeedMore:
      if (end_headers) return hpack_error(r.error);
      wait = true;
      break;
    case DecodeStatus::Done:
    case DecodeStatus::Header:
      switch (collector.outcome()) {
        case HeaderCollector::Outcome::Abuse: return ConnectionError::of(ConnErrorKind::HeaderListAbuse);
        case HeaderCollector::Outcome::Malformed:
          // A stream error (RFC 9113 section 8.1.1); no partial block is kept.
          events.emplace_back(StreamErrorFrame{block->stream_id});
          return std::nullopt;
        case HeaderCollector::Outcome::Ok: wait = !end_headers; break;
      }
      break;
  }

  if (wait) {
    auto partial = std::make_unique<Partial>();
    if (pending) {
      // `in` is either a suffix of *pending or (when nothing was pending) of the frame payload.
      if (in.empty()) {
        pending->clear();
      } else if (!pending->empty()) {
        pending->erase(0, pending->size() - in.size());
      } else {
        pending->assign(in);
      }
      partial->pending = std::move(*pending);
    } else {
      partial->pending.assign(in);
    }
    partial->block = std::move(block);
    partial->continuations = continuations;
    partial_ = std::move(partial);
    return std::nullopt;
  }

  HeadersFrame frame;
  frame.stream_id = block->stream_id;
  frame.end_stream = block->end_stream();
  frame.content_length = content_length_of(*block);
  frame.block = std::move(block);
  events.emplace_back(std::move(frame));
  return std::nullopt;
}

// --- FrameEncoder ---------------------------------------------------------------------------

EncodeError FrameEncoder::encode_data(std::string& out, std::uint32_t stream_id, std::string_view payload,
                                      bool end_stream) const {
  if (payload.size() > max_send_frame_size_) [[unlikely]]
    return EncodeError::PayloadTooLarge;
  return http2::encode_data(out, stream_id, payload, end_stream);
}

void encode_block_fields(HpackEncoder& encoder, const HeaderBlock& block, std::string& out) {
  encoder.begin_block(out);
  for (PseudoHeader p :
       {PseudoHeader::Method, PseudoHeader::Protocol, PseudoHeader::Scheme, PseudoHeader::Authority, PseudoHeader::Path}) {
    const auto& value = block.pseudo[static_cast<std::size_t>(p)];
    if (value) encoder.encode_pseudo(p, *value, out);
  }
  if (block.status) {
    const unsigned s = *block.status;
    const char digits[3] = {static_cast<char>('0' + s / 100 % 10), static_cast<char>('0' + s / 10 % 10),
                            static_cast<char>('0' + s % 10)};
    encoder.encode_pseudo(PseudoHeader::Status, std::string_view(digits, 3), out);
  }
  block.fields.for_each([&](std::string_view name, std::string_view value, bool first_of_name) {
    encoder.encode_field(name, value, first_of_name, false, out);
  });
}

EncodeError FrameEncoder::encode_header_block(std::string& out, const HeaderBlock& block) {
  if (block.stream_id > kMaxStreamId) [[unlikely]]  // checked before the HPACK table changes
    return EncodeError::StreamIdTooLarge;
  scratch_.clear();
  encode_block_fields(hpack_, block, scratch_);
  return encode_header_frames(out, block.stream_id, scratch_, block.end_stream(), max_send_frame_size_);
}

}  // namespace kestrun::http2
