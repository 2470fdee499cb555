// The codec's read buffer around head parsing: heads parsed straight from the caller's bytes when
// nothing is buffered must behave exactly as heads parsed from the buffer.
#include "engine/http1/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::http1 {
namespace {

// One receive step as the binding runs it, on a heap copy of `bytes` freed right after the call:
// a view kept into the caller's bytes past the call trips ASan.
std::optional<std::string> step(Codec& codec, std::string_view bytes, bool keep = false) {
  if (bytes.empty() && codec.buffered() == 0) return std::nullopt;
  auto copy = std::make_unique<char[]>(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  std::vector<http::Field> fields;
  ParsedRequestHead head;
  const ParseOutcome outcome = codec.receive_request({copy.get(), bytes.size()}, head, fields);
  std::optional<std::string> got;
  if (outcome.status == ParseStatus::kDone) {
    got = std::string(head.target.text());
    for (const http::Field& f : fields) got->append(" ").append(f.name).append("=").append(f.value);
    if (keep) {
      codec.keep_received();  // a failed build: nothing consumed
      return std::nullopt;
    }
  }
  codec.finish_request_parse(outcome, head);
  return got;
}

TEST(Codec, EverySplitOfPipelinedHeadsParsesTheSame) {
  const std::string stream = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nX-Y: b\r\n\r\nGET /3 HT";
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    Codec codec(CodecOptions{});
    std::vector<std::string> heads;
    for (std::string_view part : {std::string_view(stream).substr(0, i), std::string_view(stream).substr(i)}) {
      for (std::string_view bytes = part;; bytes = {}) {
        std::optional<std::string> got = step(codec, bytes);
        if (!got) break;
        heads.push_back(*got);
      }
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"/1 Host=a", "/2 X-Y=b"})) << i;
    EXPECT_EQ(codec.unread(), "GET /3 HT") << i;
  }
}

TEST(Codec, KeepReceivedLeavesEveryByteBuffered) {
  const std::string head = "GET /k HTTP/1.1\r\nHost: a\r\n\r\nrest";
  Codec codec(CodecOptions{});
  EXPECT_FALSE(step(codec, head, /*keep=*/true).has_value());
  EXPECT_EQ(codec.unread(), head);
  EXPECT_EQ(step(codec, ""), "/k Host=a");
  EXPECT_EQ(codec.unread(), "rest");
  // A failed parse consumes nothing either way and leaves the bytes for inspection.
  Codec bad(CodecOptions{});
  std::vector<http::Field> fields;
  ParsedRequestHead parsed;
  const std::string_view malformed = "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n";
  const ParseOutcome outcome = bad.receive_request(malformed, parsed, fields);
  EXPECT_EQ(outcome.status, ParseStatus::kError);
  bad.finish_request_parse(outcome, parsed);
  EXPECT_EQ(bad.unread(), malformed);
}

}  // namespace
}  // namespace kestrun::http1
