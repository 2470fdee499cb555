// The one mapping from the HTTP/1 engine's failure values to Python exceptions, shared by the codec,
// the body decoder and the connection states. Each raise_* function sets the exception and returns
// nullptr; call them after the state lock is released.
#pragma once

#include "py/compat.h"

#include <string_view>

#include "engine/http1/body_decoder.h"
#include "engine/http1/head_parser.h"
#include "engine/http1/user_error.h"

namespace kestrun::h1 {

// H1ParseError(kind, message) with the kind's fixed message.
PyObject* raise_parse_error(http1::ParseErrorKind kind);
// H1UserError(kind, message).
PyObject* raise_user_error(const http1::UserError& error);
// H1BodyError(io_kind, message); `message` is the decoder's error_message().
PyObject* raise_body_error(http1::BodyIoKind io_kind, std::string_view message);

}  // namespace kestrun::h1
