// permessage-deflate's compressor and decompressor (RFC 7692 section 7.2): round trips with and
// without context takeover at each window size, the sync-flush tail left off, inflating fed in any
// pieces, the output bound (a decompression bomb stops one octet past the limit), a peer stream
// that ends with BFINAL, and corrupt input.
#include "engine/ws/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace kestrun::ws {
namespace {

std::string text(std::size_t n, unsigned seed) {
  static constexpr std::string_view kWords[] = {"frame ", "mask ", "deflate ", "κόσμε ", "\x00\x01 "};
  std::string s;
  while (s.size() < n) s += kWords[(seed = seed * 1103515245 + 12345) >> 16 & 3];
  s.resize(n);
  return s;
}

std::string compressed(Compressor& c, std::string_view message) {
  Buffer out;
  c.compress(message, out);
  return std::string(out.view());
}

std::string inflated(Decompressor& d, std::string_view data, std::uint64_t limit = 1 << 30,
                     InflateStatus expect = InflateStatus::kOk) {
  Buffer out;
  InflateStatus s = d.feed(data, out, limit);
  if (s == InflateStatus::kOk) s = d.finish(out, limit);
  EXPECT_EQ(s, expect);
  return std::string(out.view());
}

TEST(Deflate, RoundTripsAtEveryWindowWithAndWithoutTakeover) {
  for (std::uint8_t bits = 9; bits <= 15; ++bits) {
    for (bool no_takeover : {false, true}) {
      Compressor c(bits, no_takeover);
      Decompressor d(no_takeover);
      std::size_t previous = 0;
      for (unsigned i = 0; i < 6; ++i) {
        const std::string message = text(i == 0 ? 0 : 700 * i, 3);  // the same words each time
        const std::string wire = compressed(c, message);
        // The sync flush's empty stored block (00 00 FF FF) is never on the wire.
        EXPECT_FALSE(wire.size() >= 4 && wire.substr(wire.size() - 4) == std::string("\0\0\xff\xff", 4));
        EXPECT_EQ(inflated(d, wire), message) << int(bits) << " " << no_takeover << " " << i;
        if (i == 2) previous = wire.size();
        // With takeover a repeated message costs a few back-references; without, the full price.
        if (i == 3) {
          const std::string again = compressed(c, text(2100, 3));
          EXPECT_EQ(inflated(d, again), text(2100, 3));
          if (no_takeover) {
            EXPECT_GT(again.size(), previous);
          } else if (bits >= 12) {  // the earlier copy is within a 4 KiB window
            EXPECT_LT(again.size(), 40u);
          }
        }
      }
    }
  }
}

TEST(Deflate, EightBitWindowsAreNotCompressed) {
  EXPECT_FALSE(Compressor(8, false).enabled());
  EXPECT_TRUE(Compressor(9, false).enabled());
}

TEST(Deflate, InflatesPiecesLikeTheWhole) {
  Compressor c(15, false);
  const std::string message = text(5000, 9);
  const std::string wire = compressed(c, message);
  for (std::size_t step : {1u, 2u, 7u, 100u}) {
    Decompressor d(false);
    Buffer out;
    for (std::size_t at = 0; at < wire.size(); at += step)
      ASSERT_EQ(d.feed(std::string_view(wire).substr(at, step), out, 1 << 20), InflateStatus::kOk);
    ASSERT_EQ(d.finish(out, 1 << 20), InflateStatus::kOk);
    EXPECT_EQ(out.view(), message) << step;
  }
}

TEST(Deflate, OutputStopsJustPastTheLimit) {
  Compressor c(15, false);
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = compressed(c, zeros);
  ASSERT_LT(bomb.size(), 16u << 10);
  struct Case {
    std::uint64_t limit;
    InflateStatus status;
  };
  for (const Case k : {Case{zeros.size(), InflateStatus::kOk}, Case{zeros.size() - 1, InflateStatus::kTooBig},
                       Case{1000, InflateStatus::kTooBig}, Case{0, InflateStatus::kTooBig}}) {
    Decompressor d(false);
    const std::string out = inflated(d, bomb, k.limit, k.status);
    EXPECT_LE(out.size(), k.limit + 1);
  }
}

TEST(Deflate, PeerStreamEndedWithBfinalStartsAgain) {
  // A peer that finishes its DEFLATE stream per message (Z_FINISH: a final block) instead of flushing.
  Decompressor d(false);
  for (const std::string& message : {std::string("first message"), std::string("second message")}) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string wire(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    z.next_out = reinterpret_cast<Bytef*>(wire.data());
    z.avail_out = static_cast<uInt>(wire.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    wire.resize(wire.size() - z.avail_out);
    deflateEnd(&z);
    EXPECT_EQ(inflated(d, wire), message);
  }
}

TEST(Deflate, CorruptInputIsAnError) {
  for (const std::string& wire : {std::string("\xff\xff\xff"), std::string("\x07\x00", 2), std::string("\x00\x05\x00\x00\x00", 5)}) {
    Decompressor d(false);
    Buffer out;
    InflateStatus s = d.feed(wire, out, 1 << 20);
    if (s == InflateStatus::kOk) s = d.finish(out, 1 << 20);
    EXPECT_EQ(s, InflateStatus::kError) << ::testing::PrintToString(wire);
  }
}

}  // namespace
}  // namespace kestrun::ws
