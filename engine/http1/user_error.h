// Local misuse found while writing an HTTP/1 message (head encoding or body finishing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::http1 {

enum class UserErrorCode : std::uint8_t {
  kBodyWriteAborted,       // a declared Content-Length was not filled
  kUnexpectedHeader,       // conflicting or invalid length fields in a response
  kUnsupportedStatusCode,  // a 1xx response other than 101
};

struct UserError {
  UserErrorCode code;
  std::uint64_t missing_bytes = 0;  // kBodyWriteAborted only
};

// "body_write_aborted", "unexpected_header", "unsupported_status_code".
[[nodiscard]] constexpr std::string_view user_error_kind(UserErrorCode code) noexcept {
  switch (code) {
    case UserErrorCode::kBodyWriteAborted: return "body_write_aborted";
    case UserErrorCode::kUnexpectedHeader: return "unexpected_header";
    case UserErrorCode::kUnsupportedStatusCode: return "unsupported_status_code";
  }
  return "";
}

// The description of the kind (without a cause).
[[nodiscard]] constexpr std::string_view user_error_description(UserErrorCode code) noexcept {
  switch (code) {
    case UserErrorCode::kBodyWriteAborted: return "user body write aborted";
    case UserErrorCode::kUnexpectedHeader: return "user sent unexpected header";
    case UserErrorCode::kUnsupportedStatusCode: return "response has 1xx status code, not supported by server";
  }
  return "";
}

// The full message: the description and, for an aborted body, ": " and its cause.
[[nodiscard]] inline std::string user_error_message(const UserError& error) {
  std::string message(user_error_description(error.code));
  if (error.code == UserErrorCode::kBodyWriteAborted) {
    message += ": early end, expected ";
    message += std::to_string(error.missing_bytes);
    message += " more bytes";
  }
  return message;
}

}  // namespace kestrun::http1
