// H1ClientState: the state of one HTTP/1 client connection. Every decision the driver's tasks must
// not race on (claim the exchange, judge an idle read, who closes the transport) is one method,
// taken under the object's lock in one step; the decisions are engine/http1/client_state's, and
// this class keeps only the lock and the Python objects.
#include "h1/conn/client_state.h"

#include <optional>

#include "py/args.h"
#include "py/driver_base.h"
#include "py/lock.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http1/client_state.h"

namespace kestrun::h1 {
namespace {

using py::or_none;
using py::PyRef;
using py::Transition;

// The binding keeps the lock and the Python objects; every decision is the engine value's.
struct ClientState {
  // Guards the engine and every reference below; each method takes it through a Transition before
  // reading or changing any of them.
  py::StateLock lock;
  // Holds every decision flag; the binding only acts on the result structs its calls return
  // (Failed, MarkedClosed, Completed, ReadTaken).
  http1::ClientState engine;
  // Set at construction and moved out by take_transport_if, after which transport_ref yields None.
  PyRef transport;
  // Set by fail only when the engine's Failed result asks for it, and read back by error_prop.
  PyRef error;
  // The body writer scope: store_writer replaces it, while take_writer and mark_closed move it
  // out.
  PyRef writer;
  py::WatcherRefs watcher;  // empty while engine.watcher() is kNone

  // The transport when a transition says the caller takes it.
  PyRef take_transport_if(bool take) { return take ? std::move(transport) : PyRef(); }
};

// Python object layout: the object header followed by the state, so st can reinterpret a PyObject*
// of this type as this struct.
struct ClientStateObject {
  PyObject ob_base;
  ClientState state;
};

// Valid only for objects built from kSpec; no type check is made.
ClientState& st(PyObject* self) { return reinterpret_cast<ClientStateObject*>(self)->state; }

// ---- properties ----

template <bool (http1::ClientState::*Query)() const noexcept>
PyObject* flag(PyObject* self) {
  // One engine query read under the lock; instantiated for each boolean property in kProps and for
  // is_dead.
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool((s.engine.*Query)());
}

PyObject* error_prop(PyObject* self) {
  // A new reference to the stored error, or None when none was stored or tp_clear dropped it.
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.error.new_ref());
}

// ---- methods ----

PyObject* transport_ref(PyObject* self) {
  // A new reference, not a take: the transport stays stored, so a later close path can still take
  // it.
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.transport.new_ref());
}

PyObject* set_peer_http10(PyObject* self, bool value) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.engine.set_peer_http10(value);
  Py_RETURN_NONE;
}

PyObject* is_dead(PyObject* self) { return flag<&http1::ClientState::is_dead>(self); }

// The check and the claim happen in one locked step, so two tasks racing for the connection cannot
// both get True.
PyObject* try_begin_exchange(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.engine.try_begin_exchange());
}

// Returns the engine's answer as a bool; callers act on the release only when it is True.
PyObject* end_exchange(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.engine.end_exchange());
}

PyObject* exchange_started(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.engine.exchange_started();
  Py_RETURN_NONE;
}

// exc is null when the argument is omitted. The engine learns only whether an error came, and the
// error is kept only if the result says store_error. The returned transport is the caller's to
// close; when take_transport is false it stays stored.
PyObject* fail(PyObject* self, PyObject* exc) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] {
    const http1::ClientState::Failed r = s.engine.fail(exc != nullptr);
    if (r.store_error) s.error = PyRef::borrow(exc);
    return s.take_transport_if(r.take_transport);
  });
}

// Same path as fail with no error: only engine.close() decides whether the transport leaves the
// state.
PyObject* close_now(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return s.take_transport_if(s.engine.close()); });
}

// Everything handed back is gathered under the lock, and the tuple is built only after the lock
// block ends.
PyObject* mark_closed(PyObject* self) {
  auto& s = st(self);
  PyRef transport, writer;
  PyObject* done = nullptr;
  bool idle;
  {
    Transition tx(s.lock);
    const http1::ClientState::MarkedClosed r = s.engine.mark_closed();
    transport = s.take_transport_if(r.take_transport);
    writer = std::move(s.writer);
    // A new reference to the watcher's done event (null when no slot exists), so the caller can
    // wake the watcher while the slot keeps its own.
    done = s.watcher.done.new_ref();
    idle = r.was_idle;
  }
  // N steals the three references taken above; O adds one to the borrowed bool. The result reads
  // (transport or None, done or None, writer or None, idle).
  return Py_BuildValue("(NNNO)", or_none(transport.release()), or_none(done), or_none(writer.release()),
                       idle ? Py_True : Py_False);
}

// The transport leaves through the same take path; engine.upgrade() alone decides whether it is
// handed over.
PyObject* upgrade(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return s.take_transport_if(s.engine.upgrade()); });
}

// When the engine refuses, a new reference to scope is returned so the caller still owns the
// writer and must deal with it; None means the state now holds it.
PyObject* store_writer(PyObject* self, PyObject* scope) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.engine.may_store_writer()) return Py_NewRef(scope);
  // The previous writer is handed to the Transition rather than released in place.
  tx.drop(std::move(s.writer));
  s.writer = PyRef::borrow(scope);
  Py_RETURN_NONE;
}

// Moves the writer out and leaves the slot empty, so a second caller gets nothing: only one task
// owns it.
PyObject* take_writer(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return std::move(s.writer); });
}

PyObject* writer_done(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.engine.writer_done();
  Py_RETURN_NONE;
}

// On False done is not stored; on True this done event is the one mark_closed and watcher_done
// later hand back.
PyObject* arm_watcher(PyObject* self, PyObject* done) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.engine.arm_watcher()) Py_RETURN_FALSE;
  s.watcher.done = PyRef::borrow(done);
  Py_RETURN_TRUE;
}

// Same contract as store_writer: a refused handle comes back with a new reference, and None means
// it is stored for take_watcher_handle.
PyObject* store_watcher_handle(PyObject* self, PyObject* handle) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.engine.store_watcher_handle()) return Py_NewRef(handle);
  s.watcher.handle = PyRef::borrow(handle);
  Py_RETURN_NONE;
}

PyObject* watcher_aborted(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.engine.watcher_aborted();
  Py_RETURN_NONE;
}

PyObject* watcher_completed(PyObject* self, std::optional<py::Bytes> data, PyObject* error) {
  auto& s = st(self);
  http1::WatcherRead read = http1::WatcherRead::kBytes;
  // Classifies the read: any error wins, then a missing or empty bytes object counts as end of
  // stream, and anything else as data. E.g. data=b'' with error=None gives kEnd.
  if (error != nullptr)
    read = http1::WatcherRead::kError;
  else if (!data || data->data.empty())
    read = http1::WatcherRead::kEnd;
  http1::WatchVerdict verdict;
  PyRef taken;
  {
    Transition tx(s.lock);
    const http1::ClientState::Completed r = s.engine.watcher_completed(read);
    // Old data and error are replaced only when the engine keeps the read, so take_watcher_result
    // later hands over exactly this read.
    if (r.keep_read) {
      tx.drop(std::move(s.watcher.data));
      tx.drop(std::move(s.watcher.error));
      if (data) s.watcher.data = PyRef::borrow(data->object);
      if (error != nullptr) s.watcher.error = PyRef::borrow(error);
    }
    taken = s.take_transport_if(r.take_transport);
    verdict = r.verdict;
  }
  // (lN): the verdict as a Python int plus the transport the engine released, or None.
  return Py_BuildValue("(lN)", static_cast<long>(verdict), or_none(taken.release()));
}

// No engine check is needed: the watcher refs are empty while no slot exists, so this yields None
// then.
PyObject* watcher_done(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.watcher.done.new_ref());
}

// The engine is told of the take, and the handle is moved out whatever the engine answers.
PyObject* take_watcher_handle(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] {
    s.engine.take_watcher_handle();
    return std::move(s.watcher.handle);
  });
}

// Data and error move out only when the engine reports a slot; when it also reports the slot
// freed, the whole watcher slot is dropped through the Transition.
PyObject* take_watcher_result(PyObject* self) {
  auto& s = st(self);
  PyRef data, error;
  {
    Transition tx(s.lock);
    const http1::ClientState::ReadTaken r = s.engine.take_watcher_result();
    if (r.slot) {
      data = std::move(s.watcher.data);
      error = std::move(s.watcher.error);
    }
    if (r.freed) s.watcher.drop(tx);
  }
  return Py_BuildValue("(NN)", or_none(data.release()), or_none(error.release()));
}

// ---- object protocol ----

PyObject* construct(PyTypeObject* type, PyObject* transport) {
  // On allocation failure returns null before any reference is stored.
  auto* obj = py::allocate<ClientStateObject>(type);
  if (obj == nullptr) return nullptr;
  // Only the transport is stored; the engine, writer, error and watcher start empty.
  obj->state.transport = PyRef::borrow(transport);
  return reinterpret_cast<PyObject*>(obj);
}

// The first line, followed by "--" and a blank line, is the text-signature form Python shows for
// the constructor.
constexpr const char kDoc[] =
    "H1ClientState(transport)\n--\n\n"
    "Connection state of one HTTP/1 client connection: the exchange slot, the idle watcher, the\n"
    "stored failure and the transport, each decision taken in one step under the object's lock.";
constexpr py::FixedString kClass = "H1ClientState";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

// Copies the engine under the lock and formats from the copy, so PyUnicode_FromFormat runs without
// the lock held.
PyObject* tp_repr(PyObject* self) {
  auto& s = st(self);
  http1::ClientState e;
  {
    Transition tx(s.lock);
    e = s.engine;
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  return PyUnicode_FromFormat("H1ClientState(closed=%s, failed=%s, busy=%s, exchange_active=%s, watcher=%s)",
                              tf(e.closed()), tf(e.failed()), tf(e.busy()), tf(e.exchange_active()),
                              tf(e.has_watcher()));
}

// Visits every stored reference, all four watcher refs included, so the collector can find cycles
// through any of them.
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  auto& s = st(self);
  return py::visit_stored(self, visit, arg,
                          {&s.transport, &s.error, &s.writer, &s.watcher.done, &s.watcher.handle, &s.watcher.data,
                           &s.watcher.error});
}

// kUnreachable marks this Transition as taken during collection; the engine is reset before its
// Python objects are dropped.
int tp_clear(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock, py::Nesting::kUnreachable);
  s.engine.clear();
  py::drop_stored(tx, {&s.transport, &s.error, &s.writer});
  s.watcher.drop(tx);
  return 0;
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("transport_ref($self)", "The stored transport, or None once taken."),
                   &transport_ref>(),
    py::method_def<kClass, KESTRUN_DOC("set_peer_http10($self, value)", "Record that the server spoke HTTP/1.0."),
                   &set_peer_http10>(),
    py::method_def<kClass, KESTRUN_DOC("is_dead($self)", "True when closed or an error is stored."), &is_dead>(),
    py::method_def<kClass, KESTRUN_DOC("try_begin_exchange($self)", "Claim the exchange slot; False when busy."),
                   &try_begin_exchange>(),
    py::method_def<kClass, KESTRUN_DOC("end_exchange($self)", "Release the exchange slot; True exactly once."),
                   &end_exchange>(),
    py::method_def<kClass, KESTRUN_DOC("exchange_started($self)", "The request is about to be written."),
                   &exchange_started>(),
    py::method_def<kClass, KESTRUN_DOC("fail($self, exc=None)", "Store the first error, close, take the transport."),
                   &fail>(),
    py::method_def<kClass, KESTRUN_DOC("close_now($self)", "Close without an error; return the taken transport."),
                   &close_now>(),
    py::method_def<kClass, KESTRUN_DOC("mark_closed($self)",
                                  "Close; return (transport, watcher done event, writer, idle)."),
                   &mark_closed>(),
    py::method_def<kClass, KESTRUN_DOC("upgrade($self)", "Hand the transport off for a protocol switch."),
                   &upgrade>(),
    py::method_def<kClass, KESTRUN_DOC("store_writer($self, scope)", "Store the body writer; returns scope if closed."),
                   &store_writer>(),
    py::method_def<kClass, KESTRUN_DOC("take_writer($self)", "Take the body writer (exactly one owner)."),
                   &take_writer>(),
    py::method_def<kClass, KESTRUN_DOC("writer_done($self)", "The request body was sent in full."), &writer_done>(),
    py::method_def<kClass, KESTRUN_DOC("arm_watcher($self, done)", "Create the idle watcher slot."), &arm_watcher>(),
    py::method_def<kClass, KESTRUN_DOC("store_watcher_handle($self, handle)",
                                  "Store the watcher's task handle; returns handle when refused."),
                   &store_watcher_handle>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_aborted($self)", "The watcher found no transport."),
                   &watcher_aborted>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_completed($self, data=None, error=None)",
                                  "Judge the watcher's read; returns (verdict, transport or None)."),
                   &watcher_completed>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_done($self)", "The watcher slot's done event, or None."),
                   &watcher_done>(),
    py::method_def<kClass, KESTRUN_DOC("take_watcher_handle($self)", "Take the watcher's task handle."),
                   &take_watcher_handle>(),
    py::method_def<kClass, KESTRUN_DOC("take_watcher_result($self)", "Hand the idle read over: (data, error)."),
                   &take_watcher_result>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&flag<&http1::ClientState::closed>>("closed"),
    py::property_def<&flag<&http1::ClientState::busy>>("busy"),
    py::property_def<&flag<&http1::ClientState::upgraded>>("upgraded"),
    py::property_def<&flag<&http1::ClientState::peer_http10>>("peer_http10"),
    py::property_def<&flag<&http1::ClientState::writer_finished>>("writer_finished"),
    py::property_def<&error_prop>("error"),
    py::property_def<&flag<&http1::ClientState::has_watcher>>("has_watcher"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H1ClientState", sizeof(ClientStateObject), 0, py::kDriverBaseFlags,
                     py::driver_base_slots<kDoc, &tp_new, &py::clear_and_deallocate<ClientStateObject, &tp_clear>,
                                           &tp_traverse, &tp_clear, &tp_repr, kMethods, kProps>};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* client_state_type() { return g_type.get(); }

}  // namespace kestrun::h1
