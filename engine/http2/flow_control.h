// Flow control and receive accounting for HTTP/2 streams and connections.
//
//   FlowWindow          one window pair with the RFC 9113 section 6.9 arithmetic
//   ContentLengthState  received DATA against a declared content-length (RFC 9113 section 8.1.1)
//   DataFrameBudget     the defence against a peer that splits its data into many tiny or empty
//                       DATA frames: flow control bounds payload bytes, not frame count, so a flood
//                       of small frames could grow the queue of buffered chunks inside every window
//
// All three are embedded in every stream record (or once per connection): trivially copyable,
// no lock, no allocation. Refusals are typed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/http2/protocol.h"

namespace kestrun::http2 {

// Why a window operation was refused.
struct [[nodiscard]] FlowError {
  enum class Kind : std::uint8_t {
    // The result would leave the signed 32-bit range, or DATA does not fit the window:
    // FLOW_CONTROL_ERROR (3).
    FlowControl,
    // The argument itself is above kMaxWindowSize: API misuse, not a protocol event.
    SizeAboveMaximum,
  };
  Kind kind = Kind::FlowControl;
  std::uint32_t size = 0;  // SizeAboveMaximum: the refused argument

  static constexpr std::uint32_t kReason = code_of(ErrorCode::FlowControlError);

  // SizeAboveMaximum: "window size N exceeds the maximum 2147483647 (RFC 9113 6.9.1)".
  void append_message(std::string& out) const;

  friend bool operator==(const FlowError&, const FlowError&) noexcept = default;
};

// The result of a window operation: nullopt on success.
using FlowResult = std::optional<FlowError>;

// One flow-control window pair. For a send window `window_size` is what the peer allows us; for a
// receive window it is what we allow the peer. `available` is capacity that may still be claimed,
// or is assigned and not yet used. Both may go negative: a SETTINGS_INITIAL_WINDOW_SIZE change
// moves open windows by the difference (RFC 9113 section 6.9.2).
class FlowWindow {
 public:
  constexpr FlowWindow() noexcept = default;
  constexpr FlowWindow(std::int32_t window_size, std::int32_t available) noexcept
      : window_size_(window_size), available_(available) {}

  // The window, 0 when it is negative.
  [[nodiscard]] constexpr std::uint32_t window_size() const noexcept {
    return window_size_ < 0 ? 0u : static_cast<std::uint32_t>(window_size_);
  }
  [[nodiscard]] constexpr std::int32_t raw_window_size() const noexcept { return window_size_; }
  [[nodiscard]] constexpr std::int32_t available() const noexcept { return available_; }
  // Assigned capacity exceeds what has been used: false for a negative window.
  [[nodiscard]] constexpr bool has_unavailable() const noexcept {
    return window_size_ >= 0 && window_size_ > available_;
  }

  // Capacity released since the window was last raised, once it reaches half the window: the
  // increment a receiver sends as WINDOW_UPDATE. nullopt while below that threshold, so consuming
  // data in small pieces does not produce an update each time.
  [[nodiscard]] std::optional<std::uint32_t> unclaimed_capacity() const noexcept;

  FlowResult claim_capacity(std::uint32_t capacity) noexcept;  // available -= capacity
  FlowResult assign_capacity(std::uint32_t capacity) noexcept;  // available += capacity
  FlowResult inc_window(std::uint32_t size) noexcept;           // window_size += size
  FlowResult dec_send_window(std::uint32_t size) noexcept;      // window_size -= size
  // window_size -= size, then available -= size; when only the second fails the first stays.
  FlowResult dec_recv_window(std::uint32_t size) noexcept;
  // DATA of `size` bytes: the window must be non-negative and hold it, then both values drop.
  // No argument check: a size above any window is simply FLOW_CONTROL_ERROR. When only the
  // second subtraction fails the first stays.
  FlowResult send_data(std::uint32_t size) noexcept;

  // "FlowControl { window_size: Window(W), available: Window(A) }"
  void append_text(std::string& out) const;

  friend bool operator==(const FlowWindow&, const FlowWindow&) noexcept = default;

 private:
  std::int32_t window_size_ = 0;
  std::int32_t available_ = 0;
};

// What a declared content-length still allows (RFC 9113 section 8.1.1).
class ContentLengthState {
 public:
  enum class Kind : std::uint8_t {
    Omitted,    // no length known: anything goes
    Head,       // the request was HEAD: no body may arrive
    Remaining,  // `remaining()` bytes still expected
  };

  constexpr ContentLengthState() noexcept = default;
  [[nodiscard]] static constexpr ContentLengthState head() noexcept { return ContentLengthState(Kind::Head, 0); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr std::uint64_t remaining() const noexcept { return remaining_; }
  [[nodiscard]] constexpr bool is_head() const noexcept { return kind_ == Kind::Head; }

  // A declared length; a HEAD response keeps expecting no body whatever it declares.
  constexpr void set(std::uint64_t value) noexcept {
    if (kind_ == Kind::Head) return;
    kind_ = Kind::Remaining;
    remaining_ = value;
  }
  // Counts `len` received bytes; false (and no change) when they exceed what may arrive.
  [[nodiscard]] constexpr bool dec(std::uint64_t len) noexcept {
    switch (kind_) {
      case Kind::Omitted: return true;
      case Kind::Head: return len == 0;
      case Kind::Remaining:
        if (len > remaining_) return false;
        remaining_ -= len;
        return true;
    }
    return false;
  }
  // False only while declared bytes are still missing.
  [[nodiscard]] constexpr bool is_satisfied() const noexcept { return !(kind_ == Kind::Remaining && remaining_ > 0); }

  friend bool operator==(const ContentLengthState&, const ContentLengthState&) noexcept = default;

 private:
  constexpr ContentLengthState(Kind kind, std::uint64_t remaining) noexcept : kind_(kind), remaining_(remaining) {}

  Kind kind_ = Kind::Omitted;
  std::uint64_t remaining_ = 0;
};

// Small non-final DATA frames pay for the overhead they impose, large ones earn it back, and
// empty ones count against a lifetime cap.
class DataFrameBudget {
 public:
  // A frame this large pays nothing; a smaller one pays the difference.
  static constexpr std::uint32_t kOverheadThreshold = 256;
  // The least budget resolved from a connection window.
  static constexpr std::uint32_t kDefaultBudget = 25600;
  // Empty DATA frames carry nothing and cost a peer nothing, so their number is capped outright.
  static constexpr std::uint32_t kMaxEmptyFrames = 100;
  // Stands in for an unknown connection window: the RFC 9113 default initial window.
  static constexpr std::uint32_t kFallbackConnectionWindow = kDefaultInitialWindowSize;

  // A refused frame: ENHANCE_YOUR_CALM, "too_many_data_frames".
  struct Refused {
    static constexpr std::uint32_t kReason = code_of(ErrorCode::EnhanceYourCalm);
    static constexpr std::string_view kMessage = "too_many_data_frames";
  };

  // The charge or the refusal of one recorded frame.
  class [[nodiscard]] Record {
   public:
    static constexpr Record charged(std::uint32_t charge) noexcept { return Record(false, charge); }
    static constexpr Record refused() noexcept { return Record(true, 0); }
    [[nodiscard]] constexpr bool is_refused() const noexcept { return refused_; }
    [[nodiscard]] constexpr std::uint32_t charge() const noexcept { return charge_; }

   private:
    constexpr Record(bool refused, std::uint32_t charge) noexcept : refused_(refused), charge_(charge) {}
    bool refused_;
    std::uint32_t charge_;
  };

  // A configured budget is used as is; otherwise half the connection window, at least
  // kDefaultBudget, with kFallbackConnectionWindow standing in for an unknown window.
  [[nodiscard]] static constexpr std::uint32_t resolve(std::optional<std::uint32_t> configured,
                                                       std::optional<std::uint32_t> connection_window) noexcept {
    if (configured) return *configured;
    const std::uint32_t half = connection_window.value_or(kFallbackConnectionWindow) >> 1;
    return half > kDefaultBudget ? half : kDefaultBudget;
  }
  // What a buffered chunk of `payload_len` bytes holds against the budget.
  [[nodiscard]] static constexpr std::uint32_t charge_for(std::uint32_t payload_len) noexcept {
    return payload_len > 0 && payload_len < kOverheadThreshold ? kOverheadThreshold - payload_len : 0;
  }

  constexpr DataFrameBudget() noexcept : DataFrameBudget(resolve(std::nullopt, std::nullopt)) {}
  constexpr explicit DataFrameBudget(std::uint32_t budget) noexcept : available_(budget), limit_(budget) {}

  [[nodiscard]] constexpr std::uint32_t available() const noexcept { return available_; }
  [[nodiscard]] constexpr std::uint32_t limit() const noexcept { return limit_; }
  [[nodiscard]] constexpr std::uint32_t empty_frames() const noexcept { return empty_frames_; }

  // One accepted DATA frame (0 only for an empty frame without END_STREAM).
  Record record(std::uint32_t payload_len) noexcept;
  // A consumed chunk gives its charge back, never lifting `available` above `limit`.
  void release(std::uint32_t charge) noexcept;

  friend bool operator==(const DataFrameBudget&, const DataFrameBudget&) noexcept = default;

 private:
  std::uint32_t available_;
  std::uint32_t limit_;
  std::uint32_t empty_frames_ = 0;
};

static_assert(std::is_trivially_copyable_v<FlowWindow>);
static_assert(std::is_trivially_copyable_v<ContentLengthState>);
static_assert(std::is_trivially_copyable_v<DataFrameBudget>);

}  // namespace kestrun::http2
