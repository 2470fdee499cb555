// HTTP status codes (RFC 9110 section 15) and the reason phrases written on HTTP/1 status lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::http {

// Fault description of a code outside 100 to 999.
inline constexpr std::string_view kInvalidStatusReason = "invalid status code";

// Reason phrase written for a code with no entry in the table.
inline constexpr std::string_view kNoReasonPhrase = "<none>";

class StatusCode {
 public:
  // Three-digit codes only (RFC 9110 section 15: status-code = 3DIGIT, first digit 1 to 5 defined,
  // others passed through); 100 to 999.
  [[nodiscard]] static constexpr std::optional<StatusCode> from_u16(std::uint16_t code) noexcept {
    if (code < 100 || code > 999) [[unlikely]]
      return std::nullopt;
    return StatusCode(code);
  }

  [[nodiscard]] constexpr std::uint16_t value() const noexcept { return code_; }
  [[nodiscard]] constexpr bool is_informational() const noexcept { return code_ < 200; }
  [[nodiscard]] constexpr bool is_success() const noexcept { return code_ >= 200 && code_ < 300; }
  // The three ASCII digits of the code.
  [[nodiscard]] constexpr std::array<char, 3> digits() const noexcept {
    return {static_cast<char>('0' + code_ / 100), static_cast<char>('0' + code_ / 10 % 10),
            static_cast<char>('0' + code_ % 10)};
  }

  friend constexpr bool operator==(StatusCode a, StatusCode b) noexcept { return a.code_ == b.code_; }

 private:
  constexpr explicit StatusCode(std::uint16_t code) noexcept : code_(code) {}
  std::uint16_t code_;
};

// The canonical phrase of `code`, or nullopt when the code has none.
[[nodiscard]] std::optional<std::string_view> canonical_reason(std::uint16_t code) noexcept;

// The phrase written on a status line: the canonical phrase, or "<none>".
[[nodiscard]] inline std::string_view reason_phrase(std::uint16_t code) noexcept {
  return canonical_reason(code).value_or(kNoReasonPhrase);
}

}  // namespace kestrun::http
