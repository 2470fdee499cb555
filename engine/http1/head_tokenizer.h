// Incremental tokenizer for HTTP/1 message heads (RFC 9112 sections 2 to 5).
//
// The caller keeps every received byte of the head in one buffer and calls feed() with the whole
// buffer after each read. The tokenizer resumes where the previous call stopped (so a head fed one
// byte per call costs linear time) and remembers positions as offsets, because the caller's buffer
// may move when it grows. A malformed head is reported as soon as the offending byte arrives.
//
// What it accepts, and nothing more:
// - empty lines (CRLF or bare LF) before the start line are skipped (section 2.2);
// - lines end in CRLF or bare LF; a CR not followed by LF is an error (section 2.2);
// - the version is exactly "HTTP/1.0" or "HTTP/1.1"; single spaces separate start-line parts;
// - field names are tokens followed directly by ":"; whitespace before the colon (section 5.1) and
//   obs-fold or whitespace before the first field line (sections 2.2, 5.2) are errors;
// - spaces and tabs around a field value are not part of it (section 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/http/field.h"

namespace kestrun::http1 {

enum class HeadKind : std::uint8_t { kRequest, kResponse };

enum class TokenStatus : std::uint8_t { kComplete, kIncomplete, kError };

enum class TokenError : std::uint8_t {
  kNone,
  kHeaderName,      // a field line whose name is not a token followed by ":"
  kHeaderValue,     // a control byte or DEL in a field value
  kNewLine,         // a CR not followed by LF
  kToken,           // method or request-target bytes
  kStatus,          // status code not three digits, or a bad byte in the reason phrase
  kTooManyHeaders,  // more field lines than max_fields
  kVersion,         // anything but "HTTP/1.0" or "HTTP/1.1" where the version belongs
  kVersionUnsupported,  // a well-formed HTTP-version other than those two ending a request line
};

struct TokenizerOptions {
  HeadKind kind = HeadKind::kRequest;
  // Field lines a head may carry; one more is kTooManyHeaders.
  std::size_t max_fields = 100;
  // Skip a field line whose name or value is malformed instead of failing (a bare CR still fails).
  bool skip_invalid_fields = false;
};

class HeadTokenizer {
 public:
  explicit HeadTokenizer(TokenizerOptions options = {}) noexcept : options_(options) {}

  // `buffer` holds the head's bytes from its first byte on: the bytes given to the previous call
  // followed by any new ones. A buffer shorter than the progress so far restarts the head; any other
  // change to the bytes already seen needs reset() first.
  // Recording a field line can allocate: on std::bad_alloc the progress is forgotten (as by
  // reset()) and the exception propagates, so the next call scans the same bytes again.
  [[nodiscard]] TokenStatus feed(std::string_view buffer);
  // Forget all progress (after a head was consumed, or when the buffer's front changed).
  void reset() noexcept;

  [[nodiscard]] const TokenizerOptions& options() const noexcept { return options_; }
  // The failure, once feed() returned kError (repeated on later calls until reset()).
  [[nodiscard]] TokenError error() const noexcept { return error_; }
  // Whether the start line got past the method before the failure: tells a bad method from a bad
  // request-target.
  [[nodiscard]] bool method_complete() const noexcept { return method_complete_; }

  // After kComplete; the views are into the buffer of the last feed() call.
  [[nodiscard]] std::size_t head_size() const noexcept { return head_end_; }
  [[nodiscard]] bool http10() const noexcept { return minor_version_ == 0; }
  [[nodiscard]] std::string_view method(std::string_view buffer) const noexcept {
    return buffer.substr(start_, method_end_ - start_);
  }
  [[nodiscard]] std::string_view target(std::string_view buffer) const noexcept {
    return buffer.substr(target_begin_, target_end_ - target_begin_);
  }
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  [[nodiscard]] std::string_view reason(std::string_view buffer) const noexcept {
    return buffer.substr(reason_begin_, reason_end_ - reason_begin_);
  }
  [[nodiscard]] std::size_t field_count() const noexcept { return fields_.size(); }
  [[nodiscard]] std::size_t longest_field_name() const noexcept { return longest_name_; }
  [[nodiscard]] http::Field field(std::string_view buffer, std::size_t i) const noexcept {
    const Span& s = fields_[i];
    return {buffer.substr(s.name, s.name_size), buffer.substr(s.value, s.value_size)};
  }

 private:
  enum class State : std::uint8_t {
    kLeadingLines,  // before the start line
    kMethod,
    kTarget,
    kRequestVersion,
    kStatusLine,  // version, status code and the space after it
    kReason,
    kStartLineEnd,
    kFieldStart,
    kFieldName,
    kValueStart,
    kValue,
    kValueEnd,
    kSkipLine,
    kComplete,
    kError,
  };

  struct Span {
    std::size_t name;
    std::size_t name_size;
    std::size_t value;
    std::size_t value_size;
  };

  TokenStatus scan(std::string_view buffer);
  TokenStatus fail(TokenError error) noexcept;

  TokenizerOptions options_;
  State state_ = State::kLeadingLines;
  TokenError error_ = TokenError::kNone;
  bool method_complete_ = false;
  std::uint8_t minor_version_ = 1;
  std::uint16_t status_ = 0;
  std::size_t pos_ = 0;  // where scanning resumes
  std::size_t start_ = 0;
  std::size_t method_end_ = 0;
  std::size_t target_begin_ = 0;
  std::size_t target_end_ = 0;
  std::size_t reason_begin_ = 0;
  std::size_t reason_end_ = 0;
  std::size_t name_begin_ = 0;
  std::size_t name_end_ = 0;
  std::size_t value_begin_ = 0;
  std::size_t value_end_ = 0;
  std::size_t head_end_ = 0;
  std::size_t longest_name_ = 0;
  std::vector<Span> fields_;
};

}  // namespace kestrun::http1
