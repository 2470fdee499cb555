#include "py/types.h"

namespace kestrun::py {

StateLock& creation_lock() {
  static StateLock lock{LockRank::kCreation};
  return lock;
}

PyTypeObject* LazyType::create() {
  PyObject* bases = nullptr;
  if (base_ != nullptr) {
    PyTypeObject* base = base_();  // created once itself: fetched before taking the creation lock
    if (base == nullptr) return nullptr;
    bases = reinterpret_cast<PyObject*>(base);
  }
  return type_.get([&]() -> PyTypeObject* {
    // Creating a type runs no Python code of ours; the new type lives for the rest of the process.
    PyObject* t = PyType_FromSpecWithBases(spec_, bases);
    if (t == nullptr) return nullptr;
    if (call_ != nullptr) reinterpret_cast<PyTypeObject*>(t)->tp_vectorcall = call_;
    return reinterpret_cast<PyTypeObject*>(t);
  });
}

}  // namespace kestrun::py
