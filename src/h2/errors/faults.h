// The one mapping from the HTTP/2 engine's failure values to Python exceptions, shared by every
// HTTP/2 class (codec, stream values, connection state). Each raise_* function sets the exception
// and returns nullptr; call them after the state lock is released.
#pragma once

#include "py/compat.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/http2/flow_control.h"
#include "engine/http2/frame.h"
#include "engine/http2/stream_state.h"
#include "engine/http2/user_error.h"

namespace kestrun::h2 {

// A connection error found while decoding -> H2ProtocolError(reason, message).
PyObject* raise_connection_error(const http2::ConnectionError& error);
// H2UserError(kind, message) with the kind's fixed message.
PyObject* raise_user_error(http2::UserErrorKind kind);
// H2UserError("payload_too_big", "DATA payload <length> exceeds SETTINGS_MAX_FRAME_SIZE <limit>").
PyObject* raise_payload_too_big(std::size_t length, std::uint32_t limit);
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
