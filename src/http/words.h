// Interned str objects for the fixed words that parsed heads and frame events carry on nearly every
// call (request methods and the two web schemes): one object per word for the whole process,
// handed out by reference instead of a new str each time.
#pragma once

#include "py/compat.h"

#include <string_view>

#include "engine/http/method.h"

namespace kestrun::http_py {

// A new reference to the method's text: the shared object for a registered method, a new str for
// an extension method. nullptr with an exception set on failure.
PyObject* method_str(const http::Method& method);
// The same for method text that was already validated as a token (an HTTP/2 :method).
PyObject* method_str(std::string_view text);
// A new reference to the scheme's text: the shared object for "http" and "https", a new str
// otherwise.
PyObject* scheme_str(std::string_view scheme);

}  // namespace kestrun::http_py
