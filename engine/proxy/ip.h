// IP addresses and networks in the text forms of RFC 4291 section 2.2 (IPv6) and the dotted-quad
// form (IPv4), with the prefix notation of RFC 4632 section 3.1 / RFC 4291 section 2.3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::proxy {

enum class IpFamily : std::uint8_t { V4, V6 };

struct IpAddress {
  IpFamily family = IpFamily::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes and keeps the rest zero, so the
  // defaulted comparison means "same family and same bytes".
  std::array<std::uint8_t, 16> bytes{};

  constexpr unsigned bit_width() const { return family == IpFamily::V4 ? 32U : 128U; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpNetwork {
  IpAddress address;  // host bits cleared
  std::uint8_t prefix = 0;

  // Same family and the first `prefix` bits equal.
  bool contains(const IpAddress& ip) const noexcept;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// Strict forms only: four decimal octets without leading zeros (a leading zero is octal to some
// resolvers, so "010.0.0.1" is refused rather than guessed); IPv6 groups of 1 to 4 hex digits with
// at most one "::" and an optional dotted-quad tail. No zone identifiers, no surrounding brackets.
std::optional<IpAddress> parse_ip_address(std::string_view text) noexcept;

// "address/prefix" with a decimal prefix of at most 32 (IPv4) or 128 (IPv6). Host bits below the
// prefix are accepted and cleared ("10.1.2.3/8" is 10.0.0.0/8).
std::optional<IpNetwork> parse_ip_network(std::string_view text) noexcept;

}  // namespace kestrun::proxy
