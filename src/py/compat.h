// Maps the newer C-API this module uses onto CPython 3.11 and 3.12, so one source builds for 3.11
// to 3.14, regular and free-threaded. Nothing here relies on the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace kestrun::py {

// PyErr_GetRaisedException / PyErr_SetRaisedException appeared in 3.12.
inline PyObject* get_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

inline void set_raised_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// Strong-reference item access (3.13); on older versions the GIL makes borrow-then-incref safe.
inline PyObject* list_get_item_ref(PyObject* list, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyList_GetItemRef(list, i);
#else
  return Py_XNewRef(PyList_GetItem(list, i));
#endif
}

// Builds a str from pieces: PyUnicodeWriter on 3.14, a UTF-8 buffer before.
class TextWriter {
 public:
  TextWriter() {
#if PY_VERSION_HEX >= 0x030E0000
    writer_ = PyUnicodeWriter_Create(0);
#endif
  }
  ~TextWriter() {
#if PY_VERSION_HEX >= 0x030E0000
    if (writer_ != nullptr) PyUnicodeWriter_Discard(writer_);
#endif
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  bool ok() const {
#if PY_VERSION_HEX >= 0x030E0000
    return writer_ != nullptr;
#else
    return true;
#endif
  }
  bool write(std::string_view utf8) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteUTF8(writer_, utf8.data(), static_cast<Py_ssize_t>(utf8.size())) == 0;
#else
    buf_.append(utf8);
    return true;
#endif
  }
  bool write_repr(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnicodeWriter_WriteRepr(writer_, obj) == 0;
#else
    PyObject* r = PyObject_Repr(obj);
    if (r == nullptr) return false;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(r, &n);
    if (s != nullptr) buf_.append(s, static_cast<std::size_t>(n));
    Py_DECREF(r);
    return s != nullptr;
#endif
  }
  // Returns the new str (or nullptr with an exception set); the writer is spent.
  PyObject* finish() {
#if PY_VERSION_HEX >= 0x030E0000
    PyObject* out = PyUnicodeWriter_Finish(writer_);
    writer_ = nullptr;
    return out;
#else
    return PyUnicode_DecodeUTF8(buf_.data(), static_cast<Py_ssize_t>(buf_.size()), "strict");
#endif
  }

 private:
#if PY_VERSION_HEX >= 0x030E0000
  PyUnicodeWriter* writer_ = nullptr;
#else
  std::string buf_;
#endif
};

}  // namespace kestrun::py
