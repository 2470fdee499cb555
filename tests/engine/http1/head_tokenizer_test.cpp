// Out of memory while tokenizing a head: the failure reaches the caller as std::bad_alloc (the
// binding layer turns it into MemoryError) instead of terminating the process, and the same bytes
// parse whole on the next call. Allocation failures are injected through the global operator new.
#include "engine/http1/head_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/http1/codec.h"

namespace {
// Allocations on this thread left before one fails; negative: none fails.
thread_local long t_allocations_left = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (t_allocations_left == 0) throw std::bad_alloc();
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrun::http1 {
namespace {

// Fails the `n`th allocation (0: the next one) made on this thread while alive.
struct FailAllocation {
  explicit FailAllocation(long n) { t_allocations_left = n; }
  ~FailAllocation() { t_allocations_left = -1; }
};

constexpr std::string_view kHead = "GET /x HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nX-Long: 1\r\n\r\n";

TEST(HeadTokenizer, OutOfMemoryRecordingAFieldPropagatesAndTheHeadParsesAfterwards) {
  HeadTokenizer t;
  {
    FailAllocation fail(0);
    EXPECT_THROW((void)t.feed(kHead), std::bad_alloc);
  }
  // Nothing half-done survives: the same bytes tokenize whole.
  ASSERT_EQ(t.feed(kHead), TokenStatus::kComplete);
  ASSERT_EQ(t.field_count(), 3u);
  EXPECT_EQ(t.field(kHead, 2).name, "X-Long");
  EXPECT_EQ(t.head_size(), kHead.size());
}

TEST(HeadTokenizer, OutOfMemoryAfterPartialProgressRestartsTheHead) {
  // The first bytes are tokenized, then the allocation for a later field fails.
  HeadTokenizer t;
  ASSERT_EQ(t.feed(kHead.substr(0, 20)), TokenStatus::kIncomplete);
  for (long n = 0; n < 3; ++n) {
    {
      FailAllocation fail(n);
      try {
        (void)t.feed(kHead);
      } catch (const std::bad_alloc&) {
      }
    }
    ASSERT_EQ(t.feed(kHead), TokenStatus::kComplete) << n;
    EXPECT_EQ(t.field_count(), 3u) << n;
    EXPECT_EQ(t.field(kHead, 0).value, "a") << n;
    t.reset();
  }
}

TEST(HeadTokenizer, OutOfMemoryInACodecReceiveKeepsTheBytesForTheNextCall) {
  int kept_failures = 0;
  for (long n = 0; n < 6; ++n) {
    Codec codec(CodecOptions{});
    std::vector<http::Field> fields;
    ParsedRequestHead head;
    bool threw = false;
    {
      FailAllocation fail(n);
      try {
        Codec::Receipt receipt = codec.receive_request(kHead, head, fields);
        receipt.commit();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) continue;  // this allocation was not on the parse path
    // Either the bytes were refused whole (the read buffer could not grow) or they stay buffered.
    const bool kept = codec.buffered() != 0;
    if (kept) {
      EXPECT_EQ(codec.unread(), kHead) << n;
      ++kept_failures;
    }
    Codec::Receipt receipt = codec.receive_request(kept ? std::string_view() : kHead, head, fields);
    ASSERT_EQ(receipt.outcome().status, ParseStatus::kDone) << n;
    EXPECT_EQ(fields.size(), 3u) << n;
    receipt.commit();
    EXPECT_EQ(codec.buffered(), 0u) << n;
  }
  EXPECT_GT(kept_failures, 0);  // some failure struck inside the parse, after the bytes were taken
}

}  // namespace
}  // namespace kestrun::http1
