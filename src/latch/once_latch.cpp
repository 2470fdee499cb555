// OnceLatch: a one-shot flag exactly one caller wins, from any thread or a finalizer, never blocking.
#include "latch/once_latch.h"

#include <atomic>

#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::latch {
namespace {

// The interpreter's object header comes first, then the atomic flag, which starts false.
struct OnceLatchObject {
  PyObject ob_base;
  struct State {
    std::atomic<bool> set{false};
  } state;
};

OnceLatchObject* self_of(PyObject* o) { return reinterpret_cast<OnceLatchObject*>(o); }

// compare_exchange_strong turns false into true in one atomic step, so of any number of racing
// callers exactly one sees success and gets True; every later call finds true and gets False.
// `expected` must be a local because a failed exchange writes the value it observed into it.
PyObject* try_acquire(PyObject* self) {
  bool expected = false;
  return py::to_bool(self_of(self)->state.set.compare_exchange_strong(expected, true, std::memory_order_seq_cst));
}

// Only reads the flag; it is True once any try_acquire has succeeded.
PyObject* is_set(PyObject* self) { return py::to_bool(self_of(self)->state.set.load(std::memory_order_seq_cst)); }

PyObject* construct(PyTypeObject* type) {
  return reinterpret_cast<PyObject*>(py::allocate<OnceLatchObject>(type));
}

constexpr py::FixedString kClass = "OnceLatch";
constexpr const char kDoc[] =
    "OnceLatch()\n--\n\nA one-shot flag: exactly one try_acquire() call returns True, without locking.";

// Arguments are bound against the signature "OnceLatch()", so passing any argument raises
// TypeError before construct runs.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, "try_acquire($self)\n--\n\nTrue for the first call on the latch, False afterwards.",
                   &try_acquire>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&is_set>("is_set", "Whether the latch has been acquired."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<OnceLatchObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

// The instance size comes from sizeof, so the atomic flag fits inside each allocation; g_type
// creates the type from this spec.
PyType_Spec kSpec = {"kestrun._kestrun.OnceLatch", sizeof(OnceLatchObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* once_latch_type() { return g_type.get(); }

}  // namespace kestrun::latch
