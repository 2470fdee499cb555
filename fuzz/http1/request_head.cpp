// Request-head parser: the same bytes must give the same answer fed whole or in pieces, at every
// scan level, and every view handed out must lie inside the buffer.
//
// Input: byte 0 picks the options, byte 1 the piece size; the rest is the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// An empty view passes whatever its pointer is, because it names no octets.
bool inside(std::string_view part, std::string_view buffer) {
  return part.empty() || (part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size());
}

// The outcome and everything decided, flattened for comparison.
std::string summarize(const ParseOutcome& out, const ParsedRequestHead& h, const std::vector<http::Field>& fields,
                      std::string_view buffer) {
  // Every summary starts with the status and the consumed count, so an error, a wait and a result
  // with equal counts still compare unequal.
  std::string s = std::to_string(static_cast<int>(out.status)) + "/" + std::to_string(out.consumed);
  if (out.status == ParseStatus::kError) {
    check(out.consumed <= buffer.size());
    return s + "/" + std::string(parse_error_name(out.error)) + "/" + std::to_string(out.error_status);
  }
  if (out.status != ParseStatus::kDone) return s;
  // A finished head must consume at least one octet. Every view below is checked against the
  // consumed head only, not against any bytes past it.
  check(out.consumed > 0 && out.consumed <= buffer.size());
  const std::string_view head = buffer.substr(0, out.consumed);
  check(inside(h.target.text(), head));
  check(h.target.canonical().size() == h.target.canonical_size());
  // A length-framed body must have a positive length. Any other body kind must report zero.
  check(h.body_kind == BodyKind::kLength ? h.content_length > 0 : h.content_length == 0);
  check(h.content_length <= kMaxContentLength);
  s += "/" + std::string(h.method.text()) + " " + h.target.canonical() + " " + std::string(body_kind_name(h.body_kind)) +
       std::to_string(h.content_length) + (h.keep_alive ? "k" : "") + (h.expect_continue ? "e" : "") +
       (h.is_upgrade ? "u" : "") + (h.http10 ? "0" : "") + (h.allow_trailers ? "t" : "");
  for (const http::Field& f : fields) {
    check(inside(f.name, head) && inside(f.value, head));
    check(!f.name.empty() && http::is_token(f.name) && http::is_field_value(f.value));
    s += "|" + std::string(f.name) + ":" + std::string(f.value);
  }
  return s;
}

std::string parse_whole(std::string_view input, const RequestParserOptions& options) {
  RequestHeadParser parser(options);
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  // An exactly sized copy, so ASan sees any over-read.
  std::vector<char> copy(input.begin(), input.end());
  const std::string_view buf(copy.data(), copy.size());
  return summarize(parser.parse(buf, head, fields), head, fields, buf);
}

// Reparses ever longer prefixes with one parser, each from a fresh exactly sized copy. With 10
// input bytes and a piece of 4, the prefixes are 4, 8 and 10 bytes.
std::string parse_pieces(std::string_view input, const RequestParserOptions& options, std::size_t piece) {
  RequestHeadParser parser(options);
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  std::string last = "1/0";
  // On empty input k starts at 0, so one parse of an empty buffer runs. The return below then
  // fires because k equals the input size.
  for (std::size_t k = std::min(piece, input.size());; k = std::min(k + piece, input.size())) {
    std::vector<char> copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(k));
    const std::string_view buf(copy.data(), copy.size());
    const ParseOutcome out = parser.parse(buf, head, fields);
    last = summarize(out, head, fields, buf);
    // Stops at the first answer other than kNeedMore, or once the whole input has been offered.
    if (out.status != ParseStatus::kNeedMore || k == input.size()) return last;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  RequestParserOptions options;
  if (data[0] & 1) options.ignore_invalid_headers = true;
  // The high nibble becomes the header limit: 0x32 sets bit 1 and gives max_headers 3. A byte with
  // bit 1 clear keeps the default.
  if (data[0] & 2) options.max_headers = static_cast<std::size_t>(data[0] >> 4);
  // Piece sizes run from 1 to 16 octets.
  const std::size_t piece = 1 + data[1] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string whole = parse_whole(input, options);
  const std::string pieces = parse_pieces(input, options, piece);
  // The one expected difference: the HTTP/2 preface is recognised only when 24 bytes are present.
  if (whole != pieces) check(whole.find("version_h2") != std::string::npos && pieces.find("/version/") != std::string::npos);

  // Repeats the whole parse at the scalar level, which must agree with the faster level. The
  // previous level is restored after the repeat.
  const scan::Level level = scan::active_level();
  scan::set_level(scan::Level::kScalar);
  check(parse_whole(input, options) == whole);
  scan::set_level(level);
  return 0;
}
