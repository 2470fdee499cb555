/*
 * Maps the HTTP/2 engine's failure values to Python exceptions through the errors:: raisers,
 * choosing the exception class by the kind the value carries. The argument checks at the end work
 * the other way round: they report success to their caller and set a ValueError only on refusal.
 * Each path that builds a std::string message runs inside py::guard_alloc, while paths with fixed
 * texts call the raiser directly. The functions keep no state, so callers can use them in any
 * order once their lock is dropped.
 */
#include "h2/errors/faults.h"

#include <string>

#include "errors/errors.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using errors::ErrorClass;

using errors::raise_value_error;

}  // namespace

// The numeric error code is derived from the error's reason through http2::code_of, and the
// message is the error's own text.
PyObject* raise_connection_error(const http2::ConnectionError& error) {
  return py::guard_alloc([&]() -> PyObject* {
    return errors::raise_h2_protocol(http2::code_of(error.reason()), error.message());
  });
}

// Both the kind string and the message come from fixed engine tables, so no allocation happens
// here and no guard_alloc is needed.
PyObject* raise_user_error(http2::UserErrorKind kind) {
  return errors::raise_kind(ErrorClass::H2UserError, http2::user_error_kind(kind), http2::user_error_message(kind));
}

// Example: length 20000 with limit 16384 gives "DATA payload 20000 exceeds SETTINGS_MAX_FRAME_SIZE
// 16384"; the kind stays payload_too_big, and only the message is built per call.
PyObject* raise_payload_too_big(std::size_t length, std::uint32_t limit) {
  return py::guard_alloc([&]() -> PyObject* {
    const std::string message = "DATA payload " + std::to_string(length) + " exceeds SETTINGS_MAX_FRAME_SIZE " +
                                std::to_string(limit);
    return errors::raise_kind(ErrorClass::H2UserError, http2::user_error_kind(http2::UserErrorKind::PayloadTooBig),
                              message);
  });
}

// A Reset keeps the stream id and names who reset it; a GoAway uses the reason's description as
// its message.
PyObject* raise_fault(const http2::H2Fault& fault) {
  switch (fault.kind) {
    case http2::H2Fault::Kind::Reset:
      return errors::raise_h2_stream(fault.stream_id, fault.reason, http2::initiator_text(fault.initiator));
    case http2::H2Fault::Kind::GoAway:
      return errors::raise_h2_protocol(fault.reason, http2::reason_description(fault.reason));
    case http2::H2Fault::Kind::Io:
      return errors::raise_message(ErrorClass::ConnectionClosedError, fault.io_message());
  }
  // Reached only for a kind value outside the three cases, so even then an exception is set rather
  // than returning nullptr with none.
  return errors::raise_h2_protocol(fault.reason, http2::reason_description(fault.reason));
}

// Only the unexpected-frame-type kind is a user error; every other kind carries an H2Fault and
// goes through raise_fault.
PyObject* raise_transition_error(const http2::TransitionError& error) {
  if (error.kind == http2::TransitionError::Kind::UnexpectedFrameType)
    return raise_user_error(http2::UserErrorKind::UnexpectedFrameType);
  return raise_fault(error.fault);
}

// SizeAboveMaximum is misuse of the API and keeps the engine's own text; any other kind raises
// H2FlowControlError with FlowError's fixed reason.
PyObject* raise_flow_error(const http2::FlowError& error) {
  if (error.kind == http2::FlowError::Kind::SizeAboveMaximum) {
    return py::guard_alloc([&]() -> PyObject* {
      std::string message;
      error.append_message(message);
      return raise_value_error(message);
    });
  }
  return errors::raise_h2_flow_control(http2::FlowError::kReason);
}

PyObject* raise_data_frames_refused() {
  return errors::raise_h2_protocol(http2::DataFrameBudget::Refused::kReason,
                                   http2::DataFrameBudget::Refused::kMessage);
}

// In-range ids return true without touching Python; on refusal the ValueError is already set, and
// false tells the caller to return nullptr.
bool check_stream_id(std::uint32_t stream_id) {
  if (stream_id <= http2::kMaxStreamId) [[likely]]
    return true;
  py::guard_alloc([&]() -> PyObject* {
    return raise_value_error("stream id " + std::to_string(stream_id) + " exceeds the maximum " +
                             std::to_string(http2::kMaxStreamId) + " (RFC 9113 5.1.1)");
  });
  return false;
}

// On failure the engine writes the message for the rejected text, which is raised as ValueError;
// nullopt then tells the caller to return nullptr.
std::optional<http2::Initiator> initiator_arg(std::string_view text) {
  if (auto initiator = http2::parse_initiator(text)) [[likely]]
    return initiator;
  py::guard_alloc([&]() -> PyObject* {
    std::string message;
    http2::append_initiator_error(message, text);
    return raise_value_error(message);
  });
  return std::nullopt;
}

}  // namespace kestrun::h2
