// H2StreamState: one HTTP/2 stream's lifecycle (RFC 9113 section 5.1) behind the object's lock.
// send_close and set_scheduled_reset decide and act in one acquisition, so a peer reset applied
// by another thread cannot land between a driver's check and its transition.
#include <optional>
#include <string>

#include "h2/errors/faults.h"
#include "h2/streams/values.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using http2::StreamState;
using http2::TransitionResult;
using StreamStateObject = ValueObject<StreamState>;

// The same lock wrapper as the other stream values: each transition and query runs entirely inside
// with_value.
template <typename Fn>
auto locked(PyObject* self, Fn&& fn) {
  return with_value<StreamState>(self, std::forward<Fn>(fn));
}

// A TransitionResult converts to true on success, so a false result carries the error, which
// raise_transition_error maps once the lock is gone.
PyObject* none_or_raise(const TransitionResult& r) {
  if (!r) [[unlikely]]
    return raise_transition_error(r.error());
  Py_RETURN_NONE;
}

// The shared conversion for optional engine values: no value becomes None, and a value becomes an
// unsigned Python int.
PyObject* optional_int(std::optional<std::uint32_t> v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

// ---- transitions ----

PyObject* send_open(PyObject* self, bool eos) {
  // Raises through raise_transition_error, where the error's kind decides between H2UserError and
  // a mapped fault.
  return none_or_raise(locked(self, [&](StreamState& s) { return s.send_open(eos); }));
}

// eos is passed through so the engine can refuse it, since an interim head never ends the stream.
PyObject* send_informational(PyObject* self, bool eos) {
  return none_or_raise(locked(self, [&](StreamState& s) { return s.send_informational(eos); }));
}

// The only transition that returns a value on success: r.initial() tells the block that opened the
// stream apart from later header blocks on it.
PyObject* recv_open(PyObject* self, bool eos, bool informational) {
  const TransitionResult r = locked(self, [&](StreamState& s) { return s.recv_open(eos, informational); });
  if (!r) [[unlikely]]
    return raise_transition_error(r.error());
  return py::to_bool(r.initial());
}

// reserve_remote and reserve_local differ only in the engine transition they run; the exception
// class comes from the error's kind.
PyObject* reserve_remote(PyObject* self) {
  return none_or_raise(locked(self, [](StreamState& s) { return s.reserve_remote(); }));
}

PyObject* reserve_local(PyObject* self) {
  return none_or_raise(locked(self, [](StreamState& s) { return s.reserve_local(); }));
}

// Used for END_STREAM carried on DATA; END_STREAM on a header block goes through recv_open's eos
// instead.
PyObject* recv_close(PyObject* self) {
  return none_or_raise(locked(self, [](StreamState& s) { return s.recv_close(); }));
}

// The stream id is checked before the lock, so an id above kMaxStreamId raises ValueError without
// touching the state. queued is passed through because a Closed state takes the reset only while
// frames still wait.
PyObject* recv_reset(PyObject* self, std::uint32_t stream_id, std::uint32_t reason, bool queued) {
  if (!check_stream_id(stream_id)) return nullptr;
  locked(self, [&](StreamState& s) { s.recv_reset(stream_id, reason, queued); });
  Py_RETURN_NONE;
}

// Returns None with no check; the engine applies the end of the transport itself, so this call
// never raises.
PyObject* recv_eof(PyObject* self) {
  locked(self, [](StreamState& s) { s.recv_eof(); });
  Py_RETURN_NONE;
}

// The decision and the transition share one lock acquisition. False instead of an exception lets a
// driver that lost the race to a peer reset simply skip its close.
PyObject* send_close(PyObject* self) {
  return py::to_bool(locked(self, [](StreamState& s) { return s.send_close(); }));
}

// Both arguments are validated before the lock, the stream id first and then the initiator text. A
// rejected call therefore raises ValueError and leaves the state unchanged.
PyObject* set_reset(PyObject* self, std::uint32_t stream_id, std::uint32_t reason, py::Text initiator) {
  if (!check_stream_id(stream_id)) return nullptr;
  const std::optional<http2::Initiator> who = initiator_arg(initiator.utf8);
  if (!who) return nullptr;
  locked(self, [&](StreamState& s) { s.set_reset(stream_id, reason, *who); });
  Py_RETURN_NONE;
}

// Checks and acts under one lock like send_close: True means this call closed the stream with a
// scheduled reset, False that it was already Closed.
PyObject* set_scheduled_reset(PyObject* self, std::uint32_t reason) {
  return py::to_bool(locked(self, [&](StreamState& s) { return s.set_scheduled_reset(reason); }));
}

// ---- queries ----

PyObject* get_scheduled_reset(PyObject* self) {
  // Yields None unless the stream carries a scheduled reset.
  return optional_int(locked(self, [](const StreamState& s) { return s.get_scheduled_reset(); }));
}

// A const read, so the state never changes here: Open gives True, Ended gives False, and Fault
// breaks out of the switch to raise.
PyObject* ensure_recv_open(PyObject* self) {
  const http2::RecvOpenCheck check = locked(self, [](const StreamState& s) { return s.ensure_recv_open(); });
  switch (check.kind) {
    case http2::RecvOpenCheck::Kind::Open: Py_RETURN_TRUE;
    case http2::RecvOpenCheck::Kind::Ended: Py_RETURN_FALSE;
    case http2::RecvOpenCheck::Kind::Fault: break;
  }
  // Reached for Fault and for any kind value not listed, so every path returns a result or sets an
  // exception.
  return raise_fault(check.fault);
}

// Predicate is a pointer to a no-argument const StreamState member; each is_* entry in kMethods
// instantiates this once and takes the lock for one query.
template <auto Predicate>
PyObject* predicate(PyObject* self) {
  return py::to_bool(locked(self, [](const StreamState& s) { return (s.*Predicate)(); }));
}

// ---- object protocol ----

PyObject* construct(PyTypeObject* type) { return reinterpret_cast<PyObject*>(py::allocate<StreamStateObject>(type)); }

// The state is copied under the lock, so building the text and the Python string happens outside
// it; invalid UTF-8 is replaced rather than raised.
PyObject* tp_repr(PyObject* self) {
  const StreamState state = snapshot_value<StreamState>(self);
  return py::guard_alloc([&]() -> PyObject* {
    const std::string text = state.text();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

constexpr py::FixedString kClass = "H2StreamState";
constexpr const char kDoc[] =
    "H2StreamState()\n--\n\n"
    "One HTTP/2 stream's lifecycle (RFC 9113 section 5.1), starting Idle. Closed remembers why it\n"
    "closed; send_close() and set_scheduled_reset() check and act in one step. repr() is the state's\n"
    "text form, e.g. \"Open { local: Streaming, remote: AwaitingHeaders }\".";

// An empty signature: every stream starts Idle, and arguments are rejected.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

// Transitions come first and may raise; the is_* predicates after them only read. Each docstring's
// first line is the Python signature.
PyMethodDef kMethods[] = {
    py::method_def<kClass,
                   KESTRUN_DOC("send_open($self, eos)",
                          "We send a HEADERS block (eos: with END_STREAM). Raises H2UserError\n"
                          "(\"unexpected_frame_type\", ...) when this end may not send one now."),
                   &send_open>(),
    py::method_def<kClass,
                   KESTRUN_DOC("send_informational($self, eos)",
                          "We send an informational (1xx) head ahead of our final one; the state stays\n"
                          "as it is. Raises H2UserError(\"unexpected_frame_type\", ...) after the final\n"
                          "head or with eos (an interim head never ends the stream)."),
                   &send_informational>(),
    py::method_def<kClass,
                   KESTRUN_DOC("recv_open($self, eos, informational)",
                          "The peer sent a HEADERS block (informational: a 1xx head). Returns True when\n"
                          "the block opened the stream; raises H2ProtocolError(1, ...) when not allowed."),
                   &recv_open>(),
    py::method_def<kClass,
                   KESTRUN_DOC("reserve_remote($self)",
                          "Idle to ReservedRemote (the peer promised the stream); else H2ProtocolError(1, ...)."),
                   &reserve_remote>(),
    py::method_def<kClass,
                   KESTRUN_DOC("reserve_local($self)",
                          "Idle to ReservedLocal (we promise the stream); else H2UserError."),
                   &reserve_local>(),
    py::method_def<kClass,
                   KESTRUN_DOC("recv_close($self)",
                          "The peer's END_STREAM arrived on DATA; H2ProtocolError(1, ...) when not allowed."),
                   &recv_close>(),
    py::method_def<kClass,
                   KESTRUN_DOC("recv_reset($self, stream_id, reason, queued)",
                          "The peer reset the stream. queued: frames of the stream still wait to be sent,\n"
                          "so even a Closed state takes the reset."),
                   &recv_reset>(),
    py::method_def<kClass,
                   KESTRUN_DOC("recv_eof($self)",
                          "The transport ended under the stream; a Closed state is left alone."),
                   &recv_eof>(),
    py::method_def<kClass,
                   KESTRUN_DOC("send_close($self)",
                          "Close the send half if it is streaming; False (no change) when it is not,\n"
                          "e.g. because a reset landed first."),
                   &send_close>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_reset($self, stream_id, reason, initiator)",
                          "Close with a reset from any state; initiator is \"user\", \"library\" or \"remote\"."),
                   &set_reset>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_scheduled_reset($self, reason)",
                          "Schedule a library reset: True when the stream was not Closed yet (it is now)."),
                   &set_scheduled_reset>(),
    py::method_def<kClass,
                   KESTRUN_DOC("get_scheduled_reset($self)", "The reason of a scheduled reset, else None."),
                   &get_scheduled_reset>(),
    py::method_def<kClass,
                   KESTRUN_DOC("ensure_recv_open($self)",
                          "True while the receive half may deliver, False once it ended cleanly; raises\n"
                          "the error that closed the stream otherwise."),
                   &ensure_recv_open>(),
    py::method_def<kClass, KESTRUN_DOC("is_idle($self)", "Idle."), &predicate<&StreamState::is_idle>>(),
    py::method_def<kClass, KESTRUN_DOC("is_closed($self)", "Closed, for any cause."),
                   &predicate<&StreamState::is_closed>>(),
    py::method_def<kClass, KESTRUN_DOC("is_reset($self)", "Closed for any cause but both ends' END_STREAM."),
                   &predicate<&StreamState::is_reset>>(),
    py::method_def<kClass, KESTRUN_DOC("is_scheduled_reset($self)", "Closed by a scheduled library reset."),
                   &predicate<&StreamState::is_scheduled_reset>>(),
    py::method_def<kClass,
                   KESTRUN_DOC("is_local_error($self)", "Closed by an error of this end (user, library or I/O)."),
                   &predicate<&StreamState::is_local_error>>(),
    py::method_def<kClass, KESTRUN_DOC("is_remote_reset($self)", "Closed by the peer's RST_STREAM."),
                   &predicate<&StreamState::is_remote_reset>>(),
    py::method_def<kClass, KESTRUN_DOC("is_send_streaming($self)", "Our headers are sent and DATA may go out."),
                   &predicate<&StreamState::is_send_streaming>>(),
    py::method_def<kClass, KESTRUN_DOC("is_send_closed($self)", "Nothing more may be sent on the stream."),
                   &predicate<&StreamState::is_send_closed>>(),
    py::method_def<kClass, KESTRUN_DOC("is_recv_headers($self)", "The peer's next frame must be a header block."),
                   &predicate<&StreamState::is_recv_headers>>(),
    py::method_def<kClass, KESTRUN_DOC("is_recv_streaming($self)", "The peer's headers arrived; DATA may follow."),
                   &predicate<&StreamState::is_recv_streaming>>(),
    py::method_def<kClass, KESTRUN_DOC("is_recv_end_stream($self)", "The peer's END_STREAM was received."),
                   &predicate<&StreamState::is_recv_end_stream>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<StreamStateObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2StreamState", sizeof(StreamStateObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* stream_state_type() { return g_type.get(); }

}  // namespace kestrun::h2
