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
  Codec::Receipt receipt = codec.receive_request({copy.get(), bytes.size()}, head, fields);
  std::optional<std::string> got;
  if (receipt.outcome().status == ParseStatus::kDone) {
    got = std::string(head.target.text());
    for (const http::Field& f : fields) got->append(" ").append(f.name).append("=").append(f.value);
    if (keep) return std::nullopt;  // a failed build: the receipt ends uncommitted, nothing consumed
  }
  receipt.commit();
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
  {
    Codec::Receipt receipt = bad.receive_request(malformed, parsed, fields);
    EXPECT_EQ(receipt.outcome().status, ParseStatus::kError);
    receipt.commit();
  }
  EXPECT_EQ(bad.unread(), malformed);
  EXPECT_NE(bad.parse_error_status(), 0);
}

// The bytes after a head, read both straight from the caller's bytes and from the buffer, can be
// moved elsewhere (a body decoder) by the same commit that consumes the head.
TEST(Codec, CommitTakingRestHandsOverTheBytesAfterTheHead) {
  const std::string wire = "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /n";
  for (std::size_t split : {std::size_t(0), std::size_t(10), wire.size()}) {
    Codec codec(CodecOptions{});
    std::vector<http::Field> fields;
    ParsedRequestHead head;
    std::string taken;
    for (std::string_view part : {std::string_view(wire).substr(0, split), std::string_view(wire).substr(split)}) {
      Codec::Receipt receipt = codec.receive_request(part, head, fields);
      if (receipt.outcome().status != ParseStatus::kDone) {
        receipt.commit();
        continue;
      }
      taken = std::string(receipt.rest());
      receipt.commit_taking_rest();
    }
    EXPECT_EQ(taken, "abcGET /n") << split;
    EXPECT_EQ(codec.buffered(), 0u) << split;
  }
}

// Bytes put back go in front of what is buffered (they were read first), and the parser starts
// over from the new front.
TEST(Codec, PutBackGoesInFrontOfBufferedBytes) {
  const std::string first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string second = "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t consumed_prefix : {std::size_t(0), std::size_t(40), std::size_t(200)}) {
    Codec codec(CodecOptions{});
    // Leave a consumed prefix of a chosen size in the read buffer, then a partial head.
    codec.feed(std::string(consumed_prefix, 'x') + second.substr(0, 5));
    codec.consume(consumed_prefix);
    EXPECT_FALSE(step(codec, "").has_value());  // parser progress over the partial head
    codec.put_back(first);
    EXPECT_EQ(codec.unread(), first + second.substr(0, 5)) << consumed_prefix;
    EXPECT_EQ(step(codec, ""), "/1 Host=a") << consumed_prefix;
    EXPECT_EQ(step(codec, second.substr(5)), "/2 Host=a") << consumed_prefix;
    EXPECT_EQ(codec.buffered(), 0u);
  }
  Codec empty(CodecOptions{});
  empty.put_back("");
  EXPECT_EQ(empty.buffered(), 0u);
  empty.put_back(first);
  EXPECT_EQ(step(empty, ""), "/1 Host=a");
}

}  // namespace
}  // namespace kestrun::http1
