// Frame heads (RFC 6455 section 5.2): every length form, mask and bit parsed from a head that ends
// right before an unreadable page, every prefix reported as incomplete with the octets still
// needed, and heads written in the shortest form read back the same.
#include "engine/ws/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "guarded.h"

namespace kestrun::ws {
namespace {

using namespace std::string_literals;

// Each case gives a whole head and its expected fields. The size is 2 octets, plus 2 or 8
// extended-length octets, plus 4 mask octets when masked, so the last long case is 2 + 8 + 4 = 14.
TEST(FrameHead, ParsesEveryForm) {
  struct Case {
    std::string wire;
    bool fin;
    std::uint8_t rsv;
    std::uint8_t opcode;
    bool masked;
    std::uint64_t length;
    std::uint8_t size;
  };
  const Case cases[] = {
      {"\x81\x05"s, true, 0, 1, false, 5, 2},                                // RFC 6455 section 5.7
      {"\x01\x03"s, false, 0, 1, false, 3, 2},
      {"\x80\x02"s, true, 0, 0, false, 2, 2},
      {"\x89\x85\x37\xfa\x21\x3d"s, true, 0, 9, true, 5, 6},
      {"\xf2\x7d"s, true, kRsv1 | kRsv2 | kRsv3, 2, false, 125, 2},
      {"\x42\x7e\x00\x7e"s, false, kRsv1, 2, false, 126, 4},
      {"\x82\x7e\x01\x00"s, true, 0, 2, false, 256, 4},                      // RFC 6455 section 5.7
      {"\x82\xfe\xff\xff\x01\x02\x03\x04"s, true, 0, 2, true, 65535, 8},
      {"\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s, true, 0, 2, false, 65536, 10},  // section 5.7
      {"\x8f\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04"s, true, 0, 15, true, (1ull << 63) - 1, 14},
      // A length in a longer form than needed is read as given.
      {"\x82\x7e\x00\x05"s, true, 0, 2, false, 5, 4},
  };
  for (const Case& c : cases) {
    // The head sits right before an unreadable page, so a parser that reads even one octet past
    // the head crashes the test.
    testing::Guarded g(c.wire);
    const HeadParse r = parse_frame_head(g.view());
    ASSERT_EQ(r.status, HeadStatus::kDone) << ::testing::PrintToString(c.wire);
    EXPECT_EQ(r.head.fin, c.fin);
    EXPECT_EQ(r.head.rsv, c.rsv);
    EXPECT_EQ(r.head.opcode, c.opcode);
    EXPECT_EQ(r.head.masked, c.masked);
    EXPECT_EQ(r.head.length, c.length);
    EXPECT_EQ(r.head.size, c.size);
    if (c.masked) {
      // A masked head's key is its last four octets.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.head.mask.data()), 4), c.wire.substr(c.size - 4));
    }
    // Every strict prefix must be incomplete. Below two octets the form is unknown, so 2 are
    // needed; from two on, the length code and mask bit fix the whole size. For example, 3 octets
    // of "\x82\x7e\x01\x00" report 4 needed.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      testing::Guarded prefix(std::string_view(c.wire).substr(0, n));
      const HeadParse p = parse_frame_head(prefix.view());
      EXPECT_EQ(p.status, HeadStatus::kNeedMore);
      EXPECT_EQ(p.needed, n < 2 ? 2u : c.size);
    }
  }
}

TEST(FrameHead, SixtyFourBitLengthWithTheTopBitSetIsAnError) {
  // The 64-bit form with its top bit set is refused, while the largest value below it, (1 << 63) -
  // 1, parses above.
  testing::Guarded g("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(parse_frame_head(g.view()).status, HeadStatus::kError);
}

TEST(FrameHead, WritesTheShortestFormAndReadsItBack) {
  const MaskKey key = {1, 2, 3, 4};
  // The lengths sit on form boundaries: 125 is the last 7-bit length, 126 through 65535 take the
  // 16-bit form, and larger ones take the 64-bit form.
  for (std::uint64_t length : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 32, (1ull << 63) - 1}) {
    for (const MaskKey* mask : {static_cast<const MaskKey*>(nullptr), &key}) {
      char out[kMaxHeadSize];
      // Fin follows the length's parity, so both values are written and read back.
      const std::size_t n = write_frame_head(out, length % 2 == 0, kRsv1, Opcode::kBinary, length, mask);
      EXPECT_EQ(n, frame_head_size(length, mask != nullptr));
      const HeadParse r = parse_frame_head({out, n});
      ASSERT_EQ(r.status, HeadStatus::kDone);
      EXPECT_EQ(r.head.length, length);
      EXPECT_EQ(r.head.fin, length % 2 == 0);
      EXPECT_EQ(r.head.rsv, kRsv1);
      EXPECT_EQ(r.head.opcode, 2);
      EXPECT_EQ(r.head.masked, mask != nullptr);
      if (mask != nullptr) {
        EXPECT_EQ(r.head.mask, key);
      }
    }
  }
}

TEST(Opcodes, KnownAndControl) {
  for (int op = 0; op < 16; ++op) {
    const auto o = static_cast<std::uint8_t>(op);
    // Exactly opcodes 0, 1, 2, 8, 9 and 10 are known, yet every opcode from 8 up counts as
    // control.
    EXPECT_EQ(is_known_opcode(o), op == 0 || op == 1 || op == 2 || op == 8 || op == 9 || op == 10) << op;
    EXPECT_EQ(is_control(o), op >= 8) << op;
  }
}

}  // namespace
}  // namespace kestrun::ws
