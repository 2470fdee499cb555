// The HTTP/2 field vocabulary shared by HPACK and the header-block rules: which pseudo-header a
// name is, its name on the wire, and the per-field overhead both count sizes with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::http2 {

// The pseudo-header fields in the order they are written on the wire (RFC 9113 section 8.3), then
// None for a regular field. The first kPseudoCount values index per-field arrays.
enum class PseudoHeader : std::uint8_t { Method, Scheme, Authority, Path, Status, Protocol, None };
inline constexpr std::size_t kPseudoCount = 6;

// ":method" etc.; the colon is part of the name and of its size. Empty for None.
[[nodiscard]] constexpr std::string_view pseudo_header_name(PseudoHeader kind) noexcept {
  switch (kind) {
    case PseudoHeader::Method: return ":method";
    case PseudoHeader::Scheme: return ":scheme";
    case PseudoHeader::Authority: return ":authority";
    case PseudoHeader::Path: return ":path";
    case PseudoHeader::Status: return ":status";
    case PseudoHeader::Protocol: return ":protocol";
    case PseudoHeader::None: break;
  }
  return {};
}

// The pseudo-header named `name` exactly, or None (a regular name, or an unknown pseudo-header).
[[nodiscard]] constexpr PseudoHeader classify_pseudo_name(std::string_view name) noexcept {
  switch (name.size()) {
    case 5: return name == ":path" ? PseudoHeader::Path : PseudoHeader::None;
    case 7:
      if (name == ":method") return PseudoHeader::Method;
      if (name == ":scheme") return PseudoHeader::Scheme;
      if (name == ":status") return PseudoHeader::Status;
      return PseudoHeader::None;
    case 9: return name == ":protocol" ? PseudoHeader::Protocol : PseudoHeader::None;
    case 10: return name == ":authority" ? PseudoHeader::Authority : PseudoHeader::None;
    default: return PseudoHeader::None;
  }
}

// Fields that belong to one HTTP/1.1 connection hop and are never carried by HTTP/2 (RFC 9113
// section 8.2.2); `te` is one too unless its value is exactly "trailers". Lower-case, as HTTP/2
// field names are on the wire. The binding hands this list to Python, so every layer drops the same set.
inline constexpr std::array<std::string_view, 5> kConnectionSpecificFields{
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

[[nodiscard]] constexpr bool is_connection_specific(std::string_view name) noexcept {
  for (std::string_view field : kConnectionSpecificFields) {
    if (name == field) return true;
  }
  return false;
}

// Per-field overhead in dynamic-table and header-list sizes: name + value + 32 (RFC 7541 section 4.1).
inline constexpr std::size_t kEntryOverhead = 32;

}  // namespace kestrun::http2
