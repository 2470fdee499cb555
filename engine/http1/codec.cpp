#include "engine/http1/codec.h"

#include "engine/http1/field_tokens.h"

namespace kestrun::http1 {

Codec::Codec(const CodecOptions& options)
    : options_(options),
      request_parser_(RequestParserOptions{options.max_headers, options.ignore_invalid_headers,
                                           options.max_buf_size}),
      response_parser_(options.max_buf_size) {}

void Codec::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  // Reclaim the consumed prefix before growing, so a long keep-alive connection does not creep.
  if (read_start_ > 0 && read_start_ >= read_.size() / 2) {
    read_.erase(0, read_start_);
    read_start_ = 0;
    request_parser_.reset();
    response_parser_.reset();
  }
  read_.append(bytes);
}

void Codec::consume(std::size_t n) noexcept {
  if (n == 0) return;
  read_start_ += n;
  if (read_start_ >= read_.size()) {
    read_.clear();  // keeps the capacity for the next message
    read_start_ = 0;
  }
  // The parsers track progress from the front of the unread bytes, which just moved.
  request_parser_.reset();
  response_parser_.reset();
}

std::string Codec::take_unread() {
  std::string out;
  if (read_start_ == 0) {
    out.swap(read_);
  } else {
    out.assign(read_, read_start_);
    read_.clear();
  }
  read_start_ = 0;
  request_parser_.reset();
  response_parser_.reset();
  return out;
}

void Codec::reserve_unread(std::size_t n) { read_.reserve(read_.size() + n); }

void Codec::keep_direct(std::size_t consumed) noexcept {
  direct_pending_ = false;
  // The read buffer is empty and has room for every byte of direct_ (reserve_unread): keeping
  // the rest cannot fail.
  read_.assign(direct_.data() + consumed, direct_.size() - consumed);
  read_start_ = 0;
  direct_ = {};
  if (consumed > 0) {
    request_parser_.reset();
    response_parser_.reset();
  }
}

Codec::Receipt Codec::receive_request(std::string_view bytes, ParsedRequestHead& head,
                                      std::vector<http::Field>& fields) {
  if (buffered() == 0 && !bytes.empty()) {
    // The parsers hold no progress when nothing is buffered, so `bytes` can be parsed as the whole
    // buffer; offsets into them stay valid in the read buffer if they are kept.
    reserve_unread(bytes.size());
    direct_ = bytes;
    direct_pending_ = true;
    Receipt receipt(this, &head, {});  // keeps the bytes if the parse throws (std::bad_alloc)
    receipt.outcome_ = request_parser_.parse(bytes, head, fields);
    return receipt;
  }
  feed(bytes);
  return Receipt(this, &head, request_parser_.parse(unread(), head, fields));
}

Codec::Receipt Codec::receive_response(std::string_view bytes, ParsedResponseHead& head,
                                       std::vector<http::Field>& fields) {
  std::optional<http::StandardMethod> method = method_;
  if (buffered() == 0 && !bytes.empty()) {
    reserve_unread(bytes.size());
    direct_ = bytes;
    direct_pending_ = true;
    Receipt receipt(this, nullptr, {});
    receipt.outcome_ = response_parser_.parse(bytes, method, head, fields);
    return receipt;
  }
  feed(bytes);
  return Receipt(this, nullptr, response_parser_.parse(unread(), method, head, fields));
}

std::string_view Codec::Receipt::rest() const noexcept {
  if (codec_ == nullptr || outcome_.status != ParseStatus::kDone) return {};
  return codec_->receiving().substr(outcome_.consumed);
}

void Codec::Receipt::finish(bool take_rest) noexcept {
  Codec* codec = std::exchange(codec_, nullptr);
  if (codec == nullptr) return;
  std::size_t consumed = outcome_.consumed;
  if (take_rest && outcome_.status == ParseStatus::kDone) consumed = codec->receiving().size();
  if (request_ != nullptr) codec->finish_request_parse(outcome_, *request_, consumed);
  else codec->finish_response_parse(consumed);
}

void Codec::finish_request_parse(const ParseOutcome& outcome, const ParsedRequestHead& head,
                                 std::size_t consumed) noexcept {
  switch (outcome.status) {
    case ParseStatus::kDone:
      method_ = head.method.kind();
      trailers_allowed_ = head.allow_trailers;
      break;
    case ParseStatus::kError:
      parse_error_status_ = outcome.error_status;
      break;
    case ParseStatus::kNeedMore:
      break;
  }
  finish_response_parse(consumed);
}

void Codec::finish_response_parse(std::size_t consumed) noexcept {
  if (direct_pending_) keep_direct(consumed);
  else consume(consumed);
}

void Codec::keep_received() noexcept {
  if (direct_pending_) keep_direct(0);
}

void Codec::put_back(std::string_view bytes) {
  if (bytes.empty()) return;
  if (read_start_ >= bytes.size()) {
    // The consumed prefix has room: the bytes go right before the unread ones, no move needed.
    read_start_ -= bytes.size();
    read_.replace(read_start_, bytes.size(), bytes);
  } else {
    read_.replace(0, read_start_, bytes);
    read_start_ = 0;
  }
  // The parsers track progress from the front of the unread bytes, which just changed.
  request_parser_.reset();
  response_parser_.reset();
}

std::optional<http::Method> Codec::recorded_method() const {
  if (!method_ || *method_ == http::StandardMethod::kExtension) return std::nullopt;
  return http::Method::standard(*method_);
}

void Codec::encode_request(const http::Method& method, const http::Uri& uri,
                           std::span<const http::Field> headers, const RequestHeadOptions& options) {
  head_.clear();
  EncodedRequestHead encoded = encode_request_head(method, uri, headers, options, head_);
  method_ = method.kind();
  request_connection_close_ = encoded.connection_close;
  encoder_ = std::move(encoded.encoder);
}

std::optional<UserError> Codec::encode_response(http::StatusCode status, std::span<const http::Field> headers,
                                                bool keep_alive, bool http10,
                                                std::optional<std::uint64_t> content_length, bool chunked) {
  ResponseHeadOptions opts;
  opts.keep_alive = keep_alive;
  opts.http10 = http10;
  opts.content_length = content_length;
  opts.chunked = chunked;
  opts.title_case_headers = options_.title_case_headers;
  opts.date_header = options_.date_header;
  opts.request_method = recorded_method();
  head_.clear();
  EncodedResponseHead encoded = encode_response_head(status, headers, opts, head_);
  if (encoded.error) return encoded.error;  // nothing changes on a failed encoding
  encoder_ = std::move(encoded.encoder);
  response_is_last_ = encoded.is_last;
  response_close_delimited_ = encoded.close_delimited;
  return std::nullopt;
}

void Codec::reset() noexcept {
  encoder_.reset();
  method_.reset();
  parse_error_status_ = 0;
  trailers_allowed_ = true;
  request_connection_close_ = false;
  response_is_last_ = false;
  response_close_delimited_ = false;
}

bool connection_close(std::span<const std::string_view> connection_values) noexcept {
  for (std::string_view v : connection_values)
    if (value_has_token(v, "close")) return true;
  return false;
}

}  // namespace kestrun::http1
