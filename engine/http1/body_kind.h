// The framing class of an HTTP/1 message body (RFC 9112 section 6.3): the one vocabulary the head
// parser decides, the body decoder reads, and the head and body encoders write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::http1 {

// kEmpty: no body at all (a declared length of 0 included); kLength: Content-Length bytes;
// kChunked: chunked transfer coding; kClose: the body runs until the connection closes.
// Order is stable: the binding layer indexes its interned kind names by it.
enum class BodyKind : std::uint8_t { kEmpty, kLength, kChunked, kClose };
inline constexpr std::size_t kBodyKindCount = 4;

// "empty", "length", "chunked", "close".
[[nodiscard]] constexpr std::string_view body_kind_name(BodyKind kind) noexcept {
  switch (kind) {
    case BodyKind::kEmpty: return "empty";
    case BodyKind::kLength: return "length";
    case BodyKind::kChunked: return "chunked";
    case BodyKind::kClose: return "close";
  }
  return {};
}

// The kind named `name` exactly, or nullopt.
[[nodiscard]] constexpr std::optional<BodyKind> parse_body_kind(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kBodyKindCount; ++i)
    if (body_kind_name(static_cast<BodyKind>(i)) == name) return static_cast<BodyKind>(i);
  return std::nullopt;
}

}  // namespace kestrun::http1
