// The verdict classes of H2Streams: immutable results telling the driver whom to wake and why.
// They carry the driver's own handles, which may refer back to a verdict kept on them, so they
// take part in cyclic GC (traverse only: clearing the handles of a cycle breaks it).
#include <array>

#include "h2/conn/conn.h"
#include "h2/streams/values.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

// Owned references kept as raw pointers: a verdict may be collected inside an allocation made
// under some state lock, where an owning wrapper would refuse to drop them.
struct RecvHeadersFields {
  PyObject* handle;
  std::uint32_t stream_id;
  std::uint32_t flags;
  // Kept as a plain int and handed to Python unchanged by headers_kind.
  int kind;
  bool eof;
  // Lists every owned object slot, so traversal, deallocation and failed-build cleanup all walk
  // the same set. A new PyObject* field must be added here too, or it is never released and never
  // visited.
  std::array<PyObject**, 1> refs() { return {&handle}; }
};

struct RecvDataFields {
  PyObject* handle;
  // Owned reference or null. A null payload reads back as None.
  PyObject* payload;
  std::uint32_t flags;
  bool budgeted;
  bool eof;
  std::array<PyObject**, 2> refs() { return {&handle, &payload}; }
};

struct SendFields {
  PyObject* handle;
  // Both stop objects are made by new_send_verdict from optional Stop values. Each is null when
  // its optional is empty.
  PyObject* stopped;
  PyObject* reader_stop;
  std::uint32_t sent;
  std::uint32_t flags;
  bool done;
  std::array<PyObject**, 3> refs() { return {&handle, &stopped, &reader_stop}; }
};

struct ResetFields {
  PyObject* handle;
  PyObject* stop;
  std::uint32_t flags;
  std::array<PyObject**, 2> refs() { return {&handle, &stop}; }
};

// The PyObject header comes first, so a PyObject* of one of these types can be cast to the whole
// struct. Each spec uses sizeof this struct as its basic size.
template <typename Fields>
struct VerdictObject {
  PyObject ob_base;
  Fields f;
};

template <typename Fields>
Fields& fields(PyObject* self) {
  // This cast is only sound when self's type was built from the spec with this same Fields, as the
  // per-type property tables guarantee.
  return reinterpret_cast<VerdictObject<Fields>*>(self)->f;
}

template <typename Fields>
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types hold a reference to their type, so the type is visited like any other
  // owned reference.
  Py_VISIT(Py_TYPE(self));
  // Py_VISIT skips null slots. An object tracked right after tp_alloc, still all zero, is
  // therefore traversed without harm.
  for (PyObject** ref : fields<Fields>(self).refs()) Py_VISIT(*ref);
  return 0;
}

template <typename Fields>
void tp_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking first means the collector never sees an object whose slots are half cleared.
  PyObject_GC_UnTrack(self);
  for (PyObject** ref : fields<Fields>(self).refs()) Py_CLEAR(*ref);
  // The type is read before tp_free because self's memory is gone afterwards. The reference the
  // instance held on its type is dropped last.
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Always returns a new reference, so a getter can hand a null slot back as None.
PyObject* or_none(PyObject* obj) { return Py_NewRef(obj != nullptr ? obj : Py_None); }

template <typename Fields, PyObject* Fields::*Member>
PyObject* ref_prop(PyObject* self) {
  return or_none(fields<Fields>(self).*Member);
}

template <typename Fields, std::uint32_t Fields::*Member>
PyObject* u32_prop(PyObject* self) {
  // A uint32 always fits an unsigned long, so this conversion cannot overflow.
  return PyLong_FromUnsignedLong(fields<Fields>(self).*Member);
}

template <typename Fields, bool Fields::*Member>
PyObject* bool_prop(PyObject* self) {
  return py::to_bool(fields<Fields>(self).*Member);
}

PyObject* headers_kind(PyObject* self) { return PyLong_FromLong(fields<RecvHeadersFields>(self).kind); }

template <typename Fields>
PyObject* make(PyTypeObject* type, const Fields& values) {
  // A type that could not be created yields nullptr here, and the caller reports it as a failed
  // build.
  if (type == nullptr) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  // The struct copy moves the caller's references into the object without adding any. The object
  // now owns them, and tp_dealloc releases them.
  fields<Fields>(obj) = values;
  return obj;
}

// Drops the references a failed build was given.
template <typename Fields>
PyObject* build(PyTypeObject* type, Fields values) {
  // build consumes the references in values either way. On success they live in the object; on
  // failure they are dropped here. For example, if tp_alloc fails in new_recv_data_verdict, both
  // handle and payload are released and the caller has nothing left to clean up.
  PyObject* obj = make(type, values);
  if (obj == nullptr)
    for (PyObject** ref : values.refs()) Py_XDECREF(*ref);
  return obj;
}

// nullptr means either no stop was given or new_stopped failed. Callers tell the two apart by
// checking the optional again.
PyObject* stop_object(const std::optional<http2::Stop>& stop) {
  return stop ? new_stopped(*stop) : nullptr;
}

template <typename Fields>
PyType_Slot* slots(const char* doc, PyGetSetDef* props) {
  static PyType_Slot s[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&tp_dealloc<Fields>)},
      {Py_tp_traverse, reinterpret_cast<void*>(&tp_traverse<Fields>)},
      {Py_tp_getset, props},
      {0, nullptr},
  };
  return s;
}

// GC support is what lets tp_traverse find cycles that run through a handle.
constexpr unsigned long kVerdictFlags = py::kNoConstructorFlags | Py_TPFLAGS_HAVE_GC;

// ---- H2RecvHeadersVerdict ----

PyGetSetDef kHeadersProps[] = {
    py::property_def<&headers_kind>("kind", "H2_HEADERS_IGNORED, H2_HEADERS_OPENED, H2_HEADERS_HEAD, "
                                            "H2_HEADERS_TRAILERS or H2_HEADERS_TOO_LARGE (a stream opened by a\n"
                                            "request head over the header-list or field-count limit: answer 431)."),
    py::property_def<&ref_prop<RecvHeadersFields, &RecvHeadersFields::handle>>("handle",
                                                                               "The stream's handle, or None."),
    py::property_def<&u32_prop<RecvHeadersFields, &RecvHeadersFields::stream_id>>("stream_id"),
    py::property_def<&bool_prop<RecvHeadersFields, &RecvHeadersFields::eof>>("eof", "The block ended the stream."),
    py::property_def<&u32_prop<RecvHeadersFields, &RecvHeadersFields::flags>>("flags", "H2_FLAG_* bits."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Spec kHeadersSpec = {
    "kestrun._kestrun.H2RecvHeadersVerdict", sizeof(VerdictObject<RecvHeadersFields>), 0, kVerdictFlags,
    slots<RecvHeadersFields>("What a received HEADERS frame was, and whom to wake.", kHeadersProps)};
py::LazyType g_headers(&kHeadersSpec);

// ---- H2RecvDataVerdict ----

PyGetSetDef kDataProps[] = {
    py::property_def<&ref_prop<RecvDataFields, &RecvDataFields::handle>>("handle", "The stream's handle, or None."),
    py::property_def<&ref_prop<RecvDataFields, &RecvDataFields::payload>>(
        "payload", "The data delivered (bytes), or None when nothing is."),
    py::property_def<&bool_prop<RecvDataFields, &RecvDataFields::budgeted>>(
        "budgeted", "The chunk holds DATA-frame budget: give it back with release_data_frame()."),
    py::property_def<&bool_prop<RecvDataFields, &RecvDataFields::eof>>("eof", "The frame ended the stream."),
    py::property_def<&u32_prop<RecvDataFields, &RecvDataFields::flags>>("flags", "H2_FLAG_* bits."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Spec kDataSpec = {"kestrun._kestrun.H2RecvDataVerdict", sizeof(VerdictObject<RecvDataFields>), 0,
                         kVerdictFlags,
                         slots<RecvDataFields>("What a received DATA frame delivers, and to whom.", kDataProps)};
py::LazyType g_data(&kDataSpec);

// ---- H2SendVerdict ----

PyGetSetDef kSendProps[] = {
    py::property_def<&u32_prop<SendFields, &SendFields::sent>>("sent", "Bytes of the data framed and queued."),
    py::property_def<&bool_prop<SendFields, &SendFields::done>>(
        "done", "The last byte (and END_STREAM when asked) is queued."),
    py::property_def<&ref_prop<SendFields, &SendFields::stopped>>("stopped", "Why the stream stopped (H2Stopped), or None."),
    py::property_def<&u32_prop<SendFields, &SendFields::flags>>("flags", "H2_FLAG_* bits."),
    py::property_def<&ref_prop<SendFields, &SendFields::handle>>(
        "handle", "The stream's handle when its request-body readers must be told reader_stop."),
    py::property_def<&ref_prop<SendFields, &SendFields::reader_stop>>(
        "reader_stop", "What the request-body readers must see (H2Stopped), or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Spec kSendSpec = {"kestrun._kestrun.H2SendVerdict", sizeof(VerdictObject<SendFields>), 0, kVerdictFlags,
                         slots<SendFields>("What a send call queued, or why it could not.", kSendProps)};
py::LazyType g_send(&kSendSpec);

// ---- H2ResetVerdict ----

PyGetSetDef kResetProps[] = {
    py::property_def<&ref_prop<ResetFields, &ResetFields::handle>>(
        "handle", "The live stream's handle to notify, or None: nothing to do."),
    py::property_def<&ref_prop<ResetFields, &ResetFields::stop>>(
        "stop", "The error its readers must see (H2Stopped), or None: a clean end or a local cancel."),
    py::property_def<&u32_prop<ResetFields, &ResetFields::flags>>("flags", "H2_FLAG_* bits."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Spec kResetSpec = {"kestrun._kestrun.H2ResetVerdict", sizeof(VerdictObject<ResetFields>), 0, kVerdictFlags,
                          slots<ResetFields>("What resetting or closing a stream means for its waiters.", kResetProps)};
py::LazyType g_reset(&kResetSpec);

}  // namespace

// Each accessor and each builder obtains its type through the same get(), so both see the same
// type object.
PyTypeObject* recv_headers_verdict_type() { return g_headers.get(); }
PyTypeObject* recv_data_verdict_type() { return g_data.get(); }
PyTypeObject* send_verdict_type() { return g_send.get(); }
PyTypeObject* reset_verdict_type() { return g_reset.get(); }

// Takes ownership of handle, which may be null. It is released even if the build fails.
PyObject* new_recv_headers_verdict(int kind, PyObject* handle, std::uint32_t stream_id, bool eof,
                                   std::uint32_t flags) {
  return build(g_headers.get(), RecvHeadersFields{handle, stream_id, flags, kind, eof});
}

PyObject* new_recv_data_verdict(PyObject* handle, PyObject* payload, bool budgeted, bool eof, std::uint32_t flags) {
  return build(g_data.get(), RecvDataFields{handle, payload, flags, budgeted, eof});
}

PyObject* new_send_verdict(std::uint32_t sent, bool done, const std::optional<http2::Stop>& stopped,
                           std::uint32_t flags, PyObject* handle, const std::optional<http2::Stop>& reader_stop) {
  // The stop slots start as null so that the cleanup below is valid however far construction got.
  SendFields f{handle, nullptr, nullptr, sent, flags, done};
  f.stopped = stop_object(stopped);
  f.reader_stop = stop_object(reader_stop);
  // A present optional with a null object means new_stopped failed. Whatever was built is dropped
  // along with handle. For example, if stopped was built but reader_stop failed, handle and the
  // stopped object are released, and the null reader_stop is skipped by Py_XDECREF.
  if ((stopped && f.stopped == nullptr) || (reader_stop && f.reader_stop == nullptr)) {
    for (PyObject** ref : f.refs()) Py_XDECREF(*ref);
    return nullptr;
  }
  return build(g_send.get(), f);
}

PyObject* new_reset_verdict(PyObject* handle, const std::optional<http2::Stop>& stop, std::uint32_t flags) {
  // With no stop, f.stop is null and that is not a failure. Only a present stop that produced
  // nothing counts as an error.
  ResetFields f{handle, stop_object(stop), flags};
  if (stop && f.stop == nullptr) {
    // Only handle needs dropping here, since f.stop is null on this path.
    Py_XDECREF(handle);
    return nullptr;
  }
  return build(g_reset.get(), f);
}

}  // namespace kestrun::h2
