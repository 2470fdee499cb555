// Heap types from specs, created once per process on first use, and the object layout helpers.
#pragma once

#include "py/compat.h"
#include "py/lock.h"
#include "py/once.h"

#include <atomic>
#include <new>
#include <utility>

namespace kestrun::py {

// A class of the module: its PyType_Spec and, once created, its type object (shared by the whole process).
class LazyType {
 public:
  using Base = PyTypeObject* (*)();
  // `call`: a vectorcall for calling the type, for final classes whose construction is all in
  // tp_new (see vectorcall_from_signature); set before the type is first handed out.
  constexpr LazyType(PyType_Spec* type_spec, Base base = nullptr, vectorcallfunc call = nullptr)
      : spec_(type_spec), base_(base), call_(call) {}
  // A borrowed reference, or nullptr with an exception set.
  PyTypeObject* get() {
    if (PyTypeObject* t = type_.peek()) [[likely]]
      return t;
    return create();
  }

 private:
  PyTypeObject* create();
  PyType_Spec* spec_;
  Base base_;
  vectorcallfunc call_;
  ProcessOnce<PyTypeObject> type_;
};

// Type flags: every class is immutable as a type; final unless it is a driver base.
inline constexpr unsigned long kFinalTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
inline constexpr unsigned long kNoConstructorFlags = kFinalTypeFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;
inline constexpr unsigned long kDriverBaseFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// Objects are `struct X { PyObject ob_base; State state; }` with a C++ State.
template <typename Object, typename... A>
Object* allocate(PyTypeObject* type, A&&... args) {
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* obj = reinterpret_cast<Object*>(raw);
  try {
    new (&obj->state) decltype(obj->state)(std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    // The state was never built: free the bare object without running the destructor.
    PyTypeObject* tp = Py_TYPE(raw);
    tp->tp_free(raw);
    Py_DECREF(tp);
    PyErr_NoMemory();
    return nullptr;
  }
  return obj;
}

// Drops the reference to its type that an instance took in tp_alloc, as a heap type's deallocator
// must, except for instances of the module's own classes on a free-threaded build. There every
// thread's Py_DECREF of a type writes the type's one shared reference count (CPython counts its own
// type references per thread, through internal calls an extension cannot make), and that write is
// what kept threads on separate objects from scaling. Skipping it is safe because the module's
// classes are never freed: LazyType holds a reference from their creation to the end of the process,
// so no instance can outlive its type, and the counts tp_alloc adds only keep a live type alive.
// Such instances are not tracked by the GC (only the driver bases are), so no tp_traverse reports a
// type reference the instance does not hold. A Python subclass of a driver base can be freed, so
// its instances keep their reference (`dealloc` is then not the subclass's own deallocator).
inline void release_type(PyTypeObject* tp, destructor dealloc) {
#ifdef Py_GIL_DISABLED
  if (tp->tp_dealloc == dealloc && !PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC)) return;
#else
  (void)dealloc;
#endif
  Py_DECREF(tp);
}

template <typename Object>
void deallocate(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  using State = decltype(std::declval<Object&>().state);
  reinterpret_cast<Object*>(self)->state.~State();
  tp->tp_free(self);
  release_type(tp, &deallocate<Object>);
}

// Runs `fn` turning std::bad_alloc into MemoryError; returns its result or nullptr.
template <typename Fn>
auto guard_alloc(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
}

}  // namespace kestrun::py
