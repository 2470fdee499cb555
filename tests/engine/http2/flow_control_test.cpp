// Flow-control windows at the edges of the signed 32-bit range (RFC 9113 section 6.9), the
// WINDOW_UPDATE threshold, content-length accounting and the DATA-frame budget.
#include "engine/http2/flow_control.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrun::http2 {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

enum class WinOp { Claim, Assign, Inc, DecSend, DecRecv, SendData };

const char* name(WinOp op) {
  switch (op) {
    case WinOp::Claim: return "claim_capacity";
    case WinOp::Assign: return "assign_capacity";
    case WinOp::Inc: return "inc_window";
    case WinOp::DecSend: return "dec_send_window";
    case WinOp::DecRecv: return "dec_recv_window";
    case WinOp::SendData: return "send_data";
  }
  return "?";
}

FlowResult run(FlowWindow& w, WinOp op, std::uint32_t arg) {
  switch (op) {
    case WinOp::Claim: return w.claim_capacity(arg);
    case WinOp::Assign: return w.assign_capacity(arg);
    case WinOp::Inc: return w.inc_window(arg);
    case WinOp::DecSend: return w.dec_send_window(arg);
    case WinOp::DecRecv: return w.dec_recv_window(arg);
    case WinOp::SendData: return w.send_data(arg);
  }
  return std::nullopt;
}

enum class Want { Ok, FlowControl, TooLarge };

TEST(FlowWindow, Arithmetic) {
  struct Case {
    std::int32_t window, available;
    WinOp op;
    std::uint32_t arg;
    Want want;
    std::int32_t window_after, available_after;
  };
  const Case cases[] = {
      // inc_window: up to exactly 2^31-1, one more is refused and changes nothing
      {0, 0, WinOp::Inc, 2147483647u, Want::Ok, kMax, 0},
      {kMax, 0, WinOp::Inc, 1, Want::FlowControl, kMax, 0},
      {kMin, 0, WinOp::Inc, 2147483647u, Want::Ok, -1, 0},
      {0, 0, WinOp::Inc, 2147483648u, Want::TooLarge, 0, 0},
      // claim / assign work on `available`, which may go down to -2^31 and no further
      {0, 0, WinOp::Claim, 10, Want::Ok, 0, -10},
      {5, -1, WinOp::Claim, 2147483647u, Want::Ok, 5, kMin},
      {5, -2, WinOp::Claim, 2147483647u, Want::FlowControl, 5, -2},
      {0, 0, WinOp::Claim, 2147483648u, Want::TooLarge, 0, 0},
      {0, kMin, WinOp::Assign, 2147483647u, Want::Ok, 0, -1},
      {0, kMax, WinOp::Assign, 1, Want::FlowControl, 0, kMax},
      {0, 0, WinOp::Assign, kU32Max, Want::TooLarge, 0, 0},
      // a send window may go negative (a SETTINGS change), but not below -2^31
      {0, 0, WinOp::DecSend, 10, Want::Ok, -10, 0},
      {-1, 7, WinOp::DecSend, 2147483647u, Want::Ok, kMin, 7},
      {-2, 7, WinOp::DecSend, 2147483647u, Want::FlowControl, -2, 7},
      {0, 0, WinOp::DecSend, 2147483648u, Want::TooLarge, 0, 0},
      // dec_recv_window lowers both; when only `available` fails, the window stays lowered
      {100, 100, WinOp::DecRecv, 10, Want::Ok, 90, 90},
      {0, -2, WinOp::DecRecv, 2147483647u, Want::FlowControl, -2147483647, -2},
      {-2, 0, WinOp::DecRecv, 2147483647u, Want::FlowControl, -2, 0},
      {0, 0, WinOp::DecRecv, 2147483648u, Want::TooLarge, 0, 0},
      // send_data: nothing for 0 bytes, else the window must be non-negative and hold the frame
      {-5, 3, WinOp::SendData, 0, Want::Ok, -5, 3},
      {-5, 3, WinOp::SendData, 1, Want::FlowControl, -5, 3},
      {10, 10, WinOp::SendData, 10, Want::Ok, 0, 0},
      {10, 100, WinOp::SendData, 11, Want::FlowControl, 10, 100},
      {kMax, kMax, WinOp::SendData, 2147483647u, Want::Ok, 0, 0},
      // no argument check: a size beyond any window is a flow-control error
      {kMax, kMax, WinOp::SendData, 2147483648u, Want::FlowControl, kMax, kMax},
      {kMax, kMax, WinOp::SendData, kU32Max, Want::FlowControl, kMax, kMax},
      {10, kMin + 5, WinOp::SendData, 10, Want::FlowControl, 0, kMin + 5},
  };
  for (const auto& c : cases) {
    FlowWindow w(c.window, c.available);
    const FlowResult r = run(w, c.op, c.arg);
    const Want got = !r ? Want::Ok : r->kind == FlowError::Kind::FlowControl ? Want::FlowControl : Want::TooLarge;
    const std::string where = std::string(name(c.op)) + "(" + std::to_string(c.arg) + ") on (" +
                              std::to_string(c.window) + ", " + std::to_string(c.available) + ")";
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << where;
    EXPECT_EQ(w.raw_window_size(), c.window_after) << where;
    EXPECT_EQ(w.available(), c.available_after) << where;
    if (got == Want::TooLarge) {
      EXPECT_EQ(r->size, c.arg) << where;
    }
  }
}

TEST(FlowWindow, ErrorValues) {
  FlowWindow w;
  const FlowResult too_large = w.claim_capacity(2147483648u);
  ASSERT_TRUE(too_large);
  std::string message;
  too_large->append_message(message);
  EXPECT_EQ(message, "window size 2147483648 exceeds the maximum 2147483647 (RFC 9113 6.9.1)");
  const FlowResult flow = w.send_data(1);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->kind, FlowError::Kind::FlowControl);
  EXPECT_EQ(FlowError::kReason, 3u);
}

TEST(FlowWindow, QueriesAndUnclaimedRule) {
  struct Case {
    std::int32_t window, available;
    std::uint32_t window_size;
    bool has_unavailable;
    std::optional<std::uint32_t> unclaimed;
  };
  const Case cases[] = {
      {0, 0, 0, false, std::nullopt},
      {-10, 0, 0, false, 10u},  // negative window: clamped, never "unavailable"
      {-10, -20, 0, false, std::nullopt},
      {100, 50, 100, true, std::nullopt},
      {100, 149, 100, false, std::nullopt},  // 49 released: below half the window
      {100, 150, 100, false, 50u},           // 50: exactly half
      {101, 151, 101, false, 50u},           // half of 101 truncates to 50
      {kMax, kMax, 2147483647u, false, std::nullopt},
      {0, kMax, 0, false, 2147483647u},
      // the difference leaves the signed 32-bit range: still exact
      {kMin, kMax, 0, false, 4294967295u},
  };
  for (const auto& c : cases) {
    const FlowWindow w(c.window, c.available);
    const std::string where = "(" + std::to_string(c.window) + ", " + std::to_string(c.available) + ")";
    EXPECT_EQ(w.window_size(), c.window_size) << where;
    EXPECT_EQ(w.has_unavailable(), c.has_unavailable) << where;
    EXPECT_EQ(w.unclaimed_capacity(), c.unclaimed) << where;
  }
}

TEST(FlowWindow, Text) {
  const std::pair<FlowWindow, const char*> cases[] = {
      {FlowWindow{}, "FlowControl { window_size: Window(0), available: Window(0) }"},
      {FlowWindow{-10, kMax}, "FlowControl { window_size: Window(-10), available: Window(2147483647) }"},
      {FlowWindow{65535, kMin}, "FlowControl { window_size: Window(65535), available: Window(-2147483648) }"},
  };
  for (const auto& [w, text] : cases) {
    std::string out;
    w.append_text(out);
    EXPECT_EQ(out, text);
  }
}

TEST(ContentLength, Accounting) {
  // Steps on one value: 's' set(arg), 'd' dec(arg) expecting `ok`; then the state is checked.
  struct Step {
    char op;
    std::uint64_t arg;
    bool ok;
    ContentLengthState::Kind kind;
    std::uint64_t remaining;
    bool satisfied;
  };
  using K = ContentLengthState::Kind;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Script {
    ContentLengthState start;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {ContentLengthState{},
       {{'d', kU64Max, true, K::Omitted, 0, true},
        {'s', 5, true, K::Remaining, 5, false},
        {'d', 3, true, K::Remaining, 2, false},
        {'d', 3, false, K::Remaining, 2, false},  // more than declared: refused, unchanged
        {'d', 2, true, K::Remaining, 0, true},
        {'d', 0, true, K::Remaining, 0, true},
        {'d', 1, false, K::Remaining, 0, true},
        {'s', 7, true, K::Remaining, 7, false}}},
      {ContentLengthState::head(),
       {{'s', 10, true, K::Head, 0, true},  // a HEAD response declares the length it would have had
        {'d', 0, true, K::Head, 0, true},
        {'d', 1, false, K::Head, 0, true}}},
      {ContentLengthState{},
       {{'s', kU64Max, true, K::Remaining, kU64Max, false}, {'d', kU64Max, true, K::Remaining, 0, true}}},
  };
  for (const auto& script : scripts) {
    ContentLengthState c = script.start;
    int i = 0;
    for (const auto& step : script.steps) {
      bool ok = true;
      if (step.op == 's')
        c.set(step.arg);
      else
        ok = c.dec(step.arg);
      EXPECT_EQ(ok, step.ok) << "step " << i;
      EXPECT_EQ(c.kind(), step.kind) << "step " << i;
      EXPECT_EQ(c.is_head(), step.kind == K::Head) << "step " << i;
      if (step.kind == K::Remaining) {
        EXPECT_EQ(c.remaining(), step.remaining) << "step " << i;
      }
      EXPECT_EQ(c.is_satisfied(), step.satisfied) << "step " << i;
      ++i;
    }
  }
}

TEST(DataFrameBudget, Resolution) {
  struct Case {
    std::optional<std::uint32_t> configured, window;
    std::uint32_t budget;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 32767},  // 65535 stands in for the window
      {std::nullopt, 65535u, 32767},
      {std::nullopt, 0u, 25600},
      {std::nullopt, 51201u, 25600},
      {std::nullopt, 51202u, 25601},
      {std::nullopt, 2147483647u, 1073741823},
      {std::nullopt, kU32Max, 2147483647},
      {0u, 1048576u, 0},  // a configured budget is used unchanged, even 0
      {5u, std::nullopt, 5},
      {kU32Max, 0u, kU32Max},
  };
  for (const auto& c : cases) {
    const std::uint32_t budget = DataFrameBudget::resolve(c.configured, c.window);
    EXPECT_EQ(budget, c.budget);
    const DataFrameBudget b(budget);
    EXPECT_EQ(b.available(), c.budget);
    EXPECT_EQ(b.limit(), c.budget);
    EXPECT_EQ(b.empty_frames(), 0u);
  }
  EXPECT_EQ(DataFrameBudget{}.available(), 32767u);
}

TEST(DataFrameBudget, RecordAndRelease) {
  // 'r' record(arg) expecting a charge (or -1 for a refusal); 'l' release(arg).
  struct Step {
    char op;
    std::uint32_t arg;
    std::int64_t charge;
    std::uint32_t available_after;
  };
  struct Script {
    std::uint32_t budget;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {25600,
       {{'r', 100, 156, 25444},
        {'r', 256, 0, 25444},    // at the threshold: free, earns nothing
        {'r', 1000, 0, 25600},   // earns 744 back, capped at the limit
        {'l', 156, -2, 25600},   // a release cannot lift it above the limit either
        {'r', 255, 1, 25599},
        {'r', 1, 255, 25344},
        {'r', 300, 0, 25388},
        {'l', 212, -2, 25600}}},
      // exactly enough, then nothing left: the small frame is refused and nothing changes
      {156, {{'r', 100, 156, 0}, {'r', 255, -1, 0}, {'r', 16384, 0, 156}, {'r', 255, 1, 155}}},
      // a budget of 0 refuses every small frame; large and empty frames still pass
      {0, {{'r', 1, -1, 0}, {'r', 255, -1, 0}, {'r', 256, 0, 0}, {'r', 257, 0, 0}, {'r', 0, 0, 0}}},
      // sums saturate instead of wrapping
      {kU32Max, {{'r', 1, 255, kU32Max - 255}, {'r', kU32Max, 0, kU32Max}, {'l', kU32Max, -2, kU32Max}}},
  };
  for (const auto& script : scripts) {
    DataFrameBudget b(script.budget);
    int i = 0;
    for (const auto& step : script.steps) {
      if (step.op == 'r') {
        const auto rec = b.record(step.arg);
        if (step.charge < 0) {
          EXPECT_TRUE(rec.is_refused()) << "budget " << script.budget << " step " << i;
        } else {
          EXPECT_FALSE(rec.is_refused()) << "budget " << script.budget << " step " << i;
          EXPECT_EQ(rec.charge(), static_cast<std::uint32_t>(step.charge)) << "budget " << script.budget << " step " << i;
          EXPECT_EQ(rec.charge(), DataFrameBudget::charge_for(step.arg));
        }
      } else {
        b.release(step.arg);
      }
      EXPECT_EQ(b.available(), step.available_after) << "budget " << script.budget << " step " << i;
      EXPECT_EQ(b.limit(), script.budget);
      ++i;
    }
  }
}

TEST(DataFrameBudget, EmptyFramesHaveALifetimeCap) {
  DataFrameBudget b(25600);
  for (int i = 0; i < 100; ++i) {
    const auto rec = b.record(0);
    ASSERT_FALSE(rec.is_refused()) << i;
    EXPECT_EQ(rec.charge(), 0u);
  }
  EXPECT_EQ(b.empty_frames(), 100u);
  EXPECT_TRUE(b.record(0).is_refused());
  EXPECT_EQ(b.empty_frames(), 101u);  // counted before the verdict
  EXPECT_TRUE(b.record(0).is_refused());
  EXPECT_EQ(b.empty_frames(), 102u);
  EXPECT_EQ(b.available(), 25600u);  // empty frames never touch the byte budget
  // Non-empty frames are unaffected by the empty-frame count.
  EXPECT_EQ(b.record(100).charge(), 156u);
  EXPECT_EQ(DataFrameBudget::Refused::kReason, 11u);
  EXPECT_EQ(DataFrameBudget::Refused::kMessage, "too_many_data_frames");
}

}  // namespace
}  // namespace kestrun::http2
