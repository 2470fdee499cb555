// H2FlowControl: one flow-control window pair (RFC 9113 section 6.9) behind the object's lock.
#include <optional>
#include <string>

#include "engine/http2/flow_control.h"
#include "h2/errors/faults.h"
#include "h2/streams/values.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using http2::FlowResult;
using http2::FlowWindow;
using FlowControlObject = ValueObject<FlowWindow>;

// The same lock wrapper as the other stream values: the FlowWindow is read or changed only inside
// with_value.
template <typename Fn>
auto locked(PyObject* self, Fn&& fn) {
  return with_value<FlowWindow>(self, std::forward<Fn>(fn));
}

// A FlowResult is truthy when it holds an error, the reverse of TransitionResult in
// stream_state.cpp; an empty result means success and returns None.
PyObject* none_or_raise(const FlowResult& r) {
  if (r) [[unlikely]]
    return raise_flow_error(*r);
  Py_RETURN_NONE;
}

PyObject* window_size(PyObject* self) {
  return PyLong_FromUnsignedLong(locked(self, [](const FlowWindow& w) { return w.window_size(); }));
}

// The capacity is signed and may be negative, so PyLong_FromLong is used here, while window_size
// uses the unsigned conversion.
PyObject* available(PyObject* self) {
  return PyLong_FromLong(locked(self, [](const FlowWindow& w) { return w.available(); }));
}

// A boolean query taken under the lock; per kDoc a negative window gives False.
PyObject* has_unavailable(PyObject* self) {
  return py::to_bool(locked(self, [](const FlowWindow& w) { return w.has_unavailable(); }));
}

// An empty optional means no WINDOW_UPDATE is due yet and becomes None; a value is the increment
// to send.
PyObject* unclaimed_capacity(PyObject* self) {
  const std::optional<std::uint32_t> v = locked(self, [](const FlowWindow& w) { return w.unclaimed_capacity(); });
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

// The five window operations that take a size and return a FlowResult.
template <FlowResult (FlowWindow::*Op)(std::uint32_t) noexcept>
PyObject* window_op(PyObject* self, std::uint32_t size) {
  // Op is bound at compile time, so each window entry in kMethods gets its own instantiation. The
  // template parameter type accepts only noexcept FlowWindow members that take one uint32_t. The
  // result leaves the lambda before any exception is raised, so raising happens outside the lock.
  return none_or_raise(locked(self, [&](FlowWindow& w) { return (w.*Op)(size); }));
}

// No arguments are accepted; the window starts default-constructed, which kDoc gives as 0 for both
// values.
PyObject* construct(PyTypeObject* type) { return reinterpret_cast<PyObject*>(py::allocate<FlowControlObject>(type)); }

// snapshot_value copies the whole window under the lock, so formatting and allocating the string
// happen after release and show one consistent pair.
PyObject* tp_repr(PyObject* self) {
  const FlowWindow window = snapshot_value<FlowWindow>(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::string text;
    window.append_text(text);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

constexpr py::FixedString kClass = "H2FlowControl";
constexpr const char kDoc[] =
    "H2FlowControl()\n--\n\n"
    "One HTTP/2 flow-control window pair (RFC 9113 section 6.9): the advertised window and the\n"
    "capacity available to claim, both signed 32-bit and 0 when new. Arithmetic that would leave the\n"
    "signed 32-bit range raises H2FlowControlError(3).";

// An empty signature, so any argument is rejected by new_from_signature.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

// The first docstring line of each entry is its Python signature. dec_recv_window can leave
// window_size lowered even when it raises.
PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("window_size($self)", "The window, or 0 while it is negative."),
                   &window_size>(),
    py::method_def<kClass, KESTRUN_DOC("available($self)", "The capacity available to claim (signed)."), &available>(),
    py::method_def<kClass,
                   KESTRUN_DOC("has_unavailable($self)",
                          "The window exceeds the available capacity (False for a negative window)."),
                   &has_unavailable>(),
    py::method_def<kClass,
                   KESTRUN_DOC("unclaimed_capacity($self)",
                          "The capacity released beyond the window once it reaches half the window (the\n"
                          "WINDOW_UPDATE increment to send), else None."),
                   &unclaimed_capacity>(),
    py::method_def<kClass, KESTRUN_DOC("claim_capacity($self, capacity)", "available -= capacity."),
                   &window_op<&FlowWindow::claim_capacity>>(),
    py::method_def<kClass, KESTRUN_DOC("assign_capacity($self, capacity)", "available += capacity."),
                   &window_op<&FlowWindow::assign_capacity>>(),
    py::method_def<kClass, KESTRUN_DOC("inc_window($self, sz)", "window_size += sz."),
                   &window_op<&FlowWindow::inc_window>>(),
    py::method_def<kClass, KESTRUN_DOC("dec_send_window($self, sz)", "window_size -= sz."),
                   &window_op<&FlowWindow::dec_send_window>>(),
    py::method_def<kClass,
                   KESTRUN_DOC("dec_recv_window($self, sz)",
                          "window_size -= sz, then available -= sz (the first stays when only the second fails)."),
                   &window_op<&FlowWindow::dec_recv_window>>(),
    py::method_def<kClass,
                   KESTRUN_DOC("send_data($self, sz)",
                          "DATA of sz bytes: the window must hold it, then both values drop by sz."),
                   &window_op<&FlowWindow::send_data>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<FlowControlObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2FlowControl", sizeof(FlowControlObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* flow_control_type() { return g_type.get(); }

}  // namespace kestrun::h2
