/*
 * Tests the HTTP/1 body encoder, which frames a response body by a fixed length, by chunked
 * transfer coding or by closing the connection, and then finishes it. frame() turns each user
 * chunk into a FramedChunk. The chunk is either a passthrough view of the caller's bytes or a size
 * line, body and CRLF to be written. end(), end_body and end_body_with_trailers produce the
 * closing bytes, or an abort error when a length body is short, and the two helpers empty the
 * encoder slot. head_and_body joins a head and a whole body in one buffer. render sizes an exact
 * block from size() and checks that write() stops there.
 */
#include "engine/http1/body_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrun::http1 {
namespace {

using http::Field;

// Writes into a block of exactly size() bytes (ASan catches a longer write) and checks that
// write() ends where size() said.
template <typename Parts>
std::string render(const Parts& parts) {
  const std::size_t size = parts.size();
  // A zero size still allocates one byte so block.get() is a real pointer; the string takes only
  // size bytes, so that spare byte is never read.
  std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
  char* end = parts.write(block.get());
  EXPECT_EQ(end, block.get() + size);
  return std::string(block.get(), size);
}

TEST(BodyEncoder, LengthFramingPassesChunksThroughAndDropsTheExcess) {
  // With 5 bytes declared, "abc" fits whole and passes through; 2 bytes then remain.
  BodyEncoder enc = BodyEncoder::length(5);
  EXPECT_FALSE(enc.is_eof());
  const std::string first = "abc";
  FramedChunk f = enc.frame(first);
  EXPECT_TRUE(f.is_passthrough());
  // The same data pointer shows the passthrough chunk views the caller's string instead of holding
  // its own bytes.
  EXPECT_EQ(f.body().data(), first.data());

  // Only 2 of the 5 bytes remain, so "defg" is cut to "de", is no longer a passthrough and brings
  // the encoder to eof.
  f = enc.frame("defg");
  EXPECT_FALSE(f.is_passthrough());
  EXPECT_EQ(render(f), "de");
  EXPECT_TRUE(enc.is_eof());

  // Once the length is used up, further input is dropped and renders as nothing.
  f = enc.frame("more");
  EXPECT_FALSE(f.is_passthrough());
  EXPECT_EQ(render(f), "");

  const EndResult end = enc.end();
  EXPECT_FALSE(end.error);
  // A length body that got all its bytes needs no closing bytes.
  EXPECT_EQ(end.end.kind, BodyEndKind::kNothing);
}

TEST(BodyEncoder, EarlyEndOfALengthBodyIsAbortedAndConsumesTheEncoder) {
  std::optional<BodyEncoder> slot = BodyEncoder::length(5);
  // With all 5 bytes still owed, end_body reports the shortfall and resets the slot.
  const EndResult end = end_body(slot);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(user_error_kind(end.error->code), "body_write_aborted");
  EXPECT_EQ(user_error_message(*end.error), "user body write aborted: early end, expected 5 more bytes");
  EXPECT_FALSE(slot);
  // Ending an already empty slot gives no error and writes nothing.
  const EndResult again = end_body(slot);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(render(again.end), "");
}

TEST(BodyEncoder, ChunkSizeLinesAreUpperCaseHexWithoutLeadingZeros) {
  // The size line is hex with no padding: 26 becomes "1A" and 4096 becomes "1000"; the last case
  // needs more than 32 bits.
  const struct {
    std::size_t size;
    const char* line;
  } cases[] = {{1, "1\r\n"},       {15, "F\r\n"},         {16, "10\r\n"},
               {26, "1A\r\n"},     {255, "FF\r\n"},       {4096, "1000\r\n"},
               {0x123456789ABu, "123456789AB\r\n"}};
  static const char byte = 'x';
  for (const auto& c : cases) {
    // Only the size is looked at; the view is never read.
    const FramedChunk f = FramedChunk::chunked(std::string_view(&byte, c.size));
    EXPECT_EQ(f.prefix(), c.line);
    EXPECT_EQ(f.suffix(), "\r\n");
    // Total size is payload plus size line plus trailing CRLF; for 16 that is 16 + 4 + 2 = 22.
    EXPECT_EQ(f.size(), c.size + std::string_view(c.line).size() + 2);
  }
}

TEST(BodyEncoder, ChunkedFramingAndTerminator) {
  BodyEncoder enc = BodyEncoder::chunked();
  const std::string data(16, 'd');
  FramedChunk f = enc.frame(data);
  EXPECT_FALSE(f.is_passthrough());
  // 16 bytes give the size line "10".
  EXPECT_EQ(render(f), "10\r\n" + data + "\r\n");
  EXPECT_FALSE(enc.is_eof());
  // An empty chunk must not become the zero-size last chunk.
  EXPECT_EQ(render(enc.frame("")), "");
  const EndResult end = enc.end();
  EXPECT_EQ(end.end.kind, BodyEndKind::kTerminator);
  // With no trailers declared, the chunked body ends with the bare zero chunk and a blank line.
  EXPECT_EQ(render(end.end), "0\r\n\r\n");
}

TEST(BodyEncoder, CloseDelimitedPassesEverythingThrough) {
  // Close-delimited framing has no length limit, so even 100000 bytes pass through by pointer, and
  // end() adds nothing.
  BodyEncoder enc = BodyEncoder::close_delimited(true);
  const std::string data(100000, 'z');
  const FramedChunk f = enc.frame(data);
  EXPECT_TRUE(f.is_passthrough());
  EXPECT_EQ(f.body().data(), data.data());
  EXPECT_EQ(render(enc.end().end), "");
  EXPECT_TRUE(enc.is_last());
}

// One trailer scenario: the names the head declared, whether the peer takes trailers, the fields
// offered at the end and the exact closing bytes.
struct TrailerCase {
  const char* name;
  std::vector<std::string> declared;  // the message's Trailer names
  bool allowed;                       // the peer accepts trailers
  std::vector<Field> trailers;
  std::string expected;
};

TEST(BodyEncoder, TrailersOnlyWhenDeclaredAllowedAndPermitted) {
  // A trailer is written only when it is declared, the peer allows trailers and its name is not
  // banned; framing and banned names are dropped even when declared.
  const TrailerCase cases[] = {
      {"declared_kept_other_dropped", {"x-checksum"}, true, {{"x-checksum", "abc"}, {"x-other", "1"}},
       "0\r\nx-checksum: abc\r\n\r\n"},
      {"nothing_declared_is_sent", {"x-checksum"}, true, {{"x-other", "1"}}, "0\r\n\r\n"},
      {"peer_did_not_accept_trailers", {"x-checksum"}, false, {{"x-checksum", "abc"}}, "0\r\n\r\n"},
      {"no_trailer_field_in_head", {}, true, {{"x-checksum", "abc"}}, "0\r\n\r\n"},
      {"framing_fields_never_sent", {"content-length", "transfer-encoding", "x-a"}, true,
       {{"content-length", "5"}, {"transfer-encoding", "chunked"}, {"x-a", "1"}}, "0\r\nx-a: 1\r\n\r\n"},
      {"every_banned_name", {"authorization", "cache-control", "content-encoding", "content-range", "content-type",
                             "host", "max-forwards", "set-cookie", "te", "trailer"},
       true,
       {{"authorization", "a"}, {"cache-control", "a"}, {"content-encoding", "a"}, {"content-range", "a"},
        {"content-type", "a"}, {"host", "a"}, {"max-forwards", "a"}, {"set-cookie", "a"}, {"te", "a"},
        {"trailer", "a"}},
       "0\r\n\r\n"},
      {"names_lower_cased_values_in_order", {"x-sum"}, true, {{"X-Sum", "1"}, {"x-sum", "2"}},
       "0\r\nx-sum: 1\r\nx-sum: 2\r\n\r\n"},
  };
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BodyEncoder> slot = BodyEncoder::chunked(c.declared);
    // scratch starts non-empty, and no expected output contains "stale", so leftover buffer
    // contents never reach the wire.
    std::string scratch = "stale";
    const EndResult end = end_body_with_trailers(slot, c.trailers, c.allowed, scratch);
    EXPECT_FALSE(end.error);
    EXPECT_FALSE(slot);
    // In the last case "X-Sum" is written as "x-sum", and both values keep the order they were
    // given in.
    EXPECT_EQ(render(end.end), c.expected);
  }
}

TEST(BodyEncoder, TrailersOnANonChunkedBodyFinishItPlainly) {
  const std::vector<Field> trailers = {{"x-a", "1"}};
  std::string scratch;
  // A zero-length body is already complete, so the trailers are ignored and nothing is written.
  std::optional<BodyEncoder> slot = BodyEncoder::length(0);
  EndResult end = end_body_with_trailers(slot, trailers, true, scratch);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(render(end.end), "");

  slot = BodyEncoder::length(3);
  // A length body still owing 3 bytes ends in an error carrying that count, not in trailers.
  end = end_body_with_trailers(slot, trailers, true, scratch);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->missing_bytes, 3u);
  EXPECT_FALSE(slot);
}

TEST(BodyEncoder, HeadAndBodyInOneExactBuffer) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::vector<Field> trailers = {{"x-sum", "9"}};
  std::string scratch;
  const struct {
    const char* name;
    std::optional<BodyEncoder> encoder;
    std::string body;
    bool with_trailers;
    std::string expected;
  } cases[] = {
      {"no_encoder", std::nullopt, "ignored", true, head},
      {"bodyless_ignores_body", BodyEncoder::length(0), "ignored", true, head},
      {"exact_length", BodyEncoder::length(5), "hello", false, head + "hello"},
      {"longer_body_is_cut", BodyEncoder::length(3), "hello", false, head + "hel"},
      {"chunked_with_trailers", BodyEncoder::chunked({"x-sum"}), "hello", true,
       head + "5\r\nhello\r\n0\r\nx-sum: 9\r\n\r\n"},
      {"chunked_no_body", BodyEncoder::chunked(), "", false, head + "0\r\n\r\n"},
      {"close_delimited", BodyEncoder::close_delimited(), "hello", false, head + "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BodyEncoder> slot = c.encoder;
    const std::span<const Field> t(trailers);
    // Cases trace as follows: no encoder or length(0) gives the head alone; length(3) cuts "hello"
    // to "hel"; chunked gives "5\r\nhello\r\n" and then the terminator with "x-sum: 9".
    const HeadAndBody whole = head_and_body(slot, head, c.body, c.with_trailers ? &t : nullptr, true, scratch);
    // Every case leaves the slot empty, including the one that starts without an encoder.
    EXPECT_FALSE(slot);
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(render(whole), c.expected);
  }
}

TEST(BodyEncoder, HeadAndBodyShortOfTheDeclaredLengthFails) {
  std::optional<BodyEncoder> slot = BodyEncoder::length(5);
  std::string scratch;
  // "abcd" is 4 of the 5 declared bytes, so the combined write fails, reporting 1 missing byte.
  const HeadAndBody whole = head_and_body(slot, "HEAD\r\n\r\n", "abcd", nullptr, true, scratch);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(user_error_message(*whole.error), "user body write aborted: early end, expected 1 more bytes");
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace kestrun::http1
