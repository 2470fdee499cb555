/*
 * Implements the three raise functions declared in the header: each passes an error class, a kind
 * name and a message to errors::raise_kind and returns its result. The user-error path alone
 * builds its kind and message inside py::guard_alloc.
 */
#include "h1/errors/errors.h"

#include "errors/errors.h"
#include "py/types.h"

namespace kestrun::h1 {

using errors::ErrorClass;

PyObject* raise_parse_error(http1::ParseErrorKind kind) {
  return errors::raise_kind(ErrorClass::H1ParseError, http1::parse_error_name(kind), http1::parse_error_message(kind));
}

PyObject* raise_user_error(const http1::UserError& error) {
  return py::guard_alloc([&]() -> PyObject* {
    return errors::raise_kind(ErrorClass::H1UserError, http1::user_error_kind(error.code),
                              http1::user_error_message(error));
  });
}

PyObject* raise_body_error(http1::BodyIoKind io_kind, std::string_view message) {
  return errors::raise_kind(ErrorClass::H1BodyError, http1::io_kind_name(io_kind), message);
}

}  // namespace kestrun::h1
