// The one mapping from the HTTP/2 engine's failure values to Python exceptions, shared by every
// HTTP/2 class that runs stream transitions or window arithmetic. Each raise_* function sets the
// exception and returns nullptr; call them after the state lock is released.
#pragma once

#include "py/compat.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http2/flow_control.h"
#include "engine/http2/stream_state.h"

namespace kestrun::h2 {

// Reset -> H2StreamError(id, reason, initiator); GoAway -> H2ProtocolError(reason, description);
// Io -> ConnectionClosedError(message).
PyObject* raise_fault(const http2::H2Fault& fault);
// UnexpectedFrameType -> H2UserError("unexpected_frame_type", ...); Fault -> raise_fault.
PyObject* raise_transition_error(const http2::TransitionError& error);
// FlowControl -> H2FlowControlError(3); SizeAboveMaximum -> ValueError (API misuse).
PyObject* raise_flow_error(const http2::FlowError& error);
// A DATA frame the budget refused: H2ProtocolError(11, "too_many_data_frames").
PyObject* raise_data_frames_refused();

// Argument checks that follow conversion and precede the lock; each raises ValueError on refusal.
// A stream id with the reserved top bit set (RFC 9113 section 5.1.1).
[[nodiscard]] bool check_stream_id(std::uint32_t stream_id);
// "user", "library" or "remote".
[[nodiscard]] std::optional<http2::Initiator> initiator_arg(std::string_view text);

}  // namespace kestrun::h2
