// Payload masking (RFC 6455 section 5.3): the vector and the portable word paths against a
// reference, at every length around their steps, every key phase and alignment, in place and into
// another buffer, with the input ending right before an unreadable page.
#include "engine/ws/mask.h"

#include <gtest/gtest.h>

#include <string>

#include "guarded.h"

namespace kestrun::ws {
namespace {

using Masker = std::size_t (*)(char*, const char*, std::size_t, MaskKey, std::size_t) noexcept;

std::string reference(std::string_view in, MaskKey key, std::size_t phase) {
  std::string out(in);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[(phase + i) % 4]);
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

class MaskPaths : public ::testing::TestWithParam<Masker> {};

TEST_P(MaskPaths, MatchesTheReferenceAtEveryLengthPhaseAndAlignment) {
  const Masker fn = GetParam();
  for (std::size_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 127, 128, 200, 4099}) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (std::size_t offset = 0; offset < 16; offset += 3) {
        const std::string in = pattern(n + offset).substr(offset);
        testing::Guarded src(in);
        std::string out(n + offset, '\0');
        const std::size_t next = fn(out.data() + offset, src.view().data(), n, kKey, phase);
        EXPECT_EQ(out.substr(offset), reference(in, kKey, phase)) << n << " " << phase << " " << offset;
        EXPECT_EQ(next, (phase + n) % 4);
        // In place, the payload ending at the guard page.
        fn(src.data(), src.data(), n, kKey, phase);
        EXPECT_EQ(src.view(), reference(in, kKey, phase));
      }
    }
  }
}

TEST_P(MaskPaths, PiecesContinueWhereThePreviousEnded) {
  const Masker fn = GetParam();
  const std::string in = pattern(100);
  const std::string whole = reference(in, kKey, 0);
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    std::string out(in.size(), '\0');
    const std::size_t phase = fn(out.data(), in.data(), cut, kKey, 0);
    fn(out.data() + cut, in.data() + cut, in.size() - cut, kKey, phase);
    EXPECT_EQ(out, whole) << cut;
  }
}

TEST_P(MaskPaths, MaskingTwiceRestoresThePayload) {
  const Masker fn = GetParam();
  std::string s = pattern(1000);
  const std::string original = s;
  fn(s.data(), s.data(), s.size(), kKey, 2);
  EXPECT_NE(s, original);
  fn(s.data(), s.data(), s.size(), kKey, 2);
  EXPECT_EQ(s, original);
}

std::string path_name(const ::testing::TestParamInfo<Masker>& param) {
  return param.index == 0 ? "Vector" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Paths, MaskPaths, ::testing::Values(&apply_mask, &apply_mask_portable), path_name);

TEST(Mask, Rfc6455Example) {
  // RFC 6455 section 5.7: "Hello" masked with 37 fa 21 3d.
  std::string s = "Hello";
  apply_mask(s.data(), s.data(), s.size(), kKey, 0);
  EXPECT_EQ(s, "\x7f\x9f\x4d\x51\x58");
}

}  // namespace
}  // namespace kestrun::ws
