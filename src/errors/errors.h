// The exception tree rooted at KestrunError, and the one place that raises it.
#pragma once

#include "py/compat.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::errors {

enum class ErrorClass : std::uint8_t {
  KestrunError,
  ConnectionClosedError,
  H1Error,
  H1ParseError,
  H1BodyError,
  H1IncompleteMessageError,
  H1UnexpectedMessageError,
  H1UserError,
  H2Error,
  H2ProtocolError,
  H2StreamError,
  H2UserError,
  H2FlowControlError,
};

// A borrowed reference to the class (created once per process), or nullptr with an exception set.
PyObject* exception_class(ErrorClass cls);
// The bare name the module binds the class under.
const char* exception_name(ErrorClass cls);

// Raise helpers: args are exactly the tuple documented for each class. Always return nullptr.
PyObject* raise_message(ErrorClass cls, std::string_view message);                        // (message,)
PyObject* raise_kind(ErrorClass cls, std::string_view kind, std::string_view message);   // (kind, message)
PyObject* raise_h2_protocol(std::optional<std::uint32_t> reason, std::string_view message);
PyObject* raise_h2_stream(std::uint32_t stream_id, std::uint32_t reason, std::string_view initiator);
PyObject* raise_h2_flow_control(std::uint32_t reason);

// ValueError(message): API misuse that is not a protocol failure (a bad limit, method, URL).
PyObject* raise_value_error(std::string_view message);
// ValueError: a header map refused a new name (http::HeaderMap::kFullMessage).
PyObject* raise_header_map_full();

// A new exception object without raising it (stored errors): ConnectionClosedError(message).
PyObject* new_connection_closed(std::string_view message);

}  // namespace kestrun::errors
