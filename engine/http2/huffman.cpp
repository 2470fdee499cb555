#include "engine/http2/huffman.h"

#include <bit>
#include <cstring>

namespace kestrun::http2 {

namespace {

// RFC 7541 Appendix B: {code, length in bits} for symbols 0 to 255 and EOS (256).
constexpr std::array<HuffmanCode, 257> kCodes = {{
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},  // 0
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},  // 6
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},  // 12
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},  // 18
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},  // 24
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},  // 30
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},  // 36
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},  // 42
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},  // 48
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},  // 54
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},  // 60
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},  // 66
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},  // 72
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},  // 78
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},  // 84
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},  // 90
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},  // 96
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},  // 102
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},  // 108
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},  // 114
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},  // 120
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},  // 126
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},  // 132
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},  // 138
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},  // 144
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},  // 150
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},  // 156
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},  // 162
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},  // 168
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},  // 174
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},  // 180
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},  // 186
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},  // 192
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},  // 198
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},  // 204
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},  // 210
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},  // 216
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},  // 222
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},  // 228
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},  // 234
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},  // 240
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},  // 246
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30},  // 252
}};

// The code is canonical: codes of equal length are consecutive in symbol order and each length
// continues from the previous one. Checking that catches a mistyped entry at compile time.
constexpr bool codes_are_canonical() {
  std::uint64_t code = 0;
  unsigned prev_len = 0;
  bool first = true;
  for (unsigned len = 1; len <= 30; ++len) {
    for (std::size_t s = 0; s < kCodes.size(); ++s) {
      if (kCodes[s].length != len) continue;
      if (!first) code = (code + 1) << (len - prev_len);
      first = false;
      prev_len = len;
      if (kCodes[s].bits != code) return false;
    }
  }
  return code == (std::uint64_t{1} << 30) - 1;  // EOS, the last code, is 30 one bits
}
static_assert(codes_are_canonical(), "Huffman table does not match RFC 7541 Appendix B");

// Decoding reads 8 bits at a time. Table 0 is indexed by the first 8 bits of a code; a code longer
// than 8 bits continues in a sub-table indexed by the next 8 bits. An entry is either a symbol with
// the bits of the index its code uses (1 to 8), or, with `bits` 0, a link to the sub-table that
// continues the code, where sub-table 0 means no such code. The length is a byte of its own so the
// lookup that the next index waits on loads it directly.
constexpr std::size_t kDecodeTableCount = 15;

struct DecodeEntry {
  std::uint8_t value = 0;  // the symbol, or the sub-table of a link
  std::uint8_t bits = 0;   // bits of the index the code uses; 0 for a link
};

struct DecodeTables {
  std::array<std::array<DecodeEntry, 256>, kDecodeTableCount> entries{};  // all "no such code" at first
  std::size_t used = 1;
};

constexpr DecodeTables build_decode_tables() {
  DecodeTables t;
  // EOS stays impossible: it must never be decoded as a symbol (RFC 7541 section 5.2).
  for (std::size_t sym = 0; sym < kHuffmanEos; ++sym) {
    const std::uint32_t code = kCodes[sym].bits;
    const unsigned len = kCodes[sym].length;
    std::size_t table = 0;
    unsigned consumed = 0;
    while (len - consumed > 8) {
      const std::size_t octet = (code >> (len - consumed - 8)) & 0xFF;
      DecodeEntry& e = t.entries[table][octet];
      if (e.value == 0) {
        if (t.used == kDecodeTableCount) throw "too many Huffman sub-tables";
        e.value = static_cast<std::uint8_t>(t.used);
        ++t.used;
      }
      table = e.value;
      consumed += 8;
    }
    const unsigned rest = len - consumed;  // 1 to 8
    const std::size_t first = static_cast<std::size_t>(code & ((1u << rest) - 1)) << (8 - rest);
    for (std::size_t j = 0; j < (std::size_t{1} << (8 - rest)); ++j)
      t.entries[table][first + j] = {static_cast<std::uint8_t>(sym), static_cast<std::uint8_t>(rest)};
  }
  return t;
}

constexpr DecodeTables kDecode = build_decode_tables();
static_assert(kDecode.used == kDecodeTableCount, "the code needs the root table and 14 sub-tables");

constexpr std::array<std::uint8_t, 256> kLengths = [] {
  std::array<std::uint8_t, 256> lengths{};
  for (std::size_t s = 0; s < 256; ++s) lengths[s] = kCodes[s].length;
  return lengths;
}();

}  // namespace

const std::array<HuffmanCode, 257> kHuffmanCodes = kCodes;

std::size_t huffman_encoded_length(std::string_view in) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  std::size_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;  // independent sums keep the loads in flight
  for (; n >= 4; p += 4, n -= 4) {
    b0 += kLengths[p[0]];
    b1 += kLengths[p[1]];
    b2 += kLengths[p[2]];
    b3 += kLengths[p[3]];
  }
  for (; n > 0; ++p, --n) b0 += kLengths[*p];
  return (b0 + b1 + b2 + b3 + 7) / 8;
}

char* huffman_encode(std::string_view in, char* out) noexcept {
  std::uint64_t acc = 0;
  unsigned pending = 0;  // bits in acc not yet written; below 32 between symbols, so a code fits
  for (char c : in) {
    const HuffmanCode& code = kCodes[static_cast<unsigned char>(c)];
    acc = (acc << code.length) | code.bits;
    pending += code.length;
    if (pending >= 32) {
      pending -= 32;
      const auto word = static_cast<std::uint32_t>(acc >> pending);
      out[0] = static_cast<char>(word >> 24);
      out[1] = static_cast<char>(word >> 16);
      out[2] = static_cast<char>(word >> 8);
      out[3] = static_cast<char>(word);
      out += 4;
    }
  }
  while (pending >= 8) {
    pending -= 8;
    *out++ = static_cast<char>(static_cast<std::uint8_t>(acc >> pending));
  }
  if (pending > 0)  // pad with the most significant bits of EOS
    *out++ = static_cast<char>(static_cast<std::uint8_t>((acc << (8 - pending)) | (0xFFu >> pending)));
  return out;
}

namespace {

// The 8 octets at `p` as one big-endian word.
std::uint64_t load_be64(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Decoding of the last octets, fewer than 8, which the fast loop cannot load with one word load.
// The top `avail` bits of `buf` are the next bits of the stream, decoding stands at a code boundary,
// and any bits below them are those that follow. The top `more` bits of `word` are the bits after
// `avail`, the rest zero. Every lookup made with 8 bits left sees the next 8 bits of the stream;
// with fewer, the rest of the index is zero.
bool decode_tail(std::uint64_t buf, unsigned avail, std::uint64_t word, unsigned more, char*& out) noexcept {
  // Takes in what fits whenever bits are still waiting: that test stays predictable, unlike one on
  // the bits in hand, which change with every code.
  const auto refill = [&] {
    if (more != 0) {
      buf |= word >> avail;
      const unsigned taken = more < 63 - avail ? more : 63 - avail;  // `avail` stays below 64
      word <<= taken;
      more -= taken;
      avail += taken;
    }
  };
  std::size_t table = 0;  // the table that continues the current code; 0 at a code boundary
  for (;;) {
    refill();
    if (avail < 8) break;  // `word` is used up
    DecodeEntry e = kDecode.entries[0][buf >> 56];
    if (e.bits == 0) [[unlikely]] {
      // A long code: at most 30 bits, read by 8-bit lookups. Those find 8 bits while the input
      // lasts: after the refill either `word` is used up or `avail` is 55 or more.
      do {
        table = e.value;
        if (table == 0) [[unlikely]]
          return false;
        buf <<= 8;
        avail -= 8;
        if (avail < 8) break;
        e = kDecode.entries[table][buf >> 56];
      } while (e.bits == 0);
      if (avail < 8) break;
      table = 0;
    }
    *out++ = static_cast<char>(e.value);
    buf <<= e.bits;
    avail -= e.bits;
  }
  // Fewer than 8 bits are left, followed by zeros. They may still complete codes: the tail of a
  // long code that began in earlier octets can be followed by a whole short one (e.g. ")a" can end
  // in 2 + 5 bits), so keep going while a code fits.
  while (avail > 0) {
    const DecodeEntry e = kDecode.entries[table][buf >> 56];
    if (e.bits == 0 || e.bits > avail) break;
    *out++ = static_cast<char>(e.value);
    buf <<= e.bits;
    avail -= e.bits;
    table = 0;
  }
  // What remains must be padding: fewer than 8 bits of EOS's prefix, i.e. all ones, outside any code.
  const std::uint64_t ones = avail == 0 ? 0 : ~std::uint64_t{0} << (64 - avail);
  return table == 0 && (buf & ones) == ones;
}

}  // namespace

bool huffman_decode(std::string_view in, char* out, std::size_t& out_len) noexcept {
  char* const start = out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  // Unread bits, left-aligned: the top `avail` bits are the next bits of the stream. Bits below
  // them may already hold the octets that follow, which the next refill ORs in again unchanged.
  std::uint64_t buf = 0;
  unsigned avail = 0;
  // While 8 octets remain, refill to at least 56 bits, then decode up to 7 codes without looking at
  // the input: from one lookup to the next the chain is a shift, a load and a shift.
  while (end - p >= 8) {
    buf |= load_be64(p) >> avail;
    p += (63 - avail) >> 3;
    avail |= 56;
    DecodeEntry e = kDecode.entries[0][buf >> 56];
    int run = 0;
    if (e.bits == 0) [[unlikely]] {
      // A code longer than 8 bits: at most 30, read by 8-bit lookups within 32 of the 56 bits.
      // It leaves 26 bits, enough for 3 more lookups in this run.
      run = 3;
      do {
        if (e.value == 0) [[unlikely]]
          return false;
        buf <<= 8;
        avail -= 8;
        e = kDecode.entries[e.value][buf >> 56];
      } while (e.bits == 0);
    }
    for (;; ++run) {
      *out++ = static_cast<char>(e.value);
      buf <<= e.bits;
      avail -= e.bits;
      // After a first code of at most 8 bits, 6 further lookups still find 8 bits each.
      if (run == 6) break;
      e = kDecode.entries[0][buf >> 56];
      if (e.bits == 0) break;
    }
  }
  // The last octets as one left-aligned word: loaded with the octets before them when the input
  // is that long, else one at a time.
  const auto rest = static_cast<unsigned>(end - p);
  std::uint64_t word = 0;
  if (rest > 0) {
    if (in.size() >= 8) {
      word = load_be64(end - 8) << (64 - 8 * rest);
    } else {
      for (unsigned k = 0; k < rest; ++k) word |= std::uint64_t{p[k]} << (56 - 8 * k);
    }
  }
  if (!decode_tail(buf, avail, word, 8 * rest, out)) [[unlikely]]
    return false;
  out_len = static_cast<std::size_t>(out - start);
  return true;
}

}  // namespace kestrun::http2
