// Response-head parser: whole and piecewise feeding (dropping what each call consumed, interim
// responses included) must agree, at every scan level, and every view must lie inside the buffer.
//
// Input: byte 0 picks the request method and the piece size; the rest is the response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/http1/head_parser.h"
#include "engine/http1/head_scan.h"

using namespace kestrun;
using namespace kestrun::http1;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view buffer) {
  return part.empty() || (part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size());
}

// Prints total_consumed, which is summed over all calls, so whole and piecewise runs compare equal
// even though each call sees a different buffer.
std::string summarize(const ParseOutcome& out, std::size_t total_consumed, const ParsedResponseHead& h,
                      const std::vector<http::Field>& fields, std::string_view buffer) {
  // A response parse must never set an error status.
  check(out.consumed <= buffer.size() && out.error_status == 0);
  std::string s = std::to_string(static_cast<int>(out.status)) + "/" + std::to_string(total_consumed);
  if (out.status == ParseStatus::kError) return s + "/" + std::string(parse_error_name(out.error));
  if (out.status != ParseStatus::kDone) return s;
  const std::string_view head = buffer.substr(0, out.consumed);
  // A finished response has a three-digit status, and its reason view lies inside the consumed
  // head.
  check(h.status >= 100 && h.status <= 999 && inside(h.reason, head));
  check(h.body_kind == BodyKind::kLength ? h.content_length > 0 : h.content_length == 0);
  // An upgrade response must never also be keep-alive.
  check(!(h.is_upgrade && h.keep_alive));
  s += "/" + std::to_string(h.status) + std::string(body_kind_name(h.body_kind)) + std::to_string(h.content_length) +
       (h.keep_alive ? "k" : "") + (h.is_upgrade ? "u" : "") + (h.http10 ? "0" : "");
  for (const http::Field& f : fields) {
    check(inside(f.name, head) && inside(f.value, head));
    check(!f.name.empty() && http::is_token(f.name) && http::is_field_value(f.value));
    s += "|" + std::string(f.name) + ":" + std::string(f.value);
  }
  return s;
}

// Unlike the request harness, this one drops what each call consumed, interim responses included.
// Each call sees only input[front, k). With 12 input octets and a piece of 5, k takes 5, 10 and
// 12.
std::string parse(std::string_view input, std::optional<http::StandardMethod> method, std::size_t piece) {
  ResponseHeadParser parser;
  ParsedResponseHead head;
  std::vector<http::Field> fields;
  std::size_t front = 0;
  for (std::size_t k = std::min(piece, input.size());; k = std::min(k + piece, input.size())) {
    std::vector<char> copy(input.begin() + static_cast<std::ptrdiff_t>(front),
                           input.begin() + static_cast<std::ptrdiff_t>(k));
    const std::string_view buf(copy.data(), copy.size());
    const ParseOutcome out = parser.parse(buf, method, head, fields);
    front += out.consumed;
    // The summary is taken from the last call's buffer, which the views must lie inside.
    if (out.status != ParseStatus::kNeedMore || k == input.size())
      return summarize(out, front, head, fields, buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::optional<http::StandardMethod> method;
  // The low two bits pick the request method; 0 leaves it unset.
  switch (data[0] & 3) {
    case 1: method = http::StandardMethod::kHead; break;
    case 2: method = http::StandardMethod::kConnect; break;
    case 3: method = http::StandardMethod::kGet; break;
    default: break;
  }
  // 0x47 gives method kGet (0x47 & 3 = 3), and 0x47 >> 2 = 17, 17 % 16 = 1, so the piece is 2.
  const std::size_t piece = 1 + (data[0] >> 2) % 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // A piece as large as the input makes a single call. Empty input uses 1, and k = min(1, 0) = 0
  // still makes one call.
  const std::string whole = parse(input, method, input.size() == 0 ? 1 : input.size());
  check(parse(input, method, piece) == whole);
  const scan::Level level = scan::active_level();
  scan::set_level(scan::Level::kScalar);
  // The scalar-level rerun must match the whole-input answer. The previous level is restored
  // afterwards.
  check(parse(input, method, input.size() == 0 ? 1 : input.size()) == whole);
  scan::set_level(level);
  return 0;
}
