// Read-only properties declared as (name, handler) pairs: `PyObject* fn(Self*)`.
#pragma once

#include "py/compat.h"

namespace kestrun::py {

template <auto Fn>
PyObject* property_trampoline(PyObject* self, void*) {
  return Fn(self);
}

template <auto Fn>
constexpr PyGetSetDef property_def(const char* name, const char* doc = nullptr) {
  return {name, &property_trampoline<Fn>, nullptr, doc, nullptr};
}

inline PyObject* to_bool(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

}  // namespace kestrun::py
