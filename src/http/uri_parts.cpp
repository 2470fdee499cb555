// uri_parts(url): what a connector needs from a destination URL, split by the request-target parser
// so destinations and request targets agree on what a URL is.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/uri_parts.h"
#include "http/words.h"
#include "py/args.h"
#include "py/lock.h"
#include "py/types.h"

namespace kestrun::http_py {
namespace {

// A URL as UTF-8. A str holding a lone surrogate has no UTF-8 form; it is encoded with the
// surrogates passed through so the parser refuses it with its own reason and the message can still
// quote it, instead of the call failing with an encoding error about the argument.
struct UrlText {
  std::string_view utf8;
  py::PyRef encoded;  // owns the bytes behind `utf8` in the surrogate case
};

}  // namespace
}  // namespace kestrun::http_py

namespace kestrun::py {

template <>
struct Converter<http_py::UrlText> {
  static bool convert(PyObject* given, http_py::UrlText& out) {
    if (given == nullptr || !PyUnicode_Check(given)) [[unlikely]] {
      raise_not_instance(given, "str");
      return false;
    }
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(given, &n)) [[likely]] {
      out.utf8 = {s, static_cast<std::size_t>(n)};
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(given, "utf-8", "surrogatepass");
    if (bytes == nullptr) return false;
    out.encoded = PyRef::steal(bytes);
    out.utf8 = {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
    return true;
  }
};

}  // namespace kestrun::py

namespace kestrun::http_py {
namespace {

// Host text: ASCII, since the parser refuses every other byte in an authority, so the str is
// filled directly instead of going through the UTF-8 decoder.
PyObject* ascii_text_or_none(std::optional<std::string_view> ascii) {
  if (!ascii) return Py_NewRef(Py_None);
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(ascii->size()), 127);
  if (s == nullptr) return nullptr;
  if (!ascii->empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), ascii->data(), ascii->size());
  return s;
}

// "http" and "https" come back on nearly every call: hand out one interned object for each.
PyObject* scheme_text(std::optional<std::string_view> scheme) {
  return scheme ? scheme_str(*scheme) : Py_NewRef(Py_None);
}

// host as written + ":" + port, written straight into the new str (the host is ASCII: the parser
// refuses anything else in an authority).
PyObject* authority_text(const proxy::UriParts& parts) {
  if (!parts.authority_host || !parts.port) return Py_NewRef(Py_None);
  // ":" and the port's digits, written from the back.
  char digits[6];
  char* const digits_end = digits + sizeof digits;
  char* d = digits_end;
  unsigned port = *parts.port;
  do {
    *--d = static_cast<char>('0' + port % 10);
    port /= 10;
  } while (port != 0);
  *--d = ':';
  const auto n = static_cast<std::size_t>(digits_end - d);
  const std::string_view host = *parts.authority_host;
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(host.size() + n), 127);
  if (s == nullptr) return nullptr;
  auto* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
  std::memcpy(out, host.data(), host.size());
  std::memcpy(out + host.size(), d, n);
  return s;
}

PyObject* build(const proxy::UriParts& parts) {
  PyObject* tuple = PyTuple_New(4);
  if (tuple == nullptr) return nullptr;
  PyObject* items[4] = {
      scheme_text(parts.scheme),
      ascii_text_or_none(parts.host),
      parts.port ? PyLong_FromLong(*parts.port) : Py_NewRef(Py_None),
      authority_text(parts),
  };
  for (Py_ssize_t i = 0; i < 4; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);  // steals, NULL-safe on dealloc
  if (!items[0] || !items[1] || !items[2] || !items[3]) {
    Py_DECREF(tuple);
    return nullptr;
  }
  return tuple;
}

PyObject* uri_parts(PyObject*, const UrlText& url) {
  return py::guard_alloc([&]() -> PyObject* {
    proxy::UriPartsResult result = proxy::uri_parts(url.utf8);
    if (!result.ok()) [[unlikely]] {
      std::string message = proxy::invalid_url_message(proxy::redact_url(url.utf8), result.error);
      PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
      if (text != nullptr) {
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
      }
      return nullptr;
    }
    return build(result.parts);
  });
}

PyMethodDef g_def = py::method_def<"",
                                   "uri_parts(url)\n--\n\n"
                                   "Split a destination URL into (scheme, host, port, authority): host without\n"
                                   "IPv6 brackets, port explicit or the scheme's default (80 for http and ws,\n"
                                   "443 for https and wss), authority as host:port. Raises ValueError for a URL\n"
                                   "that does not parse.",
                                   &uri_parts>();

PyObject* redact_url(PyObject*, const UrlText& url) {
  return py::guard_alloc([&]() -> PyObject* {
    const std::string shown = proxy::redact_url(url.utf8);
    // "surrogatepass": a lone surrogate the converter passed through comes back as it was given.
    return PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "surrogatepass");
  });
}

PyMethodDef g_redact_def = py::method_def<"",
                                          "redact_url(url)\n--\n\n"
                                          "The URL as messages, reprs and logs may show it: the password of its user\n"
                                          "information replaced by \"[secure]\", the user name kept\n"
                                          "(\"http://user:[secure]@host/\"). Never fails, whether or not the URL parses.",
                                          &redact_url>();

}  // namespace

PyMethodDef* uri_parts_def() { return &g_def; }
PyMethodDef* redact_url_def() { return &g_redact_def; }

}  // namespace kestrun::http_py
