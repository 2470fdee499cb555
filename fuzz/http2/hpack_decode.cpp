// HPACK decoder fuzzer. Input layout:
//   octet 0: bits 0-1 pick the local table limit (4096, 256, 0, 65536); bit 2 feeds every block in
//            two fragments as well as whole; bit 3 checks the encode/decode round trip
//   octet 1: where the split falls (a fraction of the block length, in 256ths)
//   then blocks, each a length octet followed by that many octets (the last may be short)
// Checks: no crash or sanitizer report; whole and split feeding agree on headers, status and table;
// headers that decoded re-encode and decode back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http2/hpack.h"

namespace {

using kestrun::http2::BlockPart;
using kestrun::http2::DecodeResult;
using kestrun::http2::DecodeStatus;
using kestrun::http2::HpackDecoder;
using kestrun::http2::HpackEncoder;
using kestrun::http2::HpackHeader;
using kestrun::http2::PseudoHeader;

struct Collected {
  std::string name;
  std::string value;
  PseudoHeader pseudo;
  bool operator==(const Collected&) const = default;
};

struct Outcome {
  DecodeResult result;
  std::vector<Collected> headers;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome decode_whole(HpackDecoder& d, std::string_view block) {
  Outcome out;
  out.result = d.decode(block, [&](const HpackHeader& h) {
    check(h.size() == h.field.name.size() + h.field.value.size() + 32);
    out.headers.push_back({std::string(h.field.name), std::string(h.field.value), h.pseudo});
    return true;
  });
  return out;
}

Outcome decode_split(HpackDecoder& d, std::string_view block, std::size_t cut) {
  Outcome out;
  auto sink = [&](const HpackHeader& h) {
    out.headers.push_back({std::string(h.field.name), std::string(h.field.value), h.pseudo});
    return true;
  };
  const std::string first(block.substr(0, cut));  // its own buffer, as a frame payload
  std::string_view in = first;
  out.result = d.decode(in, sink, BlockPart::First);
  if (out.result.status == DecodeStatus::Error) return out;
  std::string pending(in);
  pending.append(block.substr(cut));
  std::string_view rest = pending;
  out.result = d.decode(rest, sink, BlockPart::Continuation);
  return out;
}

bool same_tables(const HpackDecoder& a, const HpackDecoder& b) {
  if (a.table().count() != b.table().count() || a.table().size() != b.table().size()) return false;
  for (std::size_t i = 0; i < a.table().count(); ++i) {
    const auto x = a.table().get(i), y = b.table().get(i);
    if (x.field.name != y.field.name || x.field.value != y.field.value || x.pseudo != y.pseudo) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::uint32_t kLimits[] = {4096, 256, 0, 65536};
  const std::uint32_t limit = kLimits[data[0] & 3];
  const bool split = (data[0] & 4) != 0;
  const bool round_trip = (data[0] & 8) != 0;
  const unsigned cut_fraction = data[1];

  std::vector<std::string_view> blocks;
  for (std::size_t pos = 2; pos < size;) {
    const std::size_t len = data[pos++];
    const std::size_t take = len < size - pos ? len : size - pos;
    blocks.emplace_back(reinterpret_cast<const char*>(data + pos), take);
    pos += take;
  }

  HpackDecoder whole;
  HpackDecoder parts;
  HpackEncoder encoder;
  HpackDecoder mirror;  // decodes what the encoder writes
  whole.set_recv_header_table_size(limit);
  parts.set_recv_header_table_size(limit);

  for (std::string_view block : blocks) {
    const Outcome a = decode_whole(whole, block);
    if (split) {
      const Outcome b = decode_split(parts, block, block.size() * cut_fraction / 256);
      check(a.result.status == b.result.status);
      if (a.result.status != DecodeStatus::Done) check(a.result.error == b.result.error);
      check(a.headers == b.headers);
      check(same_tables(whole, parts));
    }
    if (a.result.status == DecodeStatus::Error) break;

    if (round_trip && a.result.status == DecodeStatus::Done) {
      std::string wire;
      encoder.begin_block(wire);
      for (std::size_t i = 0; i < a.headers.size(); ++i) {
        const Collected& h = a.headers[i];
        if (h.pseudo != PseudoHeader::None) {
          encoder.encode_pseudo(h.pseudo, h.value, wire);
        } else {
          const bool first_of_name = i == 0 || a.headers[i - 1].name != h.name;
          encoder.encode_field(h.name, h.value, first_of_name, (h.value.size() & 7) == 7, wire);
        }
      }
      const Outcome back = decode_whole(mirror, wire);
      check(back.result.status == DecodeStatus::Done);
      check(back.headers == a.headers);
      check(mirror.table().count() == encoder.table().count());
      check(mirror.table().size() == encoder.table().size());
    }
    if (a.result.status == DecodeStatus::NeedMore) break;  // a block cut short ends the connection
  }
  return 0;
}
