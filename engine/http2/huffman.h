// The HPACK Huffman code (RFC 7541 section 5.2 and Appendix B).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::http2 {

struct HuffmanCode {
  std::uint32_t bits;   // the code, right-aligned
  std::uint8_t length;  // in bits, 5 to 30
};

// RFC 7541 Appendix B, indexed by symbol; symbol 256 is EOS.
inline constexpr std::size_t kHuffmanEos = 256;
extern const std::array<HuffmanCode, 257> kHuffmanCodes;

// Octets huffman_encode() writes for `in`.
std::size_t huffman_encoded_length(std::string_view in) noexcept;

// The most octets huffman_encode() can write for `len` input octets (the longest code is 30 bits).
constexpr std::size_t huffman_encoded_max(std::size_t len) noexcept { return (len * 30 + 7) / 8; }

// Writes huffman_encoded_length(in) octets to `out`, the last padded with one bits; returns the end.
char* huffman_encode(std::string_view in, char* out) noexcept;

// The most octets huffman_decode() can write for `encoded_len` input octets (the shortest code is 5
// bits, so 8 input octets hold at most 12 symbols).
constexpr std::size_t huffman_decoded_max(std::size_t encoded_len) noexcept { return encoded_len * 8 / 5; }

// Decodes `in` into `out` (room for huffman_decoded_max(in.size()) octets). Returns false when the
// input holds an impossible code or the EOS symbol, ends inside a code, or is padded with more than
// 7 bits or with bits that are not all ones (RFC 7541 section 5.2). `out_len` is set on success.
[[nodiscard]] bool huffman_decode(std::string_view in, char* out, std::size_t& out_len) noexcept;

}  // namespace kestrun::http2
