/*
 * Implements the window arithmetic and the small-frame budget declared alongside it. Every
 * FlowWindow change goes through checked_add in 64 bits, so a step that would leave the signed
 * 32-bit range fails and leaves the value as it was. Arguments above kMaxWindowSize are refused
 * first, as SizeAboveMaximum. DataFrameBudget::record charges each small frame against the budget
 * and feeds large frames back through release.
 */
#include "engine/http2/flow_control.h"

#include <limits>

namespace kestrun::http2 {

namespace {

constexpr std::int64_t kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

// Carries no size, so equality compares only the kind and a zero size.
constexpr FlowError flow_control_error() noexcept { return FlowError{FlowError::Kind::FlowControl, 0}; }

// Adds `delta` to `value` when the sum stays a signed 32-bit integer (RFC 9113 section 6.9.1:
// a window may not exceed 2^31-1); otherwise leaves `value` alone.
[[nodiscard]] constexpr bool checked_add(std::int32_t& value, std::int64_t delta) noexcept {
  // Widening first makes the sum exact: for value 2147483000 and delta 1000 the sum is 2147484000,
  // above kMaxI32, so the call returns false.
  const std::int64_t sum = static_cast<std::int64_t>(value) + delta;
  if (sum < kMinI32 || sum > kMaxI32) [[unlikely]]
    return false;
  value = static_cast<std::int32_t>(sum);
  return true;
}

}  // namespace

void FlowError::append_message(std::string& out) const {
  switch (kind) {
    case Kind::SizeAboveMaximum:
      out += "window size ";
      out += std::to_string(size);
      out += " exceeds the maximum ";
      out += std::to_string(kMaxWindowSize);
      out += " (RFC 9113 6.9.1)";
      return;
    case Kind::FlowControl:
      out += "flow-control protocol violated";
      return;
  }
}

std::optional<std::uint32_t> FlowWindow::unclaimed_capacity() const noexcept {
  // Nothing is unclaimed unless available has grown past the window.
  if (window_size_ >= available_) return std::nullopt;
  // Exact in 64 bits: with a negative window the difference can exceed the signed 32-bit range.
  const std::int64_t unclaimed = static_cast<std::int64_t>(available_) - window_size_;
  // For example, window 65535 and available 100000 give 34465, which is at least 32767, so 34465
  // is returned. A negative window halves to a negative threshold, so any positive difference
  // passes.
  if (unclaimed < window_size_ / 2) return std::nullopt;
  return static_cast<std::uint32_t>(unclaimed);
}

FlowResult FlowWindow::claim_capacity(std::uint32_t capacity) noexcept {
  if (capacity > kMaxWindowSize) [[unlikely]]
    return FlowError{FlowError::Kind::SizeAboveMaximum, capacity};
  // Negated in 64 bits, so a capacity of 2^31-1 still negates exactly.
  if (!checked_add(available_, -static_cast<std::int64_t>(capacity))) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

FlowResult FlowWindow::assign_capacity(std::uint32_t capacity) noexcept {
  if (capacity > kMaxWindowSize) [[unlikely]]
    return FlowError{FlowError::Kind::SizeAboveMaximum, capacity};
  if (!checked_add(available_, capacity)) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

FlowResult FlowWindow::inc_window(std::uint32_t size) noexcept {
  if (size > kMaxWindowSize) [[unlikely]]
    return FlowError{FlowError::Kind::SizeAboveMaximum, size};
  if (!checked_add(window_size_, size)) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

FlowResult FlowWindow::dec_send_window(std::uint32_t size) noexcept {
  if (size > kMaxWindowSize) [[unlikely]]
    return FlowError{FlowError::Kind::SizeAboveMaximum, size};
  if (!checked_add(window_size_, -static_cast<std::int64_t>(size))) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

FlowResult FlowWindow::dec_recv_window(std::uint32_t size) noexcept {
  if (size > kMaxWindowSize) [[unlikely]]
    return FlowError{FlowError::Kind::SizeAboveMaximum, size};
  if (!checked_add(window_size_, -static_cast<std::int64_t>(size))) [[unlikely]]
    return flow_control_error();
  if (!checked_add(available_, -static_cast<std::int64_t>(size))) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

FlowResult FlowWindow::send_data(std::uint32_t size) noexcept {
  if (size == 0) return std::nullopt;
  // Checking the sign first keeps the unsigned cast meaningful: with window 100 and size 150 the
  // frame is refused and neither value changes.
  if (window_size_ < 0 || static_cast<std::uint32_t>(window_size_) < size) [[unlikely]]
    return flow_control_error();
  window_size_ -= static_cast<std::int32_t>(size);  // cannot underflow: size <= window_size_
  if (!checked_add(available_, -static_cast<std::int64_t>(size))) [[unlikely]]
    return flow_control_error();
  return std::nullopt;
}

void FlowWindow::append_text(std::string& out) const {
  out += "FlowControl { window_size: Window(";
  out += std::to_string(window_size_);
  out += "), available: Window(";
  out += std::to_string(available_);
  out += ") }";
}

DataFrameBudget::Record DataFrameBudget::record(std::uint32_t payload_len) noexcept {
  if (payload_len == 0) {
    // Counted before the verdict, so the count reads how many empty frames the peer sent.
    const std::uint32_t before = empty_frames_;
    // Saturates instead of wrapping, so the counter never returns to zero.
    if (empty_frames_ != std::numeric_limits<std::uint32_t>::max()) ++empty_frames_;
    // `before` is the count of earlier empty frames: frames 1 to 100 pass, and the 101st is
    // refused.
    if (before >= kMaxEmptyFrames) [[unlikely]]
      return Record::refused();
    return Record::charged(0);
  }
  if (payload_len < kOverheadThreshold) {
    // For a 10-byte frame the charge is 246; when the remaining budget is smaller, nothing is
    // taken.
    const std::uint32_t charge = kOverheadThreshold - payload_len;
    if (available_ < charge) [[unlikely]]
      return Record::refused();
    available_ -= charge;
    return Record::charged(charge);
  }
  // A frame of at least the threshold earns back its excess: 1000 bytes release 744.
  release(payload_len - kOverheadThreshold);
  return Record::charged(0);
}

void DataFrameBudget::release(std::uint32_t charge) noexcept {
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - available_;
  // Saturates at the uint32 maximum before clamping, so a large charge cannot wrap. For example,
  // available 25000, limit 25600 and charge 1000 end at 25600.
  const std::uint32_t sum = charge > room ? std::numeric_limits<std::uint32_t>::max() : available_ + charge;
  available_ = sum < limit_ ? sum : limit_;
}

}  // namespace kestrun::http2
