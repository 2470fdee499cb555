// H2Reason: an HTTP/2 error code (RFC 9113 section 7), 0 to 13. The class carries one shared
// instance per code as a class attribute (H2Reason.CANCEL); H2Reason(code) makes a new, equal one.
#include <atomic>
#include <mutex>
#include <string>

#include "h2/codec/events.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http2/protocol.h"

namespace kestrun::h2 {
namespace {

// HTTP_1_1_REQUIRED is the last code RFC 9113 section 7 defines.
constexpr std::uint32_t kCodeCount = http2::kErrorCodeCount;

struct ReasonObject {
  PyObject ob_base;
  std::uint32_t state;  // the code, below kCodeCount
};

std::uint32_t code_of(PyObject* self) { return reinterpret_cast<ReasonObject*>(self)->state; }

std::string_view name_of(PyObject* self) { return http2::reason_name(code_of(self)); }

PyObject* make(PyTypeObject* type, std::uint32_t code) {
  auto* obj = py::allocate<ReasonObject>(type, code);
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* construct(PyTypeObject* type, std::uint64_t code) {
  if (code >= kCodeCount) {
    PyErr_Format(PyExc_ValueError, "%llu is not a valid H2Reason", static_cast<unsigned long long>(code));
    return nullptr;
  }
  return make(type, static_cast<std::uint32_t>(code));
}

PyObject* name(PyObject* self) {
  const std::string_view n = name_of(self);
  return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
}

PyObject* value(PyObject* self) { return PyLong_FromUnsignedLong(code_of(self)); }

PyObject* tp_repr(PyObject* self) {
  return py::guard_alloc([&]() -> PyObject* {
    const std::string text = "H2Reason." + std::string(name_of(self));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

Py_hash_t tp_hash(PyObject* self) { return static_cast<Py_hash_t>(code_of(self)); }

bool is_reason(PyObject* obj);

// Equal to another H2Reason or an int of the same value; nothing else, and no ordering.
PyObject* tp_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (is_reason(other)) return PyBool_FromLong((code_of(self) == code_of(other)) == (op == Py_EQ));
  if (!PyLong_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* mine = PyLong_FromUnsignedLong(code_of(self));
  if (mine == nullptr) return nullptr;
  PyObject* result = PyObject_RichCompare(mine, other, op);
  Py_DECREF(mine);
  return result;
}

constexpr const char kDoc[] =
    "H2Reason(code)\n--\n\n"
    "An HTTP/2 error code (RFC 9113 section 7), 0 to 13. Compares equal to its int value and to an\n"
    "equal H2Reason; the class attributes NO_ERROR to HTTP_1_1_REQUIRED are shared instances.";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyGetSetDef kProps[] = {
    py::property_def<&name>("name", "The code's name, e.g. 'CANCEL'."),
    py::property_def<&value>("value", "The code as an int."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<ReasonObject>)},
    {Py_tp_getset, kProps},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {Py_tp_str, reinterpret_cast<void*>(&tp_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&tp_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&tp_richcompare)},
    {Py_nb_index, reinterpret_cast<void*>(&value)},
    {Py_nb_int, reinterpret_cast<void*>(&value)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2Reason", sizeof(ReasonObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);
// The type once its class attributes are in place.
py::ProcessOnce<PyTypeObject> g_ready;

bool is_reason(PyObject* obj) {
  PyTypeObject* t = g_type.get();
  return t != nullptr && Py_IS_TYPE(obj, t);
}

// Adds the shared instances NO_ERROR .. HTTP_1_1_REQUIRED to the class's dict (done once, under
// the creation lock, before the type is handed out).
bool add_class_attributes(PyTypeObject* type) {
  PyObject* dict = type->tp_dict;
  for (std::uint32_t code = 0; code < kCodeCount; ++code) {
    PyObject* obj = make(type, code);
    if (obj == nullptr) return false;
    const std::string key(http2::reason_name(code));
    const int rc = PyDict_SetItemString(dict, key.c_str(), obj);
    Py_DECREF(obj);  // the dict holds it now: this releases nothing
    if (rc < 0) return false;
  }
  PyType_Modified(type);
  return true;
}

}  // namespace

PyTypeObject* reason_type() {
  if (PyTypeObject* t = g_ready.peek()) [[likely]]
    return t;
  PyTypeObject* t = g_type.get();
  if (t == nullptr) return nullptr;
  return g_ready.get([&]() -> PyTypeObject* {
    return py::guard_alloc([&] { return add_class_attributes(t); }) ? t : nullptr;
  });
}

}  // namespace kestrun::h2
