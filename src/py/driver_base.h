// What the driver base classes share (H1ServerState, H1ClientState, H2Streams: state objects
// tracked by the GC, which the Python drivers subclass): their type slots, the hand-over of a
// stored reference, and the collector's traverse and clear over the stored references.
#pragma once

#include "py/compat.h"
#include "py/lock.h"
#include "py/types.h"

#include <initializer_list>
#include <utility>

namespace kestrun::py {

// An owned reference, or None in its place (a take that found nothing).
inline PyObject* or_none(PyObject* owned) { return owned != nullptr ? owned : Py_NewRef(Py_None); }

// Runs `take` (which decides and moves a stored reference out, returning it as a PyRef) under
// `lock`, in one step, and hands the reference to the caller once the lock is let go: None when
// nothing was taken.
template <typename Take>
PyObject* take_stored(StateLock& lock, Take&& take) {
  PyRef taken;
  {
    Transition tx(lock);
    taken = std::forward<Take>(take)();
  }
  return or_none(taken.release());
}

// tp_traverse: the instance's heap type, then each stored reference.
inline int visit_stored(PyObject* self, visitproc visit, void* arg, std::initializer_list<const PyRef*> refs) {
  Py_VISIT(Py_TYPE(self));
  for (const PyRef* ref : refs)
    if (int r = ref->visit(visit, arg)) return r;
  return 0;
}

// Drops each stored reference; the transition releases them after it unlocks.
inline void drop_stored(Transition& tx, std::initializer_list<PyRef*> refs) {
  for (PyRef* ref : refs) tx.drop(std::move(*ref));
}

// The objects of an idle connection's read-watcher slot; empty while the state has no watcher.
struct WatcherRefs {
  PyRef done, handle, data, error;

  // The slot was freed: its objects are released after unlock.
  void drop(Transition& tx) { drop_stored(tx, {&done, &handle, &data, &error}); }
};

// tp_dealloc of a class whose tp_clear releases every object it stores.
template <typename Object, inquiry Clear>
void clear_and_deallocate(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Clear(self);
  deallocate<Object>(self);
}

// The type slots of a driver base class.
template <const char* Doc, newfunc New, destructor Dealloc, traverseproc Traverse, inquiry Clear, reprfunc Repr,
          PyMethodDef* Methods, PyGetSetDef* Props>
inline PyType_Slot driver_base_slots[] = {
    {Py_tp_doc, const_cast<char*>(Doc)},
    {Py_tp_new, reinterpret_cast<void*>(New)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Clear)},
    {Py_tp_methods, Methods},
    {Py_tp_getset, Props},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {0, nullptr},
};

}  // namespace kestrun::py
