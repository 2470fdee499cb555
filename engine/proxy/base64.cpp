/*
 * Encodes bytes as base64 with the alphabet below, writing four characters for each three input
 * bytes and padding a short final group with "=".
 */
#include "engine/proxy/base64.h"

#include <cstdint>

namespace kestrun::proxy {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void base64_encode(std::string_view data, std::string& out) {
  out.reserve(out.size() + base64_encoded_size(data.size()));
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // A one- or two-byte tail is shifted into the top of v with zeros below it, so "M" (0x4D) gives
  // indexes 19 and 16 and becomes "TQ==".
  std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += kAlphabet[v >> 18 & 63];
  out += kAlphabet[v >> 12 & 63];
  out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out += '=';
}

}  // namespace kestrun::proxy
