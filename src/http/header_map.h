// HeaderMap: the Python face of kestrun::http::HeaderMap, and what other classes use to take maps in
// (a copy made under the map's lock) and hand parsed maps out.
#pragma once

#include "py/args.h"
#include "py/lock.h"

#include <memory>
#include <new>
#include <span>
#include <string>

#include "engine/http/header_map.h"

namespace kestrun::http_py {

struct HeaderMapObject {
  PyObject ob_base;
  struct State {
    py::StateLock lock;
    http::HeaderMap map;
  } state;
};

PyTypeObject* header_map_type();

// A new HeaderMap owning `map` (moved in); nullptr with an exception set.
PyObject* new_header_map(http::HeaderMap&& map);
bool is_header_map(PyObject* obj);
// Copies the map's contents under its lock.
http::HeaderMap snapshot(PyObject* header_map);

// A header name argument: str or bytes, validated and folded to lowercase.
struct HeaderName {
  std::string_view lower;
  char inline_buf[64];
  std::string heap;
  HeaderName() = default;
  HeaderName(const HeaderName&) = delete;
  HeaderName& operator=(HeaderName&&) = delete;
};
// A header value argument: str (as UTF-8) or bytes, validated.
struct HeaderValue {
  std::string_view bytes;
};

// Conversions shared by every class that takes header names and values (raise on failure).
bool convert_header_name(PyObject* given, HeaderName& out);
bool convert_header_value(PyObject* given, HeaderValue& out);

}  // namespace kestrun::http_py

namespace kestrun::py {
template <>
struct Converter<http_py::HeaderName> {
  static bool convert(PyObject* given, http_py::HeaderName& out) { return http_py::convert_header_name(given, out); }
};
template <>
struct Converter<http_py::HeaderValue> {
  static bool convert(PyObject* given, http_py::HeaderValue& out) { return http_py::convert_header_value(given, out); }
};
}  // namespace kestrun::py

namespace kestrun::http_py {
// A HeaderMap parameter: the map's contents, copied under its lock when the argument is converted.
struct HeaderMapArg {
  PyObject* object = nullptr;
  http::HeaderMap map;
};
}  // namespace kestrun::http_py

namespace kestrun::py {
template <>
struct Converter<http_py::HeaderMapArg> {
  static bool convert(PyObject* given, http_py::HeaderMapArg& out) {
    if (given == nullptr || !http_py::is_header_map(given)) {
      raise_not_instance(given, "HeaderMap");
      return false;
    }
    out.object = given;
    try {
      out.map = http_py::snapshot(given);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }
};
}  // namespace kestrun::py

namespace kestrun::http_py {
// A HeaderMap parameter taken as its fields in iteration order: names and values copied under the
// map's lock into inline storage (heap storage past it), without building a second map. Neither
// copied nor moved: `fields` points into the object itself. A parameter with a None default is
// left absent (present false, no fields) when omitted or None.
struct HeaderFields {
  static constexpr std::size_t kInlineFields = 24;
  static constexpr std::size_t kInlineBytes = 1024;

  PyObject* object = nullptr;
  bool present = false;
  std::span<const http::Field> fields;

  HeaderFields() noexcept {}  // leaves the inline storage uninitialised
  HeaderFields(const HeaderFields&) = delete;
  HeaderFields& operator=(const HeaderFields&) = delete;

  http::Field inline_fields[kInlineFields];
  char inline_bytes[kInlineBytes];
  std::unique_ptr<http::Field[]> heap_fields;
  std::unique_ptr<char[]> heap_bytes;
};

// Fills `out` from a HeaderMap under its lock; false with TypeError/MemoryError set.
bool snapshot_fields(PyObject* given, HeaderFields& out);
}  // namespace kestrun::http_py

namespace kestrun::py {
template <>
struct Converter<http_py::HeaderFields> {
  static bool convert(PyObject* given, http_py::HeaderFields& out) {
    if (given == nullptr) return true;  // omitted, or None for a None default: absent
    return http_py::snapshot_fields(given, out);
  }
};
}  // namespace kestrun::py
