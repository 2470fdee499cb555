/*
 * Converts permessage-deflate parameters between a Python mapping and ws::DeflateParams, in both
 * directions. deflate_params_from first copies the given mapping into a private dict. read_params
 * then rejects any unknown key before reading each side's no-takeover flag and window bits.
 * deflate_params_dict goes the other way and always emits all four keys. The two name tables are
 * indexed 0 for server and 1 for client, an order shared by the side loop and the dict builder.
 */
#include "ws/deflate_params.h"

#include <climits>
#include <string>

#include "errors/errors.h"
#include "py/args.h"

namespace kestrun::ws_py {
namespace {

// Index 0 is the server side and index 1 the client side; read_params and deflate_params_dict both
// rely on this order.
constexpr const char* kNoTakeover[2] = {"server_no_context_takeover", "client_no_context_takeover"};
constexpr const char* kWindowBits[2] = {"server_max_window_bits", "client_max_window_bits"};

// Unknown keys are checked before anything is written to `out`. A later conversion or range error
// can still return false after the earlier fields have already been stored in `out`.
bool read_params(PyObject* dict, ws::DeflateParams& out) {
  // Every key must be one of the four: a misspelt one would otherwise be silently ignored.
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed key and value references. They stay valid because `dict` is the
  // private copy made by the caller.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool known = false;
    // A key that is not a str is never known. For example, `{1: True}` raises ValueError with the
    // repr `1` in the message.
    for (const char* name : {kNoTakeover[0], kNoTakeover[1], kWindowBits[0], kWindowBits[1]})
      known = known || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0);
    if (!known) {
      PyErr_Format(PyExc_ValueError, "unknown permessage-deflate parameter %R", key);
      return false;
    }
  }
  for (int side = 0; side < 2; ++side) {
    // Absent key: the field in `out` keeps its default value.
    if (PyObject* flag = PyDict_GetItemString(dict, kNoTakeover[side])) {
      bool v = false;
      // On a conversion failure, the key name is attached to the raised error.
      if (!py::Converter<bool>::convert(flag, v)) {
        py::add_processing_note(kNoTakeover[side]);
        return false;
      }
      (side == 0 ? out.server_no_context_takeover : out.client_no_context_takeover) = v;
    }
    if (PyObject* bits = PyDict_GetItemString(dict, kWindowBits[side])) {
      long long v = 0;
      // The full long long range is accepted here so that any ordinary int converts. The narrower
      // range check below then gives the specific message: 20 gives "server_max_window_bits must
      // be in [8, 15], got 20".
      if (!py::convert_signed(bits, LLONG_MIN, LLONG_MAX, v)) {
        py::add_processing_note(kWindowBits[side]);
        return false;
      }
      if (v < 8 || v > 15) {
        PyErr_Format(PyExc_ValueError, "%s must be in [8, 15], got %lld", kWindowBits[side], v);
        return false;
      }
      (side == 0 ? out.server_max_window_bits : out.client_max_window_bits) = static_cast<std::uint8_t>(v);
    }
  }
  return true;
}

}  // namespace

// Both branches must leave `copy` as a new dict, or as nullptr with an exception already set. A
// non-dict needs a `keys` attribute. PyDict_Merge with override 1 then reads it through keys() and
// item lookup, and a failure there clears the half-filled copy.
bool deflate_params_from(PyObject* dict, ws::DeflateParams& out) {
  // A private copy (a dict's taken atomically), so another thread changing the mapping meanwhile
  // cannot invalidate the borrowed references read below. Any mapping with keys() will do.
  PyObject* copy = nullptr;
  if (PyDict_Check(dict)) {
    copy = PyDict_Copy(dict);
  } else {
    const int has_keys = PyObject_HasAttrString(dict, "keys");
    if (has_keys != 1) {
      py::raise_not_instance(dict, "Mapping");
      return false;
    }
    copy = PyDict_New();
    if (copy != nullptr && PyDict_Merge(copy, dict, 1) < 0) Py_CLEAR(copy);
  }
  if (copy == nullptr) return false;
  const bool ok = read_params(copy, out);
  Py_DECREF(copy);
  return ok;
}

PyObject* deflate_params_dict(const ws::DeflateParams& params) {
  // "O" adds a reference to Py_True or Py_False. The uint8_t window bits are widened to int to
  // match "i".
  return Py_BuildValue("{sOsOsisi}", kNoTakeover[0], params.server_no_context_takeover ? Py_True : Py_False,
                       kNoTakeover[1], params.client_no_context_takeover ? Py_True : Py_False, kWindowBits[0],
                       int{params.server_max_window_bits}, kWindowBits[1], int{params.client_max_window_bits});
}

}  // namespace kestrun::ws_py
