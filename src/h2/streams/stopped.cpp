// H2Stopped: why a stream stopped, as handed to a driver. Immutable, so it needs no lock; only the
// connection state creates one (new_stopped).
#include <string>

#include "h2/streams/values.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

// The Python object header followed inline by the engine's Stop value; no code here writes state
// after allocation, which is why no lock is needed.
struct StoppedObject {
  PyObject ob_base;
  http2::Stop state;
};

// An unchecked cast, valid only for H2Stopped objects; the getters and repr below are registered
// only on this type.
const http2::Stop& stop_of(PyObject* self) { return reinterpret_cast<StoppedObject*>(self)->state; }

// An absent reason becomes None; together with conn being False, this is the local-cancel case
// kDoc describes.
PyObject* reason(PyObject* self) {
  const http2::Stop& stop = stop_of(self);
  if (!stop.reason) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*stop.reason);
}

// The conn flag is passed through unchanged as a Python bool.
PyObject* conn(PyObject* self) { return py::to_bool(stop_of(self).conn); }

// The text is built from the Stop directly, since the immutable value needs no snapshot.
PyObject* tp_repr(PyObject* self) {
  return py::guard_alloc([&]() -> PyObject* {
    std::string text;
    stop_of(self).append_text(text);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

constexpr const char kDoc[] =
    "Why a stream stopped. reason: the RST_STREAM or GOAWAY error code, or None; conn: a\n"
    "connection-level error applies. Neither set means a local cancel.";

PyGetSetDef kProps[] = {
    py::property_def<&reason>("reason", "The RST_STREAM or GOAWAY error code, or None."),
    py::property_def<&conn>("conn", "True when a connection-level error applies."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<StoppedObject>)},
    {Py_tp_getset, kProps},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {0, nullptr},
};

// Unlike the other stream values, no Py_tp_new slot is listed, so new_stopped is the way objects
// are made.
PyType_Spec kSpec = {"kestrun._kestrun.H2Stopped", sizeof(StoppedObject), 0, py::kNoConstructorFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* stopped_type() { return g_type.get(); }

// Returns nullptr when the type is unavailable; otherwise the Stop, taken by const reference, is
// copied into the new object by allocate.
PyObject* new_stopped(const http2::Stop& stop) {
  PyTypeObject* type = g_type.get();
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(py::allocate<StoppedObject>(type, stop));
}

}  // namespace kestrun::h2
