// The frame event classes: immutable results of decoding, created only by build_event_list while
// the decoding owner's lock is held. They hold plain values and references to bytes, str and
// HeaderMap objects, none of which can refer back to an event, so they need no cyclic GC.
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/errors.h"
#include "h2/codec/events.h"
#include "http/header_map.h"
#include "http/words.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using py::PyRef;

// Strict decoding: bytes that are not valid UTF-8 give nullptr with a UnicodeDecodeError set,
// which `set_text` reports as a failed event.
PyObject* text_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// Copies the viewed bytes into a new bytes object, so the result outlives the decoder buffer the
// view points into; nullptr on allocation failure.
PyObject* bytes_of(std::string_view b) { return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())); }

// ---- properties, one template per value shape ----

PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(bool v) { return py::to_bool(v); }
// An empty `PyRef` (pseudo-header absent) reads as None. Otherwise the getter returns a new
// reference and the event keeps its own.
PyObject* to_py(const PyRef& v) { return v ? v.new_ref() : Py_NewRef(Py_None); }
template <typename T>
PyObject* to_py(const std::optional<T>& v) {
  // Absent gives None. A bool payload becomes True or False, and every other payload goes through
  // unsigned long long, so both `uint32_t` and `uint64_t` values pass through unchanged.
  if (!v) Py_RETURN_NONE;
  if constexpr (std::is_same_v<T, bool>)
    return py::to_bool(*v);
  else
    return PyLong_FromUnsignedLongLong(*v);
}

// Recovers the struct a pointer to member belongs to: for `&DataFields::padding`, of type
// `std::uint32_t DataFields::*`, `Class` is `DataFields`. Only the pointer-to-member
// specialization is defined, so any other argument fails to compile.
template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Class = C;
};

// One getter per field, chosen at compile time. `self` is read as `EventObject<Fields>` without a
// type check, so this getter may only sit in the getset table of the class built for that same
// `Fields`.
template <auto Member>
PyObject* field_getter(PyObject* self) {
  using Fields = typename MemberTraits<decltype(Member)>::Class;
  return to_py(event_fields<Fields>(self).*Member);
}

// The member pointer is a template argument, so each property gets its own getter function with no
// lookup at call time. `name` and `doc` go straight into the entry.
template <auto Member>
constexpr PyGetSetDef prop(const char* name, const char* doc) {
  return py::property_def<&field_getter<Member>>(name, doc);
}

// The all-null entry that marks the end of a getset table for Python; every table below must end
// with it, or Python reads past the array.
constexpr PyGetSetDef kPropsEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- text forms ----

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Renders an optional number as None or `Some(n)`, so a status of 200 prints as `Some(200)`.
// `std::to_string` would print a bool as 1 or 0, and the reprs here only pass `uint32_t`
// optionals.
template <typename T>
void append_option(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*v);
  out += ')';
}

// The repr text holds only ASCII words and digits, so building the str can fail only for lack of
// memory.
PyObject* str_of(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Gives the field count, not the field values, e.g. `Headers(stream_id=1, status=Some(200),
// end_stream=false, fields=3)`. The length is taken before the text is built: a negative result
// means an exception is already set, and it is passed on as nullptr.
PyObject* headers_repr(PyObject* self) {
  const HeadersFields& f = event_fields<HeadersFields>(self);
  const Py_ssize_t count = PyObject_Length(f.headers.get());  // takes the map's own lock
  if (count < 0) return nullptr;
  return py::guard_alloc([&]() -> PyObject* {
    std::string text = "Headers(stream_id=" + std::to_string(f.stream_id) + ", status=";
    append_option(text, f.status);
    text += ", end_stream=";
    append_bool(text, f.end_stream);
    text += ", fields=" + std::to_string(count) + ")";
    return str_of(text);
  });
}

// Reports the length of the unpadded data, not `flow_controlled_len`, e.g. `Data(stream_id=3,
// end_stream=true, len=5)`. `PyBytes_GET_SIZE` needs `data` to be a bytes object, which
// `EventMaker` only returns an event with.
PyObject* data_repr(PyObject* self) {
  const DataFields& f = event_fields<DataFields>(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::string text = "Data(stream_id=" + std::to_string(f.stream_id) + ", end_stream=";
    append_bool(text, f.end_stream);
    text += ", len=" + std::to_string(PyBytes_GET_SIZE(f.data.get())) + ")";
    return str_of(text);
  });
}

// Shows the ack flag and three of the parameters only; `header_table_size`, `enable_push`,
// `max_header_list_size` and `enable_connect_protocol` are read through their properties.
PyObject* settings_repr(PyObject* self) {
  const SettingsFields& f = event_fields<SettingsFields>(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::string text = "Settings(ack=";
    append_bool(text, f.ack);
    text += ", max_concurrent_streams=";
    append_option(text, f.max_concurrent_streams);
    text += ", initial_window_size=";
    append_option(text, f.initial_window_size);
    text += ", max_frame_size=";
    append_option(text, f.max_frame_size);
    text += ')';
    return str_of(text);
  });
}

// ---- the classes ----

PyGetSetDef kHeadersProps[] = {
    prop<&HeadersFields::stream_id>("stream_id", "Stream of the HEADERS frame."),
    prop<&HeadersFields::end_stream>("end_stream", "END_STREAM of the HEADERS frame."),
    prop<&HeadersFields::end_headers>("end_headers", "Always True: a block is delivered only when complete."),
    prop<&HeadersFields::method>("method", ":method, or None."),
    prop<&HeadersFields::scheme>("scheme", ":scheme, or None."),
    prop<&HeadersFields::authority>("authority", ":authority, or None."),
    prop<&HeadersFields::path>("path", ":path, or None."),
    prop<&HeadersFields::protocol>("protocol", ":protocol (an extended CONNECT, RFC 8441), or None."),
    prop<&HeadersFields::status>("status", ":status as an int, or None."),
    prop<&HeadersFields::headers>("headers", "The regular fields as a HeaderMap (the same object every time)."),
    prop<&HeadersFields::content_length>("content_length", "The first content-length value, parsed, or None."),
    prop<&HeadersFields::content_length_invalid>("content_length_invalid",
                                                 "A content-length was present but did not parse."),
    prop<&HeadersFields::is_informational>("is_informational", "status is present and in 100 to 199."),
    kPropsEnd,
};

// The values behind these properties are copied unchanged from the decoded frame by `EventMaker`.
// `too_large` and `connect` in `HeadersFields` have no property in the table above; they are read
// from C++ through `EventArg`.
PyGetSetDef kDataProps[] = {
    prop<&DataFields::stream_id>("stream_id", "Stream of the DATA frame."),
    prop<&DataFields::end_stream>("end_stream", "END_STREAM flag."),
    prop<&DataFields::data>("data", "The payload without padding."),
    prop<&DataFields::flow_controlled_len>(
        "flow_controlled_len", "Whole payload length (data, pad-length octet and padding): what flow control counts."),
    prop<&DataFields::padding>("padding", "flow_controlled_len minus the data length; 0 when unpadded."),
    kPropsEnd,
};

// Each parameter is a `std::optional`, so a parameter the frame omitted reads as None rather than
// as a protocol default.
PyGetSetDef kSettingsProps[] = {
    prop<&SettingsFields::ack>("ack", "ACK flag."),
    prop<&SettingsFields::header_table_size>("header_table_size", "SETTINGS_HEADER_TABLE_SIZE, or None."),
    prop<&SettingsFields::enable_push>("enable_push", "SETTINGS_ENABLE_PUSH as a bool, or None."),
    prop<&SettingsFields::max_concurrent_streams>("max_concurrent_streams",
                                                  "SETTINGS_MAX_CONCURRENT_STREAMS, or None."),
    prop<&SettingsFields::initial_window_size>("initial_window_size", "SETTINGS_INITIAL_WINDOW_SIZE, or None."),
    prop<&SettingsFields::max_frame_size>("max_frame_size", "SETTINGS_MAX_FRAME_SIZE, or None."),
    prop<&SettingsFields::max_header_list_size>("max_header_list_size", "SETTINGS_MAX_HEADER_LIST_SIZE, or None."),
    prop<&SettingsFields::enable_connect_protocol>("enable_connect_protocol",
                                                   "SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441) as a bool, or None."),
    kPropsEnd,
};

PyGetSetDef kWindowUpdateProps[] = {
    prop<&WindowUpdateFields::stream_id>("stream_id", "Stream the credit is for; 0 means the connection."),
    prop<&WindowUpdateFields::increment>("increment", "Window size increment."),
    kPropsEnd,
};

PyGetSetDef kPingProps[] = {
    prop<&PingFields::ack>("ack", "ACK flag."),
    prop<&PingFields::data>("data", "The 8-octet payload."),
    kPropsEnd,
};

PyGetSetDef kGoAwayProps[] = {
    prop<&GoAwayFields::last_stream_id>("last_stream_id", "Last stream id the peer may have processed."),
    prop<&GoAwayFields::error_code>("error_code", "Error code."),
    prop<&GoAwayFields::debug_data>("debug_data", "Additional debug data, possibly empty."),
    kPropsEnd,
};

PyGetSetDef kRstStreamProps[] = {
    prop<&RstStreamFields::stream_id>("stream_id", "Stream being reset."),
    prop<&RstStreamFields::error_code>("error_code", "Error code."),
    kPropsEnd,
};

PyGetSetDef kPriorityProps[] = {
    prop<&PriorityFields::stream_id>("stream_id", "Stream of the PRIORITY frame; nothing else is kept."),
    kPropsEnd,
};

PyGetSetDef kStreamErrorProps[] = {
    prop<&StreamErrorFields::stream_id>("stream_id", "Stream to reset."),
    prop<&StreamErrorFields::error_code>("error_code", "Error code to reset it with: 1 (PROTOCOL_ERROR)."),
    kPropsEnd,
};

// One instantiation per event kind. The `static inline` members give each instantiation its own
// slots, spec and class, shared by every event of that kind. `Name` and `Doc` are pointer template
// arguments, which a string literal cannot be, hence the named constexpr arrays below.
template <typename Fields, const char* Name, const char* Doc, PyGetSetDef* Props, reprfunc Repr = nullptr>
struct EventClass {
  static inline PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(Doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<EventObject<Fields>>)},
      {Py_tp_getset, Props},
      // Without a repr of its own this entry (slot 0) ends the list and the default repr applies.
      {Repr != nullptr ? Py_tp_repr : 0, reinterpret_cast<void*>(Repr)},
      {0, nullptr},
  };
  // The basic size covers the object header plus `Fields` stored inline, with item size 0, so
  // every event of a kind has the same fixed size.
  static inline PyType_Spec type_spec = {Name, sizeof(EventObject<Fields>), 0, py::kNoConstructorFlags, slots};
  // Created on first `get()`. Every caller in these files checks the result for nullptr and treats
  // that as failure.
  static inline py::LazyType type{&type_spec};

  // A new event with default fields, or nullptr with an exception set.
  static PyObject* make(PyTypeObject* t, Fields*& fields) {
    auto* obj = py::allocate<EventObject<Fields>>(t);
    if (obj == nullptr) return nullptr;
    // `fields` is set only on success, so after a failure the caller's pointer keeps its old value
    // (nullptr in every `EventMaker` call).
    fields = &obj->state;
    return reinterpret_cast<PyObject*>(obj);
  }
};

// The full dotted name: Python takes the part after the last dot as the class name and the rest as
// its module. The `EventArg` converter cuts the same part out for its TypeError.
#define KS_NAME(var, text) constexpr char var[] = "kestrun._kestrun." text
KS_NAME(kHeadersName, "H2FrameHeaders");
KS_NAME(kDataName, "H2FrameData");
KS_NAME(kSettingsName, "H2FrameSettings");
KS_NAME(kWindowUpdateName, "H2FrameWindowUpdate");
KS_NAME(kPingName, "H2FramePing");
KS_NAME(kGoAwayName, "H2FrameGoAway");
KS_NAME(kRstStreamName, "H2FrameRstStream");
KS_NAME(kPriorityName, "H2FramePriority");
KS_NAME(kStreamErrorName, "H2FrameStreamError");
#undef KS_NAME

constexpr char kHeadersDoc[] =
    "A complete header block (HEADERS plus any CONTINUATION frames): the pseudo-header fields, the\n"
    "regular fields as a HeaderMap, and the content-length read from them.";
constexpr char kDataDoc[] = "A DATA frame: the payload without padding, and the length flow control counts.";
constexpr char kSettingsDoc[] =
    "A SETTINGS frame: the parameters it carried (None when absent), or an ACK with none. The frame\n"
    "layer applies nothing; the owner of the connection does.";
constexpr char kWindowUpdateDoc[] = "A WINDOW_UPDATE frame: credit for a stream, or for the connection on stream 0.";
constexpr char kPingDoc[] = "A PING frame or its ACK, with the 8-octet payload.";
constexpr char kGoAwayDoc[] = "A GOAWAY frame: the peer is shutting the connection down.";
constexpr char kRstStreamDoc[] = "A RST_STREAM frame: the peer ended a stream abruptly.";
constexpr char kPriorityDoc[] = "A PRIORITY frame; priorities are not used, only the stream id is kept.";
constexpr char kStreamErrorDoc[] =
    "A stream-level protocol error found while decoding (RFC 9113 section 5.4.2). The driver resets\n"
    "stream_id with error_code (RST_STREAM) and keeps the connection alive. It is delivered as an\n"
    "event rather than raised, so that the frames decoded before it in the same receive() call\n"
    "are not lost.";

using HeadersClass = EventClass<HeadersFields, kHeadersName, kHeadersDoc, kHeadersProps, &headers_repr>;
using DataClass = EventClass<DataFields, kDataName, kDataDoc, kDataProps, &data_repr>;
using SettingsClass = EventClass<SettingsFields, kSettingsName, kSettingsDoc, kSettingsProps, &settings_repr>;
using WindowUpdateClass = EventClass<WindowUpdateFields, kWindowUpdateName, kWindowUpdateDoc, kWindowUpdateProps>;
using PingClass = EventClass<PingFields, kPingName, kPingDoc, kPingProps>;
using GoAwayClass = EventClass<GoAwayFields, kGoAwayName, kGoAwayDoc, kGoAwayProps>;
using RstStreamClass = EventClass<RstStreamFields, kRstStreamName, kRstStreamDoc, kRstStreamProps>;
using PriorityClass = EventClass<PriorityFields, kPriorityName, kPriorityDoc, kPriorityProps>;
using StreamErrorClass = EventClass<StreamErrorFields, kStreamErrorName, kStreamErrorDoc, kStreamErrorProps>;

// ---- engine event -> Python event ----

// Optional text pseudo-header -> str (or left empty for None).
bool set_text(PyRef& slot, const std::optional<std::string>& value) {
  // An absent value leaves the slot empty, which the getter shows as None. It returns false only
  // when building the str fails, e.g. on a value that is not valid UTF-8.
  if (!value) return true;
  slot = PyRef::steal(text_str(*value));
  return static_cast<bool>(slot);
}

// Each call returns a new event, or nullptr with an exception set; a half-built event goes to
// `tx`, released after the owner's lock is let go.
struct EventMaker {
  // Objects owned by a half-built result are handed here rather than released at once, so their
  // release happens after the owner's lock is let go.
  py::Transition& tx;

  // Resolves the class, then allocates. A nullptr from either step leaves `f` untouched.
  template <typename Class, typename Fields>
  static PyObject* start(Fields*& f) {
    PyTypeObject* t = Class::type.get();
    return t == nullptr ? nullptr : Class::make(t, f);
  }

  // The `PyRef` fields already stored in the event are released along with it when `tx` lets go,
  // so a failure partway leaks nothing and frees nothing under the lock.
  PyObject* fail(PyObject* obj) const {
    tx.drop_owned(obj);
    return nullptr;
  }

  // Takes a non-const frame because the block's fields are moved out. Plain values are copied
  // first; then each Python object is built and checked, and any failure discards the whole event.
  // `frame.block` is dereferenced without a check.
  PyObject* operator()(http2::HeadersFrame& frame) const {
    HeadersFields* f = nullptr;
    PyObject* obj = start<HeadersClass>(f);
    if (obj == nullptr) return nullptr;
    http2::HeaderBlock& block = *frame.block;
    f->stream_id = frame.stream_id;
    f->end_stream = frame.end_stream;
    f->status = block.status;
    f->is_informational = block.is_informational();
    f->too_large = block.too_large;
    f->content_length = frame.content_length.value;
    f->content_length_invalid = frame.content_length.invalid;
    // An exact, case-sensitive match made on the engine's method string: "CONNECT" sets `connect`,
    // "connect" does not.
    if (const auto& m = block.method()) {
      f->connect = *m == "CONNECT";
      f->method = PyRef::steal(http_py::method_str(*m));
      if (!f->method) return fail(obj);
    }
    if (const auto& s = block.scheme()) {
      f->scheme = PyRef::steal(http_py::scheme_str(*s));
      if (!f->scheme) return fail(obj);
    }
    if (!set_text(f->authority, block.authority()) || !set_text(f->path, block.path()) ||
        !set_text(f->protocol, block.protocol()))
      return fail(obj);
    // Built last, because it moves `block.fields` into the new `HeaderMap`; the engine event is
    // left moved-from and cannot give a second event.
    f->headers = PyRef::steal(http_py::new_header_map(std::move(block.fields)));
    return f->headers ? obj : fail(obj);
  }

  // The data is copied; `flow_controlled_len` and `padding` are copied as the decoder computed
  // them.
  PyObject* operator()(const http2::DataFrame& frame) const {
    DataFields* f = nullptr;
    PyObject* obj = start<DataClass>(f);
    if (obj == nullptr) return nullptr;
    f->stream_id = frame.stream_id;
    f->end_stream = frame.end_stream;
    f->flow_controlled_len = frame.flow_controlled_len;
    f->padding = frame.padding;
    f->data = PyRef::steal(bytes_of(frame.data));  // the one copy of the payload
    return f->data ? obj : fail(obj);
  }

  // Holds no Python objects, so once allocated it cannot fail. Parameters the frame lacked stay
  // empty and read as None.
  PyObject* operator()(const http2::SettingsFrame& frame) const {
    SettingsFields* f = nullptr;
    PyObject* obj = start<SettingsClass>(f);
    if (obj == nullptr) return nullptr;
    const http2::Settings& s = frame.settings;
    f->ack = frame.ack;
    f->header_table_size = s.header_table_size;
    f->enable_push = s.enable_push;
    f->max_concurrent_streams = s.max_concurrent_streams;
    f->initial_window_size = s.initial_window_size;
    f->max_frame_size = s.max_frame_size;
    f->max_header_list_size = s.max_header_list_size;
    f->enable_connect_protocol = s.enable_connect_protocol;
    return obj;
  }

  // Aggregate assignment fills fields in declaration order, so reordering `stream_id` and
  // `increment` in the struct would silently swap the values. The same holds for `RstStreamFields`
  // and `StreamErrorFields` below.
  PyObject* operator()(const http2::WindowUpdateFrame& frame) const {
    WindowUpdateFields* f = nullptr;
    PyObject* obj = start<WindowUpdateClass>(f);
    if (obj != nullptr) *f = {frame.stream_id, frame.increment};
    return obj;
  }

  PyObject* operator()(const http2::PingFrame& frame) const {
    PingFields* f = nullptr;
    PyObject* obj = start<PingClass>(f);
    if (obj == nullptr) return nullptr;
    f->ack = frame.ack;
    // The payload is a fixed-size array, viewed here as a `string_view` so the same copy helper
    // applies.
    f->data = PyRef::steal(bytes_of({frame.data.data(), frame.data.size()}));
    return f->data ? obj : fail(obj);
  }

  PyObject* operator()(const http2::GoAwayFrame& frame) const {
    GoAwayFields* f = nullptr;
    PyObject* obj = start<GoAwayClass>(f);
    if (obj == nullptr) return nullptr;
    f->last_stream_id = frame.last_stream_id;
    f->error_code = frame.error_code;
    // Empty debug data becomes an empty bytes object, never None.
    f->debug_data = PyRef::steal(bytes_of(frame.debug_data));
    return f->debug_data ? obj : fail(obj);
  }

  PyObject* operator()(const http2::RstStreamFrame& frame) const {
    RstStreamFields* f = nullptr;
    PyObject* obj = start<RstStreamClass>(f);
    if (obj != nullptr) *f = {frame.stream_id, frame.error_code};
    return obj;
  }

  PyObject* operator()(const http2::PriorityFrame& frame) const {
    PriorityFields* f = nullptr;
    PyObject* obj = start<PriorityClass>(f);
    if (obj != nullptr) f->stream_id = frame.stream_id;
    return obj;
  }

  PyObject* operator()(const http2::StreamErrorFrame& frame) const {
    StreamErrorFields* f = nullptr;
    PyObject* obj = start<StreamErrorClass>(f);
    if (obj != nullptr) *f = {frame.stream_id, frame.error_code};
    return obj;
  }
};

}  // namespace

// The list is made at its final length, and `PyList_SET_ITEM` steals each new event into slot i,
// so `list[i]` comes from `events[i]`, and an empty vector gives an empty list. If the second of
// three events fails, slot 0 holds the first event, slots 1 and 2 stay NULL (which list
// deallocation accepts), and the failed event has already gone to `tx` through `fail`.
PyObject* build_event_list(std::vector<http2::Event>& events, py::Transition& tx) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
  if (list == nullptr) return nullptr;
  const bool ok = py::guard_alloc([&]() -> bool {
    Py_ssize_t i = 0;
    for (http2::Event& event : events) {
      PyObject* obj = std::visit(EventMaker{tx}, event);
      if (obj == nullptr) return false;
      PyList_SET_ITEM(list, i++, obj);
    }
    return true;
  });
  if (!ok) {
    tx.drop_owned(list);  // the events already in it are released after unlock
    return nullptr;
  }
  return list;
}


// Each specialization returns the class object its `EventClass` creates lazily. `is_event`
// compares against it by exact type through `Py_IS_TYPE`.
template <>
PyTypeObject* event_type<HeadersFields>() {
  return HeadersClass::type.get();
}
template <>
PyTypeObject* event_type<DataFields>() {
  return DataClass::type.get();
}
template <>
PyTypeObject* event_type<SettingsFields>() {
  return SettingsClass::type.get();
}
template <>
PyTypeObject* event_type<WindowUpdateFields>() {
  return WindowUpdateClass::type.get();
}
template <>
PyTypeObject* event_type<PingFields>() {
  return PingClass::type.get();
}
template <>
PyTypeObject* event_type<GoAwayFields>() {
  return GoAwayClass::type.get();
}
template <>
PyTypeObject* event_type<RstStreamFields>() {
  return RstStreamClass::type.get();
}
template <>
PyTypeObject* event_type<PriorityFields>() {
  return PriorityClass::type.get();
}
template <>
PyTypeObject* event_type<StreamErrorFields>() {
  return StreamErrorClass::type.get();
}

// Each of these returns the same class object as the matching `event_type` specialization.
PyTypeObject* frame_headers_type() { return HeadersClass::type.get(); }
PyTypeObject* frame_data_type() { return DataClass::type.get(); }
PyTypeObject* frame_settings_type() { return SettingsClass::type.get(); }
PyTypeObject* frame_window_update_type() { return WindowUpdateClass::type.get(); }
PyTypeObject* frame_ping_type() { return PingClass::type.get(); }
PyTypeObject* frame_goaway_type() { return GoAwayClass::type.get(); }
PyTypeObject* frame_rst_stream_type() { return RstStreamClass::type.get(); }
PyTypeObject* frame_priority_type() { return PriorityClass::type.get(); }
PyTypeObject* frame_stream_error_type() { return StreamErrorClass::type.get(); }

}  // namespace kestrun::h2
