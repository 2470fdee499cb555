/*
 * Parses IPv4 and IPv6 addresses and "address/prefix" networks into 16-byte arrays, choosing the
 * family by whether the text contains a colon. A parsed network has its host bits cleared, and
 * contains() relies on that by comparing masked bytes of the candidate directly against the stored
 * address.
 */
#include "engine/proxy/ip.h"

#include <cstddef>

#include "engine/http/ip_text.h"

namespace kestrun::proxy {

std::optional<IpAddress> parse_ip_address(std::string_view text) noexcept {
  IpAddress ip;
  if (text.find(':') != std::string_view::npos) {
    ip.family = IpFamily::V6;
    if (!http::parse_ipv6_text(text, ip.bytes.data())) return std::nullopt;
  } else {
    ip.family = IpFamily::V4;
    if (!http::parse_ipv4_text(text, ip.bytes.data())) return std::nullopt;
  }
  return ip;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) noexcept {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> ip = parse_ip_address(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // At most three digits keeps the prefix below 1000, so the accumulation cannot overflow before
  // the width check.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > ip->bit_width()) return std::nullopt;
  for (unsigned bit = prefix; bit < ip->bit_width(); ++bit)
    ip->bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80U >> (bit % 8)));
  return IpNetwork{*ip, static_cast<std::uint8_t>(prefix)};
}

bool IpNetwork::contains(const IpAddress& ip) const noexcept {
  if (ip.family != address.family) return false;
  unsigned full = prefix / 8U;
  for (unsigned k = 0; k < full; ++k)
    if (ip.bytes[k] != address.bytes[k]) return false;
  unsigned rest = prefix % 8U;
  if (rest == 0) return true;
  // With prefix 12, one whole byte is compared and then byte 1 is masked with 0xF0. A remainder of
  // zero returns earlier, so /128 never indexes byte 16.
  auto mask = static_cast<std::uint8_t>(0xffU << (8 - rest));
  return (ip.bytes[full] & mask) == address.bytes[full];
}

}  // namespace kestrun::proxy
