// Incremental UTF-8 validation (RFC 3629 section 4) for text messages that arrive in fragments and
// in pieces of frames (RFC 6455 section 8.1): each piece is checked as it arrives, so a message
// fails on the first octet that no continuation could make valid, not at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::ws {

class Utf8Stream {
 public:
  // Checks the next piece; false once the text can no longer be valid (it stays false until reset).
  [[nodiscard]] bool feed(std::string_view piece) noexcept;
  // True when everything fed so far is valid and ends on a character boundary.
  [[nodiscard]] bool complete() const noexcept { return !failed_ && need_ == 0; }
  // True while every octet fed so far was ASCII.
  [[nodiscard]] bool ascii() const noexcept { return ascii_; }
  void reset() noexcept { *this = Utf8Stream{}; }

 private:
  bool scan(const std::uint8_t* p, std::size_t n) noexcept;
  std::uint8_t need_ = 0;    // continuation octets still expected by the current sequence
  std::uint8_t low_ = 0x80;  // bounds of the next continuation octet (overlongs, surrogates, > U+10FFFF)
  std::uint8_t high_ = 0xBF;
  bool failed_ = false;
  bool ascii_ = true;
};

// Whole-text check: the same rules in one call.
[[nodiscard]] inline bool utf8_valid(std::string_view text) noexcept {
  Utf8Stream s;
  return s.feed(text) && s.complete();
}

}  // namespace kestrun::ws
