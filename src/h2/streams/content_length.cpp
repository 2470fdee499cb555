// H2ContentLength: received DATA checked against a declared content-length (RFC 9113 section
// 8.1.1), behind the object's lock.
#include "engine/http2/flow_control.h"
#include "h2/streams/values.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using http2::ContentLengthState;
using ContentLengthObject = ValueObject<ContentLengthState>;

// Every method goes through this wrapper, so the ContentLengthState is read or changed only inside
// with_value, and the lambda's return becomes the call's result.
template <typename Fn>
auto locked(PyObject* self, Fn&& fn) {
  return with_value<ContentLengthState>(self, std::forward<Fn>(fn));
}

PyObject* is_head(PyObject* self) {
  return py::to_bool(locked(self, [](const ContentLengthState& c) { return c.is_head(); }));
}

// Returns None unconditionally; what a HEAD state keeps after set is decided inside
// ContentLengthState::set.
PyObject* set(PyObject* self, std::uint64_t value) {
  locked(self, [&](ContentLengthState& c) { c.set(value); });
  Py_RETURN_NONE;
}

// The engine's boolean passes straight to Python: False means len was more than may still arrive,
// and the count was not changed.
PyObject* dec(PyObject* self, std::uint64_t len) {
  return py::to_bool(locked(self, [&](ContentLengthState& c) { return c.dec(len); }));
}

// A const read under the lock, so asking never changes the state.
PyObject* is_satisfied(PyObject* self) {
  return py::to_bool(locked(self, [](const ContentLengthState& c) { return c.is_satisfied(); }));
}

// Called by new_from_signature once is_head is parsed against the signature in kDoc; true selects
// the HEAD factory, false a default state with no length known.
PyObject* construct(PyTypeObject* type, bool head) {
  return reinterpret_cast<PyObject*>(
      py::allocate<ContentLengthObject>(type, head ? ContentLengthState::head() : ContentLengthState{}));
}

constexpr py::FixedString kClass = "H2ContentLength";
constexpr const char kDoc[] =
    "H2ContentLength(is_head=False)\n--\n\n"
    "Received DATA against a declared content-length (RFC 9113 section 8.1.1). Starts with no length\n"
    "known, or, for the response to a HEAD request (is_head), expecting no body at all.";

// Positional and keyword arguments are both parsed from the signature line at the top of kDoc.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("is_head($self)", "No body may arrive (the request was HEAD)."), &is_head>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set($self, value)", "A declared length of value bytes; a HEAD state stays HEAD."),
                   &set>(),
    py::method_def<kClass,
                   KESTRUN_DOC("dec($self, len)",
                          "Count len received bytes: False (no change) when more arrived than may."),
                   &dec>(),
    py::method_def<kClass, KESTRUN_DOC("is_satisfied($self)", "False only while declared bytes are missing."),
                   &is_satisfied>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<ContentLengthObject>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2ContentLength", sizeof(ContentLengthObject), 0, py::kFinalTypeFlags,
                     kSlots};
// content_length_type hands out g_type.get(); new_stopped in stopped.cpp shows that this can be
// null, so callers must check.
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* content_length_type() { return g_type.get(); }

}  // namespace kestrun::h2
