// The text forms of IP addresses (RFC 4291 section 2.2 for IPv6, the dotted quad for IPv4), read
// strictly: shared by the URI's IP literals and by proxy selection's address and network rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun::http {

// Four decimal octets without leading zeros (a leading zero is octal to some resolvers, so
// "010.0.0.1" is refused rather than guessed; RFC 3986 section 3.2.2's dec-octet agrees). Writes the
// four bytes to out[0..3].
[[nodiscard]] bool parse_ipv4_text(std::string_view text, std::uint8_t* out) noexcept;

// Groups of 1 to 4 hex digits with at most one "::" and an optional dotted-quad tail. No zone
// identifier, no brackets. Writes the sixteen bytes, in network order, to out[0..15].
[[nodiscard]] bool parse_ipv6_text(std::string_view text, std::uint8_t* out) noexcept;

}  // namespace kestrun::http
