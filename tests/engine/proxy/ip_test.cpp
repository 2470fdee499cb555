/*
 * Tests for IP address and network parsing: two helpers build expected IpAddress values byte by
 * byte, then table-driven cases check that parse_ip_address accepts the IPv4 and IPv6 text forms
 * and rejects malformed ones, and that parse_ip_network parses prefixes and answers contains. Each
 * expectation streams the input text so a failure names the case.
 */
#include "engine/proxy/ip.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace kestrun::proxy {
namespace {

// Only the first four bytes are set; the rest keep IpAddress's default values.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = IpFamily::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// Each 16-bit group is stored big-endian in two bytes, so 0x2001 becomes 0x20 then 0x01.
IpAddress v6(std::array<std::uint16_t, 8> groups) {
  IpAddress ip;
  ip.family = IpFamily::V6;
  for (std::size_t k = 0; k < 8; ++k) {
    ip.bytes[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    ip.bytes[2 * k + 1] = static_cast<std::uint8_t>(groups[k]);
  }
  return ip;
}

TEST(IpAddress, ParsesTheTextForms) {
  struct Case {
    std::string_view text;
    IpAddress expected;
  };
  const Case cases[] = {
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"10.1.2.3", v4(10, 1, 2, 3)},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:DB8::8:800:200C:417A", v6({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:0:0:0::8", v6({1, 0, 0, 0, 0, 0, 0, 8})},
      {"::ffff:192.0.2.128", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"0001:0db8::", v6({1, 0xdb8, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_address(c.text);
    // ASSERT ends the test before an empty optional would be dereferenced.
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(*ip, c.expected) << c.text;
  }
}

TEST(IpAddress, RefusesMalformedText) {
  // Rejects leading zeros in octets, octets above 255, surrounding spaces, brackets, zone
  // suffixes, wrong group counts, double compression and host names.
  for (std::string_view text :
       {"", "1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.-4", "01.2.3.4", "1.2.3.04", "1..2.3", "1.2.3.4.",
        " 1.2.3.4", "1.2.3.4 ", "0x1.2.3.4", "1234.1.1.1", ":", ":::", "1:::2", "1::2::3", ":1::", "1::2:",
        "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::", "g::",
        "[::1]", "::1%eth0", "1.2.3.4::", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "example.com"})
    EXPECT_FALSE(parse_ip_address(text)) << text;
}

TEST(IpNetwork, ParsesPrefixesAndContains) {
  struct Case {
    std::string_view network;
    std::string_view address;
    bool contained;
  };
  // For fe80::/10 the first ten bits must be 1111111010: febf keeps them, while fec0 turns the
  // tenth bit to 1.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits are cleared
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // families never mix
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::1/128", "::1", true},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto network = parse_ip_network(c.network);
    auto address = parse_ip_address(c.address);
    ASSERT_TRUE(network) << c.network;
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(network->contains(*address), c.contained) << c.network << " " << c.address;
  }
  // The stored network address has its host bits cleared.
  EXPECT_EQ(parse_ip_network("10.9.9.9/8")->address, *parse_ip_address("10.0.0.0"));
  // Rejects a missing or empty prefix, prefixes beyond 32 or 128, signs, spaces, a second slash
  // and a missing address.
  for (std::string_view text : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/+8", "10.0.0.0/8/8",
                                "10.0.0.0/ 8", "10.0.0.0/1000", "example.com/8", "/8"})
    EXPECT_FALSE(parse_ip_network(text)) << text;
}

}  // namespace
}  // namespace kestrun::proxy
