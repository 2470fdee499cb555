// Argument types of the WebSocket binding: any bytes-like payload, and text given as str or bytes.
#pragma once

#include "py/args.h"

#include <string_view>

namespace kestrun::ws_py {

// bytes, or any object that exports a contiguous buffer (bytearray, memoryview). The buffer is held
// until the call returns, after the state lock is let go.
struct BytesLike {
  std::string_view data;
  Py_buffer view{};
  bool held = false;
  BytesLike() = default;
  BytesLike(const BytesLike&) = delete;
  BytesLike& operator=(const BytesLike&) = delete;
  ~BytesLike() {
    if (held) PyBuffer_Release(&view);
  }
};

// str (used as UTF-8) or bytes, as a handshake header value may come.
struct TextOrBytes {
  std::string_view data;
};

}  // namespace kestrun::ws_py

namespace kestrun::py {

template <>
struct Converter<ws_py::BytesLike> {
  static bool convert(PyObject* given, ws_py::BytesLike& out) {
    if (given != nullptr && PyBytes_Check(given)) [[likely]] {
      out.data = {PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given))};
      return true;
    }
    if (given == nullptr) {
      raise_not_instance(given, "bytes");
      return false;
    }
    // The interpreter's own refusal: "a bytes-like object is required, not 'str'".
    if (PyObject_GetBuffer(given, &out.view, PyBUF_SIMPLE) != 0) return false;
    out.held = true;
    out.data = {static_cast<const char*>(out.view.buf), static_cast<std::size_t>(out.view.len)};
    return true;
  }
};

template <>
struct Converter<ws_py::TextOrBytes> {
  static bool convert(PyObject* given, ws_py::TextOrBytes& out) {
    if (given != nullptr && PyBytes_Check(given)) {
      out.data = {PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given))};
      return true;
    }
    Text text;
    if (given == nullptr || !PyUnicode_Check(given)) {
      raise_not_instance(given, "str");
      return false;
    }
    if (!Converter<Text>::convert(given, text)) return false;
    out.data = text.utf8;
    return true;
  }
};

}  // namespace kestrun::py
