/*
 * Tests BodyDecoder for chunked, length, empty and close-delimited bodies. Three drivers feed the
 * same input in different ways: decode_whole passes all of it to decode() at once, decode_bytewise
 * passes one byte per call, and decode_through_reads gives fixed-size reads to decode_through,
 * which keeps undecoded bytes inside the decoder. The table suites require the drivers to agree on
 * status, data, error kind, message, trailers and leftover. The later tests use the buffered
 * feed() and decode() form, where take_buffered returns the bytes past the body.
 */
#include "engine/http1/body_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::http1 {
namespace {

using Status = DecodeStatus;

// Input copied into a heap block of exactly its size, so an over-read trips ASan.
class ExactBytes {
 public:
  // An empty input still gets a one-byte block so the pointer is valid, while size_ keeps the view
  // at zero length.
  explicit ExactBytes(std::string_view s) : size_(s.size()), data_(new char[s.size() == 0 ? 1 : s.size()]) {
    if (!s.empty()) std::memcpy(data_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

struct Outcome {
  std::string data;
  Status status = Status::kNeedMore;  // of the last step
  std::string error_io_kind;
  std::string error_message;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::string leftover;  // input not consumed when the body completed
};

// Fills in the error kind name and message only after a kError step, and copies every trailer name
// and value into owned strings so the Outcome can be compared after the decoder is gone.
void finish(BodyDecoder& d, Outcome& out) {
  if (out.status == Status::kError) {
    out.error_io_kind = io_kind_name(d.error_io_kind());
    out.error_message = d.error_message();
  }
  for (const http::Field& f : d.trailers()) out.trailers.emplace_back(f.name, f.value);
}

// Runs the core API until it stops making progress; `eof` means the input is all there is.
void run(BodyDecoder& d, std::string_view input, bool eof, Outcome& out) {
  std::size_t pos = 0;
  // Keeps calling while steps return kData, each of which must be non-empty; kNeedMore, kComplete
  // and kError end the call. On kComplete the unconsumed tail becomes the leftover, so
  // "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n" leaves the request line.
  while (true) {
    const DecodeStep step = d.decode(input.substr(pos), eof);
    // A step may consume at most the bytes it was given.
    EXPECT_LE(step.consumed, input.size() - pos);
    pos += step.consumed;
    out.status = step.status;
    if (step.status == Status::kData) {
      EXPECT_FALSE(step.data.empty());
      out.data.append(step.data);
      continue;
    }
    if (step.status == Status::kComplete) out.leftover.assign(input.substr(pos));
    return;
  }
}

// The decoder is taken by value, so each driver works on its own copy of the same fresh decoder.
Outcome decode_whole(BodyDecoder d, std::string_view input, bool eof) {
  Outcome out;
  const ExactBytes bytes(input);
  run(d, bytes.view(), eof, out);
  finish(d, out);
  return out;
}

// One byte per call, each in its own exact allocation; end of file announced afterwards.
Outcome decode_bytewise(BodyDecoder d, std::string_view input, bool eof) {
  Outcome out;
  std::size_t i = 0;
  for (; i < input.size(); ++i) {
    const ExactBytes byte(input.substr(i, 1));
    run(d, byte.view(), false, out);
    // On completion run has already stored any unconsumed part of this byte, and the bytes never
    // fed are appended after it; after an error, feeding stops.
    if (out.status == Status::kComplete) {
      out.leftover.append(input.substr(i + 1));
      break;
    }
    if (out.status == Status::kError) break;
  }
  // End of file is announced by an empty call with eof set, only while the decoder still waits;
  // this is how "5\r\nhel" with eof ends in kError here.
  if (eof && out.status == Status::kNeedMore) run(d, {}, true, out);
  finish(d, out);
  return out;
}

// Reads of `n` bytes, each in its own exact allocation, decoded straight through (what a read
// leaves undecoded is kept by the decoder); end of file announced afterwards.
Outcome decode_through_reads(BodyDecoder d, std::string_view input, bool eof, std::size_t n) {
  Outcome out;
  auto collect = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    out.data.append(piece);
  };
  std::size_t fed = 0;
  // Feeds reads of at most n bytes until one returns something other than kNeedMore. With n = 3,
  // "5\r\nhello..." arrives as "5\r\n", then "hel", then "lo\r", and so on.
  while (fed < input.size() && out.status == Status::kNeedMore) {
    const ExactBytes read(input.substr(fed, n));
    fed += read.view().size();
    out.status = d.decode_through(read.view(), collect, [] {});
  }
  if (eof && out.status == Status::kNeedMore) {
    d.mark_eof();
    out.status = d.decode_through({}, collect, [] {});
  }
  // The leftover is what the decoder kept unread from the last read, followed by the reads never
  // fed.
  if (out.status == Status::kComplete) out.leftover = std::string(d.unread()) + std::string(input.substr(fed));
  finish(d, out);
  return out;
}

// --- Chunked coding: every case fed whole, byte by byte and in reads, with the same outcome --

struct ChunkedCase {
  const char* name;
  std::string input;
  bool eof;
  Status status;
  std::string data;
  std::string error_io_kind;  // with status kError
  std::string error_text;     // the text after the common prefix
  std::vector<std::pair<std::string, std::string>> trailers = {};
  std::string leftover = {};
};

// Lets gtest print a row by its name rather than by its contents.
void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

std::vector<ChunkedCase> chunked_cases() {
  // Sixteen F digits are the largest size that fits in 64 bits, so "largest_size_accepted" waits
  // for more data, while a leading "1" or a seventeenth F overflows.
  const std::string f16(16, 'F');
  // Rows that fail after some body bytes still expect those bytes, as "data_not_followed_by_cr"
  // does with "hello". A bare LF is refused in the size line, after data, in an extension and
  // after the last chunk, and the 40 zeros before "2" do not count toward the digit bound.
  return {
      {"extension_ignored", "5;ext=1\r\nhello\r\n0\r\n\r\n", false, Status::kComplete, "hello", "", ""},
      {"trailers_repeated_names", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\n", false, Status::kComplete, "abc", "", "",
       {{"X-A", "1"}, {"X-A", "2"}}},
      {"trailer_value_trimmed", "0\r\nx:\t v w \t\r\ny:\r\n\r\n", false, Status::kComplete, "", "", "",
       {{"x", "v w"}, {"y", ""}}},
      {"upper_hex", "A\r\n0123456789\r\n0\r\n\r\n", false, Status::kComplete, "0123456789", "", ""},
      {"lower_hex_then_space", "a \r\n0123456789\r\n0\r\n\r\n", false, Status::kComplete, "0123456789", "", ""},
      {"whitespace_before_extension", "2\t ;a=b\r\nhi\r\n0 ;x\r\n\r\n", false, Status::kComplete, "hi", "", ""},
      {"leading_zeros_are_not_overflow", std::string(40, '0') + "2\r\nhi\r\n0\r\n\r\n", false, Status::kComplete, "hi",
       "", ""},
      {"several_chunks", "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n", false, Status::kComplete, "abcdef", "", ""},
      {"next_message_left_alone", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", false, Status::kComplete, "a", "", "", {},
       "GET / HTTP/1.1\r\n"},
      {"largest_size_accepted", f16 + "\r\nab", false, Status::kNeedMore, "ab", "", ""},
      {"incomplete_waits", "5\r\nhel", false, Status::kNeedMore, "hel", "", ""},

      // Malformed framing.
      {"missing_size_digit", "G\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size line: missing size digit"},
      {"empty_size_line", "\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size line: missing size digit"},
      {"signed_size", "+5\r\nhello\r\n0\r\n\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size line: missing size digit"},
      {"hex_prefix", "0x5\r\n", false, Status::kError, "", "invalid_input", "Invalid chunk size line: Invalid Size"},
      {"space_inside_size", "1 1\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size linear white space"},
      {"size_overflow", "1" + f16 + "\r\n", false, Status::kError, "", "invalid_data", "invalid chunk size: overflow"},
      {"size_overflow_17_f", f16 + "F\r\n", false, Status::kError, "", "invalid_data",
       "invalid chunk size: overflow"},
      {"cr_not_followed_by_lf", "5\rX", false, Status::kError, "", "invalid_input", "Invalid chunk size LF"},
      {"data_not_followed_by_cr", "5\r\nhelloX", false, Status::kError, "hello", "invalid_input",
       "Invalid chunk body CR"},
      {"data_cr_not_followed_by_lf", "5\r\nhello\rX", false, Status::kError, "hello", "invalid_input",
       "Invalid chunk body LF"},
      {"last_chunk_cr_not_followed_by_lf", "0\r\n\rX", false, Status::kError, "", "invalid_input",
       "Invalid chunk end LF"},
      {"trailer_cr_not_followed_by_lf", "0\r\nX: 1\rY", false, Status::kError, "", "invalid_input",
       "Invalid trailer end LF"},

      // Bare LF in the framing: each must be refused, never taken for CRLF.
      {"bare_lf_after_size", "5\nhello\r\n0\r\n\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size line: Invalid Size"},
      {"bare_lf_after_size_whitespace", "5 \nhello", false, Status::kError, "", "invalid_input",
       "Invalid chunk size linear white space"},
      {"bare_lf_after_data", "5\r\nhello\n0\r\n\r\n", false, Status::kError, "hello", "invalid_input",
       "Invalid chunk body CR"},
      {"bare_lf_in_extension", "5;a\nhello\r\n", false, Status::kError, "", "invalid_data",
       "invalid chunk extension contains newline"},
      {"bare_lf_in_extension_value", "5;a=\"x\ny\"\r\nhello\r\n", false, Status::kError, "", "invalid_data",
       "invalid chunk extension contains newline"},
      {"bare_lf_after_last_chunk", "0\n\r\n", false, Status::kError, "", "invalid_input",
       "Invalid chunk size line: Invalid Size"},

      // Trailer section as header fields.
      {"trailer_name_with_space", "0\r\nX A: 1\r\n\r\n", false, Status::kError, "", "invalid_input",
       "invalid header name"},
      {"trailer_space_before_colon", "0\r\nX : 1\r\n\r\n", false, Status::kError, "", "invalid_input",
       "invalid header name"},
      {"trailer_empty_name", "0\r\n: 1\r\n\r\n", false, Status::kError, "", "invalid_input", "invalid header name"},
      {"trailer_obs_fold", "0\r\nX: 1\r\n  2\r\n\r\n", false, Status::kError, "", "invalid_input",
       "invalid header name"},
      {"trailer_without_colon", "0\r\nX\r\n\r\n", false, Status::kError, "", "invalid_input", "invalid header name"},
      {"trailer_control_byte", std::string("0\r\nX: a\x01\"\\b\r\n\r\n"), false, Status::kError, "", "invalid_input",
       "Invalid header value: Header { name: \"X\", value: \"a\\u{1}\\\"\\\\b\" }"},
      {"trailer_control_byte_not_utf8", std::string("0\r\nX: \x7f\xff\r\n\r\n"), false, Status::kError, "",
       "invalid_input", "Invalid header value: Header { name: \"X\", value: [127, 255] }"},
      {"trailer_nul_byte", std::string("0\r\nX: \0\r\n\r\n", 12), false, Status::kError, "", "invalid_input",
       "Invalid header value: Header { name: \"X\", value: \"\\0\" }"},
      // A bare LF inside the section ends a field for the tokenizer but not a counted line.
      {"trailer_bare_lf_adds_uncounted_field", "0\r\nX: 1\nY: 2\r\n\r\n", false, Status::kError, "", "invalid_input",
       "too many headers"},

      // End of file inside the body.
      {"eof_in_data", "5\r\nhel", true, Status::kError, "hel", "unexpected_eof",
       "end of file before message length reached"},
      {"eof_in_size_line", "5", true, Status::kError, "", "unexpected_eof", "unexpected EOF during chunk size line"},
      {"eof_before_anything", "", true, Status::kError, "", "unexpected_eof", "unexpected EOF during chunk size line"},
      {"eof_after_data", "5\r\nhello", true, Status::kError, "hello", "unexpected_eof",
       "unexpected EOF during chunk size line"},
      {"eof_in_trailers", "0\r\nX: 1\r\n", true, Status::kError, "", "unexpected_eof",
       "unexpected EOF during chunk size line"},
      {"eof_after_complete_body", "0\r\n\r\n", true, Status::kComplete, "", "", ""},
  };
}

class ChunkedTable : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedTable, WholeAndBytewiseAgree) {
  const ChunkedCase& c = GetParam();
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode == 0 ? "whole" : mode == 1 ? "byte by byte" : "reads straight through");
    // Each mode gets its own copy of this decoder, so no state carries over between modes.
    const BodyDecoder fresh(BodyKind::kChunked);
    // Modes 0 and 1 use decode(). Modes 2 and 3 use decode_through, with 3-byte reads and with
    // 1000-byte reads; a 1000-byte read holds any input in this table at once.
    const Outcome out = mode == 0   ? decode_whole(fresh, c.input, c.eof)
                        : mode == 1 ? decode_bytewise(fresh, c.input, c.eof)
                                    : decode_through_reads(fresh, c.input, c.eof, mode == 2 ? 3 : 1000);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.data, c.data);
    EXPECT_EQ(out.error_io_kind, c.error_io_kind);
    if (c.status == Status::kError) {
      // The full message, prefix included, must match.
      EXPECT_EQ(out.error_message, std::string(kBodyErrorPrefix) + c.error_text);
    }
    EXPECT_EQ(out.trailers, c.trailers);
    EXPECT_EQ(out.leftover, c.leftover);
  }
}

// Each test instance is named after its row's name.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkedTable, ::testing::ValuesIn(chunked_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Strict chunk extensions (request bodies): RFC 9112 section 7.1.1's grammar -----------
//
// Each size line is followed by "hello\r\n0\r\n\r\n". The lenient reading (response bodies)
// accepts every line here except those with a bare LF; the strict one refuses what breaks
//   chunk-ext = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )

struct ExtensionCase {
  const char* name;
  std::string size_line;  // without the CRLF
  bool strict_accepts;
  // This is the message expected when strict parsing refuses; whitespace right after the size gets
  // the size-line message instead.
  const char* strict_error = "Invalid chunk extension";
};

void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

std::vector<ExtensionCase> extension_cases() {
  return {
      {"name_only", "5;a", true},
      {"token_value", "5;a=b", true},
      {"several", "5;a=1;b;c=\"x\"", true},
      {"bws_everywhere_allowed", "5 \t; a = b ;\tc", true},
      {"quoted_with_escapes_and_separators", "5;a=\"x; y=\\\"z\\\" \\\\\"", true},
      {"quoted_obs_text", "5;a=\"\xe9\"", true},
      {"bare_semicolon", "5;", false},
      {"semicolon_then_space", "5; ", false},
      {"double_semicolon", "5;;a", false},
      {"name_not_a_token", "5;a b", false},
      {"name_with_separator", "5;a/b", false},
      {"empty_value", "5;a=", false},
      {"value_not_a_token", "5;a=b c", false},
      {"space_before_line_end_after_name", "5;a ", false},
      {"space_before_line_end_after_value", "5;a=b ", false},
      {"control_byte_in_name", "5;a\x01", false},
      {"control_byte_in_value", "5;a=\x7f", false},
      {"control_byte_in_quoted", "5;a=\"\x01\"", false},
      {"nul_in_quoted", std::string("5;a=\"\0\"", 7), false},
      {"unterminated_quote", "5;a=\"x", false},
      {"text_after_quote", "5;a=\"x\"y", false},
      {"whitespace_after_size", "5 ", false, "Invalid chunk size linear white space"},
      {"tab_after_size", "5\t", false, "Invalid chunk size linear white space"},
  };
}

class StrictExtensions : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(StrictExtensions, GrammarHeldForRequestsOnly) {
  const ExtensionCase& c = GetParam();
  const std::string input = c.size_line + "\r\nhello\r\n0\r\n\r\n";
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "whole" : mode == 1 ? "byte by byte" : "reads straight through");
    auto run_mode = [&](ChunkSyntax syntax) {
      const BodyDecoder fresh(BodyKind::kChunked, 0, syntax);
      // Mode 2 uses 2-byte reads, which split size lines and extensions across calls.
      return mode == 0   ? decode_whole(fresh, input, false)
             : mode == 1 ? decode_bytewise(fresh, input, false)
                         : decode_through_reads(fresh, input, false, 2);
    };
    // Lenient parsing must give "hello" for every row, including the rows strict parsing refuses.
    const Outcome lenient = run_mode(ChunkSyntax::kLenient);
    EXPECT_EQ(lenient.status, Status::kComplete) << lenient.error_message;
    EXPECT_EQ(lenient.data, "hello");
    const Outcome strict = run_mode(ChunkSyntax::kStrict);
    if (c.strict_accepts) {
      EXPECT_EQ(strict.status, Status::kComplete) << strict.error_message;
      EXPECT_EQ(strict.data, "hello");
    } else {
      EXPECT_EQ(strict.status, Status::kError);
      EXPECT_EQ(strict.data, "");  // refused before any body byte is handed out
      EXPECT_EQ(strict.error_io_kind, "invalid_input");
      EXPECT_EQ(strict.error_message, std::string(kBodyErrorPrefix) + c.strict_error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictExtensions, ::testing::ValuesIn(extension_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ChunkedDecoder, StrictExtensionsKeepTheVolumeLimit) {
  // The grammar does not lift the bound on extension bytes over the body.
  const std::string at = "1;" + std::string(16383, 'e') + "\r\nx\r\n0\r\n\r\n";
  // 16383 bytes after ";" complete and 16384 are refused, the same figures as in the
  // extension_bytes_in_one_chunk row.
  const std::string over = "1;" + std::string(16384, 'e') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(decode_whole(BodyDecoder(BodyKind::kChunked, 0, ChunkSyntax::kStrict), at, false).status,
            Status::kComplete);
  const Outcome bad = decode_whole(BodyDecoder(BodyKind::kChunked, 0, ChunkSyntax::kStrict), over, false);
  EXPECT_EQ(bad.error_message, std::string(kBodyErrorPrefix) + "chunk extensions over limit");
}

// --- Chunked limits: the boundary value passes, one more fails ---------------------------

struct LimitCase {
  const char* name;
  std::string at_limit;
  std::string over_limit;
  std::string error_text;
};

// Builds count lines of "a: 1\r\n", six bytes each.
std::string trailer_lines(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "a: 1\r\n";
  return s;
}

// For trailer bytes, 3 + 16376 + 2 + 2 = 16383 bytes pass and one more fails. Unterminated, "x: "
// plus 16380 bytes is 16383, and 16381 bytes reach 16384, which is refused without waiting for a
// line end.
std::vector<LimitCase> limit_cases() {
  // Split over two chunks, 8191 + 8192 = 16383 extension bytes match the one-chunk limit, while
  // 8192 + 8192 = 16384 are refused, so the count runs over the whole body.
  const std::string ext_half(8191, 'e');
  // Section = "x: " + value + "\r\n" + "\r\n": 7 bytes around the value.
  return {
      {"extension_bytes_in_one_chunk", "1;" + std::string(16383, 'e') + "\r\nx\r\n0\r\n\r\n",
       "1;" + std::string(16384, 'e') + "\r\nx\r\n0\r\n\r\n", "chunk extensions over limit"},
      // Counted over the whole body, not per chunk.
      {"extension_bytes_over_the_body", "1;" + ext_half + "\r\nx\r\n0;" + ext_half + "e\r\n\r\n",
       "1;" + ext_half + "e\r\nx\r\n0;" + ext_half + "e\r\n\r\n", "chunk extensions over limit"},
      {"trailer_lines", "0\r\n" + trailer_lines(100) + "\r\n", "0\r\n" + trailer_lines(101) + "\r\n",
       "chunk trailers count overflow"},
      {"trailer_bytes", "0\r\nx: " + std::string(16376, 'v') + "\r\n\r\n",
       "0\r\nx: " + std::string(16377, 'v') + "\r\n\r\n", "chunk trailers bytes over limit"},
      // A huge trailer line without line end is refused as soon as it passes the limit.
      {"trailer_bytes_unterminated", "0\r\nx: " + std::string(16380, 'v'), "0\r\nx: " + std::string(16381, 'v'),
       "chunk trailers bytes over limit"},
  };
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ChunkedLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ChunkedLimits, BoundaryAcceptedOneMoreRefused) {
  const LimitCase& c = GetParam();
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    const BodyDecoder fresh(BodyKind::kChunked);
    const Outcome ok = bytewise ? decode_bytewise(fresh, c.at_limit, false) : decode_whole(fresh, c.at_limit, false);
    // At the limit only kError is ruled out, because the unterminated row stays in kNeedMore.
    EXPECT_NE(ok.status, Status::kError) << ok.error_message;
    const Outcome bad =
        bytewise ? decode_bytewise(fresh, c.over_limit, false) : decode_whole(fresh, c.over_limit, false);
    EXPECT_EQ(bad.status, Status::kError);
    // Every limit fault reports invalid_data.
    EXPECT_EQ(bad.error_io_kind, "invalid_data");
    EXPECT_EQ(bad.error_message, std::string(kBodyErrorPrefix) + c.error_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedLimits, ::testing::ValuesIn(limit_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ChunkedDecoder, HundredTrailerLinesAreAllKept) {
  // This is the at-limit trailer count, and all 100 lines must be kept as separate fields.
  const Outcome out = decode_whole(BodyDecoder(BodyKind::kChunked), "0\r\n" + trailer_lines(100) + "\r\n", false);
  ASSERT_EQ(out.status, Status::kComplete);
  EXPECT_EQ(out.trailers.size(), 100u);
}

TEST(ChunkedDecoder, DataIsHandedOutAsSoonAsItArrivesAsViewsIntoTheInput) {
  BodyDecoder d(BodyKind::kChunked);
  const std::string input = "10\r\n0123";
  // Size 10 in hex is 16, but only four body bytes have arrived. They are handed out at once as
  // kData, and the whole input counts as consumed.
  const DecodeStep step = d.decode(input, false);
  ASSERT_EQ(step.status, Status::kData);
  EXPECT_EQ(step.data, "0123");
  EXPECT_EQ(step.data.data(), input.data() + 4);  // no copy
  EXPECT_EQ(step.consumed, input.size());
}

TEST(ChunkedDecoder, RefusesEveryCallAfterAFailure) {
  BodyDecoder d(BodyKind::kChunked);
  // Z cannot start a size line, so the first call fails.
  EXPECT_EQ(d.decode("Z", false).status, Status::kError);
  const std::string first = d.error_message();
  // Even input that would be valid from the start is refused, with the first error kept.
  const DecodeStep again = d.decode("0\r\n\r\n", false);
  EXPECT_EQ(again.status, Status::kError);
  // A failed decoder takes no bytes.
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(d.error_message(), first);
  EXPECT_TRUE(d.failed());
  EXPECT_FALSE(d.is_complete());
}

TEST(ChunkedDecoder, TrailersAreTakenOnceAndSurviveAMove) {
  BodyDecoder d(BodyKind::kChunked);
  d.feed("0\r\nx-sum: 1\r\n");
  // The trailer section has no closing blank line yet, so the body is not complete.
  EXPECT_EQ(d.decode().status, Status::kNeedMore);
  EXPECT_TRUE(d.take_trailers().empty());  // too early: does not use up the hand-out
  d.feed("\r\n");
  ASSERT_EQ(d.decode().status, Status::kComplete);
  // The trailers are taken from the decoder that was moved to, so they must move with it.
  BodyDecoder moved = std::move(d);
  const auto taken = moved.take_trailers();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "x-sum");
  EXPECT_EQ(taken[0].value, "1");
  // Trailers are handed out once, so a second take is empty.
  EXPECT_TRUE(moved.take_trailers().empty());
}

// --- The buffered form (what the binding's decoder object does) --------------------------

std::string as_string(const DecodeResult& r) { return std::string(r.data); }

TEST(BufferedDecoder, LengthBodyLeavesTheNextMessageBuffered) {
  BodyDecoder d = BodyDecoder::from_kind("length", 5);
  d.feed("hel");
  // The 3 buffered bytes come out as data, and the next call has nothing to give.
  DecodeResult r = d.decode();
  EXPECT_EQ(r.status, Status::kData);
  EXPECT_EQ(as_string(r), "hel");
  EXPECT_FALSE(d.is_complete());
  EXPECT_EQ(d.decode().status, Status::kNeedMore);
  // Of the 8 bytes fed, 2 finish the 5-byte body and 6 stay buffered for the next message.
  d.feed("lo world");
  r = d.decode();
  EXPECT_EQ(as_string(r), "lo");
  EXPECT_TRUE(d.is_complete());  // in the same call that delivered the last byte
  EXPECT_EQ(d.buffered(), 6u);
  EXPECT_EQ(d.decode().status, Status::kComplete);
  // take_buffered hands the bytes over and empties the buffer.
  EXPECT_EQ(d.take_buffered(), " world");
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(BufferedDecoder, EmptyBodiesAreCompleteAtOnce) {
  // A zero length, the "empty" kind and an unrecognised kind name all give a body that is complete
  // from the start, even with length 7, and fed bytes all stay buffered.
  for (auto [kind, length] : {std::pair{"length", 0}, {"empty", 0}, {"unknown-kind", 7}}) {
    SCOPED_TRACE(kind);
    BodyDecoder d = BodyDecoder::from_kind(kind, static_cast<std::uint64_t>(length));
    EXPECT_TRUE(d.is_complete());
    d.feed("abc");
    EXPECT_EQ(d.decode().status, Status::kComplete);
    EXPECT_EQ(d.buffered(), 3u);
  }
}

TEST(BufferedDecoder, LengthBodyCutShortByEndOfFile) {
  BodyDecoder d = BodyDecoder::from_kind("length", 5);
  d.feed("he");
  d.mark_eof();
  // The 2 bytes that arrived are delivered first; only the next call reports the early end of
  // file.
  EXPECT_EQ(as_string(d.decode()), "he");
  EXPECT_EQ(d.decode().status, Status::kError);
  EXPECT_EQ(io_kind_name(d.error_io_kind()), "unexpected_eof");
  EXPECT_EQ(d.error_message(), "error reading a body from connection: end of file before message length reached");
}

TEST(BufferedDecoder, LargestLengthIsJustACounter) {
  BodyDecoder d = BodyDecoder::from_kind("length", UINT64_MAX);
  d.feed("abc");
  EXPECT_EQ(as_string(d.decode()), "abc");
  // The count goes down by the 3 bytes delivered, so UINT64_MAX - 3 remain.
  EXPECT_EQ(d.remaining(), UINT64_MAX - 3);
}

TEST(BufferedDecoder, CloseDelimitedInBoundedPiecesUntilEndOfFile) {
  BodyDecoder d = BodyDecoder::from_kind("close", 0);
  d.feed(std::string(20000, 'x'));
  // The 20000 bytes come out as 8192, 8192 and 3616, and the body ends only when end of file is
  // marked.
  EXPECT_EQ(d.decode().data.size(), 8192u);
  EXPECT_EQ(d.decode().data.size(), 8192u);
  EXPECT_EQ(d.decode().data.size(), 3616u);
  EXPECT_EQ(d.decode().status, Status::kNeedMore);
  EXPECT_FALSE(d.is_complete());
  d.mark_eof();
  EXPECT_EQ(d.decode().status, Status::kComplete);
  EXPECT_TRUE(d.is_complete());
}

TEST(BufferedDecoder, ChunkedAcrossFeedsKeepsPartialLines) {
  BodyDecoder d = BodyDecoder::from_kind("chunked", 0);
  std::string body;
  // The pieces split the CRLF after a size, the body, the size "10" itself ("1" then "0", giving
  // 16 bytes) and the final CRLF. "NEXT" follows the body and must stay buffered.
  for (std::string_view piece : {"5\r", "\nhe", "llo\r\n1", "0\r\n0123456789abcdef", "\r\n0\r\n\r", "\nNEXT"}) {
    d.feed(piece);
    while (true) {
      const DecodeResult r = d.decode();
      // Each feed is drained until decode stops handing out data; any stop other than kError is
      // allowed.
      if (r.status != Status::kData) {
        ASSERT_NE(r.status, Status::kError) << d.error_message();
        break;
      }
      body += r.data;
    }
  }
  EXPECT_EQ(body, "hello0123456789abcdef");
  EXPECT_TRUE(d.is_complete());
  EXPECT_EQ(d.take_buffered(), "NEXT");
}

TEST(BufferedDecoder, ChunkedEndOfFileInsideData) {
  BodyDecoder d = BodyDecoder::from_kind("chunked", 0);
  d.feed("5\r\nhel");
  d.mark_eof();
  // The 3 bytes that arrived come out before the end-of-file error.
  EXPECT_EQ(as_string(d.decode()), "hel");
  EXPECT_EQ(d.decode().status, Status::kError);
  EXPECT_EQ(d.error_message(), "error reading a body from connection: end of file before message length reached");
}

}  // namespace
}  // namespace kestrun::http1
