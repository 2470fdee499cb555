#include "py/types.h"

namespace kestrun::py {

StateLock& creation_lock() {
  static StateLock lock;
  return lock;
}

PyTypeObject* LazyType::create() {
  std::lock_guard<StateLock> guard(creation_lock());
  if (PyTypeObject* t = type_.load(std::memory_order_acquire)) return t;
  PyObject* bases = nullptr;
  if (base_ != nullptr) {
    PyTypeObject* base = base_();
    if (base == nullptr) return nullptr;
    bases = reinterpret_cast<PyObject*>(base);
  }
  // Creating a type runs no Python code of ours; the new type lives for the rest of the process.
  PyObject* t = PyType_FromSpecWithBases(spec_, bases);
  if (t == nullptr) return nullptr;
  if (call_ != nullptr) reinterpret_cast<PyTypeObject*>(t)->tp_vectorcall = call_;
  type_.store(reinterpret_cast<PyTypeObject*>(t), std::memory_order_release);
  return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace kestrun::py
