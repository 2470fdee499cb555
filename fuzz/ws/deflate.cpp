// permessage-deflate's inflate path on arbitrary compressed data, and the compressor's round trip.
//
// Input: one control octet, then data. The control octet picks the output limit, the piece size,
// the compressor's window bits and context takeover. Checks:
//   - inflating the data whole and in pieces gives the same status and output, never more than
//     one octet past the limit (a decompression bomb is cut short), and no crash or UB;
//   - the data compressed as two messages inflates back to exactly the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/ws/deflate.h"

using namespace kestrun::ws;

namespace {

struct Inflated {
  InflateStatus status;
  std::string out;
};

Inflated inflate_all(std::string_view data, std::size_t step, std::uint64_t limit) {
  Decompressor d(false);
  Buffer out;
  InflateStatus s = InflateStatus::kOk;
  for (std::size_t pos = 0; pos < data.size() && s == InflateStatus::kOk; pos += step)
    s = d.feed(data.substr(pos, step), out, limit);
  if (s == InflateStatus::kOk) s = d.finish(out, limit);
  if (out.size() > limit + 1) std::abort();
  return {s, std::string(out.view())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::uint64_t kLimits[] = {0, 1, 100, 1 << 16};
  const std::uint64_t limit = kLimits[control & 3];
  static constexpr std::size_t kSteps[] = {1, 3, 17, 1 << 20};
  const std::size_t step = kSteps[(control >> 2) & 3];

  const Inflated whole = inflate_all(input, input.size() ? input.size() : 1, limit);
  const Inflated pieces = inflate_all(input, step, limit);
  if (whole.status != pieces.status) std::abort();
  if (whole.status == InflateStatus::kOk && whole.out != pieces.out) std::abort();

  const auto bits = static_cast<std::uint8_t>(9 + ((control >> 4) % 7));
  const bool no_takeover = (control & 0x80) != 0;
  Compressor c(bits, no_takeover);
  Decompressor d(no_takeover);
  const std::size_t half = input.size() / 2;
  for (std::string_view message : {input.substr(0, half), input.substr(half)}) {
    Buffer wire;
    c.compress(message, wire);
    Buffer back;
    if (d.feed(wire.view(), back, input.size()) != InflateStatus::kOk) std::abort();
    if (d.finish(back, input.size()) != InflateStatus::kOk) std::abort();
    if (back.view() != message) std::abort();
  }
  return 0;
}
