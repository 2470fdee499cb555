// The state of one HTTP/1 connection's codec, in either role: the read buffer kept across messages
// (so pipelined bytes stay where they arrived), the head buffer, the body encoder in flight, the
// recorded request method and the verdicts the drivers read after each step. Sans-I/O and without
// a lock: the binding layer serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http/field.h"
#include "engine/http/method.h"
#include "engine/http/status.h"
#include "engine/http/uri.h"
#include "engine/http1/body_encoder.h"
#include "engine/http1/head_encoder.h"
#include "engine/http1/head_parser.h"

namespace kestrun::http1 {

struct CodecOptions {
  std::optional<std::size_t> max_headers;  // request heads; nullopt: kDefaultMaxHeaders
  bool ignore_invalid_headers = false;
  bool title_case_headers = false;
  bool date_header = true;
  std::size_t max_buf_size = kDefaultMaxBufSize;  // at least kMinMaxBufSize
};

class Codec {
 public:
  explicit Codec(const CodecOptions& options);

  [[nodiscard]] const CodecOptions& options() const noexcept { return options_; }

  // ---- read buffer ----
  void feed(std::string_view bytes);
  [[nodiscard]] std::size_t buffered() const noexcept { return read_.size() - read_start_; }
  [[nodiscard]] std::string_view unread() const noexcept {
    return std::string_view(read_).substr(read_start_);
  }
  // Drops `n` bytes from the front of the unread bytes.
  void consume(std::size_t n) noexcept;
  // Moves every unread byte out (empty when none).
  [[nodiscard]] std::string take_unread();

  // ---- head parsing: `bytes` are appended to the unread bytes and a head is parsed from the
  // front. When nothing is buffered the parse reads `bytes` where they lie, so a head that arrives
  // whole is never copied; only what the parse leaves over is kept. The parsed head and fields are
  // views into `bytes` or the read buffer, valid while the returned receipt lives: the caller
  // builds its objects, then commits. A receipt that ends without a commit (a failed build, an
  // exception, an early return) consumes nothing: every byte received stays buffered, as if fed ----
  class [[nodiscard]] Receipt {
   public:
    Receipt(Receipt&& other) noexcept
        : codec_(std::exchange(other.codec_, nullptr)), request_(other.request_), outcome_(other.outcome_) {}
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    Receipt& operator=(Receipt&&) = delete;
    ~Receipt() {
      if (codec_ != nullptr) codec_->keep_received();
    }

    [[nodiscard]] const ParseOutcome& outcome() const noexcept { return outcome_; }
    // After a complete head: the bytes that followed it (the start of the body, and possibly more).
    [[nodiscard]] std::string_view rest() const noexcept;
    // Applies the outcome: consumes the head and records its verdicts (or the parse error status).
    void commit() noexcept { finish(false); }
    // As commit, and the caller moved rest() elsewhere (a body decoder): it is consumed as well.
    void commit_taking_rest() noexcept { finish(true); }

   private:
    friend class Codec;
    Receipt(Codec* codec, const ParsedRequestHead* request, ParseOutcome outcome) noexcept
        : codec_(codec), request_(request), outcome_(outcome) {}
    void finish(bool take_rest) noexcept;

    Codec* codec_;
    const ParsedRequestHead* request_;  // nullptr for a response parse
    ParseOutcome outcome_;
  };

  Receipt receive_request(std::string_view bytes, ParsedRequestHead& head, std::vector<http::Field>& fields);
  Receipt receive_response(std::string_view bytes, ParsedResponseHead& head, std::vector<http::Field>& fields);

  // Puts bytes in front of the unread bytes: a body decoder read them past its body, before
  // anything now buffered arrived (pipelining).
  void put_back(std::string_view bytes);

  // ---- head encoding: the head is left in head_bytes() ----
  void encode_request(const http::Method& method, const http::Uri& uri, std::span<const http::Field> headers,
                      const RequestHeadOptions& options);
  [[nodiscard]] std::optional<UserError> encode_response(http::StatusCode status,
                                                         std::span<const http::Field> headers,
                                                         bool keep_alive, bool http10,
                                                         std::optional<std::uint64_t> content_length,
                                                         bool chunked);
  [[nodiscard]] std::string_view head_bytes() const noexcept { return head_; }

  // ---- body framing ----
  [[nodiscard]] bool has_encoder() const noexcept { return encoder_.has_value(); }
  [[nodiscard]] FramedChunk frame(std::string_view chunk) noexcept { return encoder_->frame(chunk); }
  [[nodiscard]] EndResult end_body() noexcept { return http1::end_body(encoder_); }
  [[nodiscard]] EndResult end_body_with_trailers(std::span<const http::Field> trailers) {
    return http1::end_body_with_trailers(encoder_, trailers, trailers_allowed_, scratch_);
  }
  [[nodiscard]] HeadAndBody head_and_body(std::string_view head, std::string_view body,
                                          const std::span<const http::Field>* trailers) {
    return http1::head_and_body(encoder_, head, body, trailers, trailers_allowed_, scratch_);
  }
  [[nodiscard]] bool body_is_eof() const noexcept { return !encoder_ || encoder_->is_eof(); }

  // Starts the next message; the read buffer and the options stay.
  void reset() noexcept;

  // ---- verdicts ----
  [[nodiscard]] bool request_connection_close() const noexcept { return request_connection_close_; }
  [[nodiscard]] bool response_is_last() const noexcept { return response_is_last_; }
  [[nodiscard]] bool response_close_delimited() const noexcept { return response_close_delimited_; }
  // The automatic error status of the last failed request parse (0: none).
  [[nodiscard]] std::uint16_t parse_error_status() const noexcept { return parse_error_status_; }
  [[nodiscard]] bool trailers_allowed() const noexcept { return trailers_allowed_; }

 private:
  std::optional<http::Method> recorded_method() const;
  void finish_request_parse(const ParseOutcome& outcome, const ParsedRequestHead& head, std::size_t consumed) noexcept;
  void finish_response_parse(std::size_t consumed) noexcept;
  // Consumes nothing of the last receive_*: every byte given stays buffered.
  void keep_received() noexcept;
  // The bytes a receive_* is parsing: the caller's (direct) or the unread bytes.
  [[nodiscard]] std::string_view receiving() const noexcept { return direct_pending_ ? direct_ : unread(); }
  // Makes room for `n` more unread bytes up front, so keeping them later cannot fail.
  void reserve_unread(std::size_t n);
  // Keeps the bytes of a direct parse that `consumed` leaves over (the read buffer is empty).
  void keep_direct(std::size_t consumed) noexcept;

  CodecOptions options_;
  RequestHeadParser request_parser_;
  ResponseHeadParser response_parser_;
  std::string read_;
  std::size_t read_start_ = 0;
  // The caller's bytes of a receive_* that parsed them in place, until its finish_* keeps the rest.
  std::string_view direct_;
  bool direct_pending_ = false;
  std::string head_;
  std::string scratch_;  // trailer lines
  std::optional<BodyEncoder> encoder_;
  // Only HEAD and CONNECT change later decisions; extension methods are recorded as "other".
  std::optional<http::StandardMethod> method_;
  std::uint16_t parse_error_status_ = 0;
  bool trailers_allowed_ = true;
  bool request_connection_close_ = false;
  bool response_is_last_ = false;
  bool response_close_delimited_ = false;
};

// True when any of the Connection values contains the token "close" (RFC 9112 section 9.6).
[[nodiscard]] bool connection_close(std::span<const std::string_view> connection_values) noexcept;

// "HTTP/1.1 100 Continue\r\n\r\n": the interim response to Expect: 100-continue.
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kestrun::http1
