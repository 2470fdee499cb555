// H2Streams: the state of one HTTP/2 connection in either role, for the Python drivers.
//
// Two locks: the decoder lock guards the frame decoder (receive and prime take it alone), the
// state lock guards the engine connection state with the HPACK encoder and the pending-send
// buffer. Only recv_settings nests them, state then decoder; nothing takes the state lock while
// holding the decoder lock.
//
// Each state-lock method converts its arguments, runs one engine transition under the lock, turns
// the handle ids of the result into new references, moves the handles of records that left the
// table into the transition's release list, and builds its Python result after unlocking. So no
// Python object is allocated or dropped while the state lock is held.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "h2/codec/events.h"
#include "h2/conn/conn.h"
#include "h2/errors/faults.h"
#include "h2/streams/values.h"
#include "http/header_map.h"
#include "py/args.h"
#include "py/driver_base.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http/utf8.h"
#include "engine/http2/conn/connection.h"

namespace kestrun::h2 {
namespace {

using http2::ConnFailure;
using http2::HandleId;
using py::or_none;
using py::Transition;

// The driver's per-stream handles, by the ids the engine keeps. References are owned.
class HandleTable {
 public:
  // Reuses the most recently freed id before it grows the vector, so ids stay small and dense.
  // Example: with slots [a, b], take(0) frees id 0, and the next put stores its object at id 0
  // instead of appending at id 2. The slot holds a new reference of its own.
  HandleId put(PyObject* obj) {
    if (!free_.empty()) {
      const HandleId id = free_.back();
      free_.pop_back();
      slots_[id] = Py_NewRef(obj);
      return id;
    }
    slots_.push_back(Py_NewRef(obj));
    return static_cast<HandleId>(slots_.size() - 1);
  }
  // Expects a live id. A slot emptied by take holds nullptr until put fills it again.
  PyObject* new_ref(HandleId id) const { return Py_NewRef(slots_[id]); }
  // Moves the reference out; the caller drops it after unlocking.
  PyObject* take(HandleId id) {
    // Nulls the slot so visit skips it, and queues the id for reuse. The reference moves to the
    // caller and is not dropped here.
    PyObject* obj = std::exchange(slots_[id], nullptr);
    free_.push_back(id);
    return obj;
  }
  // Reports each live reference to the collector and stops at the first nonzero result, as the
  // tp_traverse protocol requires. Freed slots are nullptr and are skipped.
  int visit(visitproc visit_fn, void* arg) const {
    for (PyObject* obj : slots_)
      if (obj != nullptr)
        if (int r = visit_fn(obj, arg)) return r;
    return 0;
  }

 private:
  std::vector<PyObject*> slots_;
  std::vector<HandleId> free_;
};

// The whole per-connection state, built in place inside StreamsObject by py::allocate and torn
// down in tp_dealloc.
struct StreamsState {
  StreamsState(const http2::ConnConfig& config, bool server) : conn(config), decoder(server) {
    // A client keeps the decoder's built-in limits until the peer acknowledges our SETTINGS.
    // recv_settings then applies the limits through apply_to_decoder.
    if (server) {
      // A server's request-head limits hold from the first request: a 431 on a stream needs no
      // acknowledged SETTINGS (RFC 9113 section 10.5.1).
      const http2::DecoderLimits limits = conn.decoder_limits();
      decoder.set_max_header_list_size(limits.max_header_list_size);
      decoder.set_head_limits(limits.head);
    }
  }

  // The state lock. It guards conn, handles, the stored references and the pending-send buffer
  // inside conn.
  py::StateLock lock;
  http2::Connection conn;
  HandleTable handles;
  // Set only by fail(), and only when the engine recorded that failure and an exception object was
  // passed in.
  py::PyRef failure;       // the exception fail() recorded
  py::PyRef goaway_debug;  // the peer GOAWAY's debug data (bytes)
  // Stored by store_task_handles and moved out by take_read_handle and take_pump_handle.
  py::PyRef read_handle;
  py::PyRef pump_handle;

  // Buffers of batches released while the state lock was unavailable (see give_back_buffer).
  std::mutex handback_mutex;
  // Holds at most one buffer. handback_full, not emptiness, tells take_pending whether a buffer
  // waits, because a returned buffer may itself be empty.
  std::string handback;
  bool handback_full = false;

  // Ranked below the state lock. recv_settings may therefore take it while holding the state lock,
  // never the other way round.
  py::StateLock decoder_lock{py::LockRank::kDecoder};  // taken alone, or inside the state lock
  http2::FrameDecoder decoder;
  // Cleared after every successful receive, so each call starts empty while keeping the vector's
  // capacity.
  std::vector<http2::Event> events;  // reused by every receive

  // After an engine call: records that left the table drop their handles after unlocking.
  void drain(Transition& tx) {
    // Each id the engine listed as released is emptied from the table, and its reference goes to
    // tx, which drops it once the lock is released. Clearing the list afterwards keeps the next
    // drain from taking the same id twice.
    for (HandleId id : conn.released()) tx.drop_owned(handles.take(id));
    conn.released().clear();
  }
  // Returns a new reference to the handle for the id, or nullptr when the outcome carries no
  // handle. The verdict builders read nullptr as None.
  PyObject* ref(const std::optional<HandleId>& id) const { return id ? handles.new_ref(*id) : nullptr; }
};

struct StreamsObject {
  PyObject ob_base;
  StreamsState state;
};

StreamsState& st(PyObject* self) { return reinterpret_cast<StreamsObject*>(self)->state; }

// Maps an empty optional to None and a value to an int.
PyObject* optional_u32(std::optional<std::uint32_t> v) {
  return v ? PyLong_FromUnsignedLong(*v) : Py_NewRef(Py_None);
}

// Decodes with "replace" so stray invalid UTF-8 in an engine message still yields a ValueError.
// When decoding itself fails, its own exception is left set. The function always returns nullptr.
PyObject* raise_value(std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

// Raises an engine failure as its exception (after the lock is released).
PyObject* raise_failure(const ConnFailure& f) {
  return py::guard_alloc([&]() -> PyObject* {
    switch (f.kind) {
      // Kind None has nothing to raise. It falls out of the switch to the SystemError below, which
      // reports a caller that passed an empty failure.
      case ConnFailure::Kind::None: break;
      case ConnFailure::Kind::Protocol: return errors::raise_h2_protocol(f.reason, f.message());
      case ConnFailure::Kind::Stream:
        // A stream failure found by the engine is reported with the library as its initiator, not
        // the peer or the user.
        return errors::raise_h2_stream(f.stream_id, f.reason, http2::initiator_text(http2::Initiator::Library));
      case ConnFailure::Kind::FlowControl: return errors::raise_h2_flow_control(f.reason);
      case ConnFailure::Kind::Fault: return raise_fault(f.fault);
      case ConnFailure::Kind::UnexpectedFrameType: return raise_user_error(http2::UserErrorKind::UnexpectedFrameType);
      case ConnFailure::Kind::Value: return raise_value(f.message());
    }
    PyErr_SetString(PyExc_SystemError, "no failure to raise");
    return nullptr;
  });
}

// Consumes every handle in pairs, also on failure. Each handle either goes into a (handle, stop)
// tuple through "N", or is dropped here when its stop object or the list could not be built. After
// the first failed item the list is cleared, and the handles still to come are dropped in the else
// branch. The function then returns nullptr with the exception set.
PyObject* stop_pairs(std::vector<std::pair<PyObject*, http2::Stop>>& pairs) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
  Py_ssize_t i = 0;
  for (auto& [handle, stop] : pairs) {
    PyObject* item = nullptr;
    if (list != nullptr) {
      PyObject* s = new_stopped(stop);
      item = s != nullptr ? Py_BuildValue("(NN)", handle, s) : nullptr;
      if (s == nullptr) Py_DECREF(handle);
      if (item == nullptr) Py_CLEAR(list);
    } else {
      Py_DECREF(handle);
    }
    if (item != nullptr) PyList_SET_ITEM(list, i++, item);
  }
  return list;
}

// Steals every reference in handles. On a failed allocation it drops them all, so the caller owns
// none in either case.
PyObject* handle_list(std::vector<PyObject*>& handles) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(handles.size()));
  if (list == nullptr) {
    for (PyObject* h : handles) Py_DECREF(h);
    return nullptr;
  }
  for (std::size_t i = 0; i < handles.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), handles[i]);
  return list;
}

// ---- arguments ----

// A header collection argument: a HeaderMap, None for an empty one, or anything HeaderMap() takes.
struct HeadersArg {
  http::HeaderMap map;
};

// Callers return nullptr on a false result without raising, so a false result comes with its
// exception already set.
bool check_sid(std::uint32_t sid) { return check_stream_id(sid); }

}  // namespace
}  // namespace kestrun::h2

namespace kestrun::py {
// Turns the headers argument into a HeaderMap snapshot. An omitted argument or None leaves the
// default empty map. A HeaderMap is snapshotted directly. Anything else is passed to the HeaderMap
// type first, so the same validation applies as for HeaderMap(x). A std::bad_alloc becomes
// MemoryError, so no C++ exception crosses into the C API.
template <>
struct Converter<h2::HeadersArg> {
  static bool convert(PyObject* given, h2::HeadersArg& out) {
    if (given == nullptr || given == Py_None) return true;
    try {
      if (http_py::is_header_map(given)) {
        out.map = http_py::snapshot(given);
        return true;
      }
      PyTypeObject* type = http_py::header_map_type();
      if (type == nullptr) return false;
      // Builds a temporary HeaderMap from the given value. An exception raised by its constructor
      // propagates as the conversion error.
      PyObject* built = PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), given);
      if (built == nullptr) return false;
      out.map = http_py::snapshot(built);
      Py_DECREF(built);
      return true;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
  }
};
}  // namespace kestrun::py

namespace kestrun::h2 {
namespace {

// The field rule of every block we send: no connection-specific field (RFC 9113 section 8.2.2).
bool fields_ok(const http::HeaderMap& map) {
  // Raises malformed_headers as H2UserError when check_send_headers rejects the map. The callers
  // check this before they build any block or take the lock.
  if (http2::check_send_headers(map)) return true;
  raise_user_error(http2::UserErrorKind::MalformedHeaders);
  return false;
}

// ---- construction ----

PyObject* construct(PyTypeObject* type, py::Text role, std::uint32_t initial_window_size,
                    std::uint32_t connection_window, std::uint32_t max_frame_size, std::uint32_t max_header_list_size,
                    std::uint32_t max_send_buf_size, std::optional<std::uint32_t> max_concurrent_streams,
                    std::uint32_t max_pending_accept_reset_streams, PyObject* max_local_error_reset_streams,
                    std::optional<std::uint32_t> data_frame_budget, bool auto_date_header,
                    std::optional<bool> enable_push, std::uint32_t max_headers, bool enable_connect_protocol) {
  // Validates and maps the keyword arguments onto ConnConfig, then allocates the object. A
  // rejected config never reaches allocation.
  http2::ConnConfig config;
  // Omitted: the default cap; None: no cap.
  if (max_local_error_reset_streams == Py_None) {
    config.max_local_error_reset_streams.reset();
  } else if (max_local_error_reset_streams != nullptr) {
    std::uint32_t cap = 0;
    if (!py::Converter<std::uint32_t>::convert(max_local_error_reset_streams, cap)) {
      py::add_processing_note("max_local_error_reset_streams");
      return nullptr;
    }
    config.max_local_error_reset_streams = cap;
  }
  // The match is exact, so "Server" or "CLIENT" is rejected with a ValueError that quotes the
  // given text through append_quoted.
  if (role.utf8 == "client") {
    config.role = http2::Role::Client;
  } else if (role.utf8 == "server") {
    config.role = http2::Role::Server;
  } else {
    return py::guard_alloc([&]() -> PyObject* {
      std::string message = "role must be 'client' or 'server', got ";
      http::append_quoted(role.utf8, message);
      return raise_value(message);
    });
  }
  config.initial_window_size = initial_window_size;
  config.connection_window = connection_window;
  config.max_frame_size = max_frame_size;
  config.max_header_list_size = max_header_list_size;
  config.max_send_buf_size = max_send_buf_size;
  config.max_concurrent_streams = max_concurrent_streams;
  config.max_pending_accept_reset_streams = max_pending_accept_reset_streams;
  config.data_frame_budget = data_frame_budget;
  config.auto_date_header = auto_date_header;
  config.enable_push = enable_push;
  config.max_headers = max_headers;
  config.enable_connect_protocol = enable_connect_protocol;
  // Cross-field checks live in ConnConfig::validate. Its failure is raised in the same way as an
  // engine failure.
  if (const ConnFailure f = config.validate()) return raise_failure(f);
  // The bool tells StreamsState whether to apply the server's decoder limits from the start.
  return reinterpret_cast<PyObject*>(
      py::allocate<StreamsObject>(type, config, config.role == http2::Role::Server));
}

// ---- decoding (decoder lock only) ----

PyObject* receive(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  std::optional<http2::ConnectionError> error;
  {
    Transition tx(s.decoder_lock);
    PyObject* list = py::guard_alloc([&]() -> PyObject* {
      http2::ReceiveResult r = s.decoder.receive(data.data, s.events);
      if (!r.ok()) [[unlikely]] {
        error = r.error;
        return nullptr;
      }
      PyObject* built = build_event_list(s.events, tx);
      s.events.clear();
      return built;
    });
    if (list != nullptr || !error) return list;
  }
  return raise_connection_error(*error);
}

// Used when another reader already pulled bytes off the transport. If the decoder expects no
// preface or has already matched it, the bytes are simply appended and True is returned. Otherwise
// they are matched against the preface: a partial match gives None, a full match marks the preface
// done and gives True, and a mismatch gives False.
PyObject* prime(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.decoder_lock);
    if (!s.decoder.expect_preface() || s.decoder.preface_done()) {
      s.decoder.append_input(data.data);
      Py_RETURN_TRUE;
    }
    switch (s.decoder.feed_preface(data.data)) {
      case http2::PrefaceMatch::Partial: Py_RETURN_NONE;
      case http2::PrefaceMatch::Matched: s.decoder.set_preface_done(); Py_RETURN_TRUE;
      case http2::PrefaceMatch::Mismatch: break;
    }
    Py_RETURN_FALSE;
  });
}

// ---- core ----

PyObject* begin(PyObject* self) {
  // Queues the handshake bytes into the pending-send buffer. They go out through take_pending.
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    s.conn.begin();
    Py_RETURN_NONE;
  });
}

// Replaces any handles stored earlier. The old references are handed to tx, so they are dropped
// only after the lock is released.
PyObject* store_task_handles(PyObject* self, PyObject* read, PyObject* pump) {
  auto& s = st(self);
  Transition tx(s.lock);
  tx.drop(std::move(s.read_handle));
  tx.drop(std::move(s.pump_handle));
  s.read_handle = py::PyRef::borrow(read);
  s.pump_handle = py::PyRef::borrow(pump);
  Py_RETURN_NONE;
}

// The pointer-to-member picks which of the two task-handle fields is moved out. The field is left
// empty, which is why a second take gives None.
template <py::PyRef StreamsState::*Field>
PyObject* take_handle(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return std::move(s.*Field); });
}

// Runs a no-argument engine method that returns bool under the state lock. py::to_bool gets only a
// plain bool.
template <auto Op>
PyObject* conn_bool_op(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool((s.conn.*Op)());
}

// Copies five values under the lock and formats after it, as in "H2Streams(role=server, streams=3,
// active=2, failed=false, goaway=false)". Here streams is the table size and active is
// num_streams.
PyObject* tp_repr(PyObject* self) {
  auto& s = st(self);
  bool server, failed, goaway;
  std::size_t streams;
  std::uint32_t active;
  {
    Transition tx(s.lock);
    server = s.conn.is_server();
    streams = s.conn.table_size();
    active = s.conn.num_streams();
    failed = s.conn.is_failed();
    goaway = s.conn.peer_goaway().has_value();
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  return PyUnicode_FromFormat("H2Streams(role=%s, streams=%zu, active=%u, failed=%s, goaway=%s)",
                              server ? "server" : "client", streams, static_cast<unsigned>(active), tf(failed),
                              tf(goaway));
}

// ---- read-only attributes ----

template <typename Fn>
auto read_state(PyObject* self, Fn&& fn) {
  // The lambda returns a plain C++ value. tx is destroyed when read_state returns, so the caller
  // builds the Python object with the lock already released.
  auto& s = st(self);
  Transition tx(s.lock);
  return fn(s.conn);
}

template <auto Getter>
PyObject* bool_attr(PyObject* self) {
  return py::to_bool(read_state(self, [](const http2::Connection& c) { return (c.*Getter)(); }));
}

template <auto Getter>
PyObject* u32_attr(PyObject* self) {
  return PyLong_FromUnsignedLong(read_state(self, [](const http2::Connection& c) { return (c.*Getter)(); }));
}

template <auto Getter>
PyObject* opt_u32_attr(PyObject* self) {
  return optional_u32(read_state(self, [](const http2::Connection& c) { return (c.*Getter)(); }));
}

PyObject* conn_send_window(PyObject* self) {
  return PyLong_FromUnsignedLong(read_state(self, [](const http2::Connection& c) { return c.conn_send_window().window_size(); }));
}
PyObject* conn_recv_available(PyObject* self) {
  return PyLong_FromLong(read_state(self, [](const http2::Connection& c) { return c.conn_recv_window().available(); }));
}
PyObject* max_pending_accept_reset_streams(PyObject* self) {
  return PyLong_FromUnsignedLong(st(self).conn.config().max_pending_accept_reset_streams);  // fixed at birth
}
PyObject* max_local_error_reset_streams(PyObject* self) {
  return optional_u32(st(self).conn.config().max_local_error_reset_streams);  // fixed at birth
}
PyObject* budget_available(PyObject* self) {
  return PyLong_FromUnsignedLong(read_state(self, [](const http2::Connection& c) { return c.budget().available(); }));
}
PyObject* budget_empty_frames(PyObject* self) {
  return PyLong_FromUnsignedLong(read_state(self, [](const http2::Connection& c) { return c.budget().empty_frames(); }));
}

// ---- per-stream diagnostics ----

template <typename Fn>
PyObject* about_stream(PyObject* self, std::uint32_t sid, Fn&& fn) {
  // Copies the whole record under the lock, so fn, which allocates Python objects, runs unlocked.
  // An id missing from the table gives None without calling fn.
  std::optional<http2::StreamRecord> rec;
  {
    auto& s = st(self);
    Transition tx(s.lock);
    if (const http2::StreamRecord* r = s.conn.find(sid)) rec = *r;
  }
  if (!rec) Py_RETURN_NONE;
  return fn(*rec);
}

PyObject* has_stream(PyObject* self, std::uint32_t sid) {
  return py::to_bool(read_state(self, [&](const http2::Connection& c) { return c.find(sid) != nullptr; }));
}
// False both for an id missing from the table and for a stream whose peer half is still open.
PyObject* is_recv_end_stream(PyObject* self, std::uint32_t sid) {
  return py::to_bool(read_state(self, [&](const http2::Connection& c) {
    const http2::StreamRecord* r = c.find(sid);
    return r != nullptr && r->state.is_recv_end_stream();
  }));
}
PyObject* stream_state(PyObject* self, std::uint32_t sid) {
  return about_stream(self, sid, [](const http2::StreamRecord& r) {
    return py::guard_alloc([&]() -> PyObject* {
      const std::string text = r.state.text();
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
  });
}
// The pointer-to-member picks the uint32 field to report, so one template serves the three
// stream_* counters in kMethods.
template <std::uint32_t http2::StreamRecord::*Field>
PyObject* stream_u32(PyObject* self, std::uint32_t sid) {
  return about_stream(self, sid, [](const http2::StreamRecord& r) { return PyLong_FromUnsignedLong(r.*Field); });
}
PyObject* stream_recv_reclaimed(PyObject* self, std::uint32_t sid) {
  return about_stream(self, sid, [](const http2::StreamRecord& r) { return py::to_bool(r.recv_reclaimed); });
}
PyObject* stream_send_window(PyObject* self, std::uint32_t sid) {
  return about_stream(self, sid,
                      [](const http2::StreamRecord& r) { return PyLong_FromUnsignedLong(r.send_window.window_size()); });
}
PyObject* in_reset_store(PyObject* self, std::uint32_t sid) {
  return py::to_bool(read_state(self, [&](const http2::Connection& c) { return c.in_reset_store(sid); }));
}

// Only noexcept engine setters fit this template, so no guard_alloc is needed around the call.
template <void (http2::Connection::*Setter)(std::uint32_t) noexcept>
PyObject* setter(PyObject* self, std::uint32_t sid) {
  auto& s = st(self);
  Transition tx(s.lock);
  (s.conn.*Setter)(sid);
  Py_RETURN_NONE;
}

// ---- receive path ----

PyObject* recv_headers(PyObject* self, EventArg<HeadersFields> frame, PyObject* spare) {
  const HeadersFields& f = *frame.fields;
  http2::RecvHeaders in;
  in.stream_id = f.stream_id;
  in.end_stream = f.end_stream;
  in.informational = f.is_informational;
  // The optional status is narrowed to uint16; an absent status leaves in.status unset.
  if (f.status) in.status = static_cast<std::uint16_t>(*f.status);
  in.content_length = f.content_length;
  in.content_length_invalid = f.content_length_invalid;
  in.too_large = f.too_large;
  in.has_method = static_cast<bool>(f.method);
  in.has_protocol = static_cast<bool>(f.protocol);
  in.connect = f.connect;
  in.has_scheme = static_cast<bool>(f.scheme);
  in.has_path = static_cast<bool>(f.path);
  in.has_authority = static_cast<bool>(f.authority);
  auto& s = st(self);
  http2::HeadersOutcome out;
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          std::optional<HandleId> spare_id;
          // The spare handle enters the table before the call so the engine can adopt its id for a
          // stream this frame opens. When the engine does not use it, for example because the
          // HEADERS belongs to an existing stream, it is taken out again and dropped after
          // unlocking, which leaves the table as it was.
          if (spare != nullptr) spare_id = s.handles.put(spare);
          out = s.conn.recv_headers(in, spare_id);
          if (spare_id && !out.spare_used) tx.drop_owned(s.handles.take(*spare_id));
          // A new reference to the stream's handle, which may be the spare just adopted. Taking it
          // before drain keeps it alive even if the record was released in the same transition.
          handle = s.ref(out.handle);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    Py_XDECREF(handle);
    return raise_failure(out.error);
  }
  // new_recv_headers_verdict steals handle, so no reference stays behind here.
  return new_recv_headers_verdict(static_cast<int>(out.kind), handle, out.stream_id, out.eof, out.flags);
}

PyObject* recv_data(PyObject* self, EventArg<DataFields> frame) {
  const DataFields& f = *frame.fields;
  http2::RecvData in;
  in.stream_id = f.stream_id;
  in.end_stream = f.end_stream;
  in.flow_controlled_len = f.flow_controlled_len;
  // Flow control charges the whole frame, padding included, while the application sees only the
  // payload. Example: flow_controlled_len 100 with padding 10 gives payload_len 90.
  in.payload_len = f.flow_controlled_len - f.padding;
  auto& s = st(self);
  http2::DataOutcome out;
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = s.conn.recv_data(in);
          handle = s.ref(out.handle);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    Py_XDECREF(handle);
    return raise_failure(out.error);
  }
  // The frame's bytes are handed on only when the engine says to deliver them. Otherwise the
  // verdict carries None, and the verdict builder steals the reference in either case.
  PyObject* payload = out.deliver ? f.data.new_ref() : nullptr;
  return new_recv_data_verdict(handle, payload, out.budgeted, out.eof, out.flags);
}

// Runs an engine call that yields handles to wake, and returns them as a list.
template <typename Call>
PyObject* wake_list(PyObject* self, Call&& call) {
  auto& s = st(self);
  http2::WakeOutcome out;
  std::vector<PyObject*> handles;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = call(s.conn);
          handles.reserve(out.handles.size());
          for (HandleId id : out.handles) handles.push_back(s.handles.new_ref(id));
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    for (PyObject* h : handles) Py_DECREF(h);
    return raise_failure(out.error);
  }
  return handle_list(handles);
}

// Copies the fields struct by value before the lambda captures it by reference.
PyObject* recv_window_update(PyObject* self, EventArg<WindowUpdateFields> frame) {
  const WindowUpdateFields f = *frame.fields;
  return wake_list(self, [&](http2::Connection& c) { return c.recv_window_update(f.stream_id, f.increment); });
}

// Gives None when the engine reports no affected stream. Otherwise it gives a 4-tuple in which "N"
// steals handle and stop, and the bool is passed with "O", which adds its own reference.
PyObject* recv_reset(PyObject* self, EventArg<RstStreamFields> frame) {
  const RstStreamFields f = *frame.fields;
  auto& s = st(self);
  http2::PeerResetOutcome out;
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = s.conn.recv_reset(f.stream_id, f.error_code);
          if (out.some) handle = s.handles.new_ref(out.handle);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    Py_XDECREF(handle);
    return raise_failure(out.error);
  }
  if (!out.some) Py_RETURN_NONE;
  PyObject* stop = new_stopped(out.stop);
  // When building the stop object fails, the handle reference taken under the lock must still be
  // dropped here.
  if (stop == nullptr) {
    Py_DECREF(handle);
    return nullptr;
  }
  return Py_BuildValue("(NNOk)", handle, stop, out.notify_body ? Py_True : Py_False,
                       static_cast<unsigned long>(out.flags));
}

PyObject* recv_settings(PyObject* self, EventArg<SettingsFields> frame) {
  const SettingsFields& f = *frame.fields;
  http2::SettingsFrame in;
  in.ack = f.ack;
  // Positional aggregate initialization, so the order must match the member order of
  // http2::Settings.
  in.settings = http2::Settings{f.header_table_size,   f.enable_push,    f.max_concurrent_streams,
                                f.initial_window_size, f.max_frame_size, f.max_header_list_size,
                                f.enable_connect_protocol};
  auto& s = st(self);
  http2::SettingsOutcome out;
  std::vector<PyObject*> handles;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = s.conn.recv_settings(in);
          // The only place both locks are held, always state first and then decoder, which matches
          // the order the lock ranks allow.
          if (out.apply_to_decoder) {
            // Our limits take effect now that the peer acknowledged them (RFC 9113 section 6.5.3).
            std::lock_guard<py::StateLock> decoder(s.decoder_lock);
            s.decoder.set_max_recv_frame_size(out.apply_to_decoder->max_frame_size);
            s.decoder.set_max_header_list_size(out.apply_to_decoder->max_header_list_size);
            s.decoder.set_head_limits(out.apply_to_decoder->head);
          }
          handles.reserve(out.wake_windows.size());
          for (HandleId id : out.wake_windows) handles.push_back(s.handles.new_ref(id));
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    for (PyObject* h : handles) Py_DECREF(h);
    return raise_failure(out.error);
  }
  PyObject* list = handle_list(handles);
  if (list == nullptr) return nullptr;
  // The result is (initial, wake_windows, flags). "N" hands the list's reference to the tuple.
  return Py_BuildValue("(ONk)", out.initial ? Py_True : Py_False, list, static_cast<unsigned long>(out.flags));
}

PyObject* recv_ping(PyObject* self, EventArg<PingFields> frame) {
  const PingFields& f = *frame.fields;
  http2::PingFrame in;
  in.ack = f.ack;
  const char* payload = PyBytes_AS_STRING(f.data.get());
  std::copy(payload, payload + 8, in.data.begin());  // decoded PING payloads are 8 octets
  auto& s = st(self);
  std::uint32_t flags = 0;
  ConnFailure error;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          // The engine returns the failure and writes the flags through the out-parameter. This
          // transition has no drain step.
          error = s.conn.recv_ping(in, flags);
          return true;
        }))
      return nullptr;
  }
  if (error) return raise_failure(error);
  return PyLong_FromUnsignedLong(flags);
}

// Any failure from the engine is raised after unlocking. Otherwise the result lists every stream
// the GOAWAY aborted, paired with its stop reason, together with flags.
PyObject* recv_go_away(PyObject* self, EventArg<GoAwayFields> frame) {
  const GoAwayFields& f = *frame.fields;
  auto& s = st(self);
  http2::AbortOutcome out;
  std::vector<std::pair<PyObject*, http2::Stop>> pairs;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = s.conn.recv_go_away(f.last_stream_id, f.error_code);
          // The debug data is stored only for a GOAWAY the engine accepted. The previous data is
          // dropped after unlocking, so goaway_info always shows the latest accepted GOAWAY.
          if (!out.error) {
            tx.drop(std::move(s.goaway_debug));
            s.goaway_debug = py::PyRef::borrow(f.debug_data.get());
          }
          pairs.reserve(out.aborted.size());
          for (auto& [id, stop] : out.aborted) pairs.emplace_back(s.handles.new_ref(id), stop);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) return raise_failure(out.error);
  PyObject* list = stop_pairs(pairs);
  if (list == nullptr) return nullptr;
  return Py_BuildValue("(Nk)", list, static_cast<unsigned long>(out.flags));
}

// Shared by the no-argument engine operations that return flags (maybe_goaway_reply and
// begin_graceful_shutdown). It drains because these calls may release records.
template <std::uint32_t (http2::Connection::*Op)()>
PyObject* flags_op(PyObject* self) {
  auto& s = st(self);
  std::uint32_t flags = 0;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          flags = (s.conn.*Op)();
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  return PyLong_FromUnsignedLong(flags);
}

// ---- send path ----

PyObject* try_claim_slot(PyObject* self) { return conn_bool_op<&http2::Connection::try_claim_slot>(self); }

// Only reports whether try_claim_slot would succeed now. It claims nothing, so the answer can be
// stale by the time a claim is made.
PyObject* can_open(PyObject* self) {
  return py::to_bool(read_state(self, [](const http2::Connection& c) { return c.can_open(); }));
}

// Pairs with try_claim_slot when the claimed slot never becomes a stream. open_stream does this
// itself on each path that refuses before the engine call.
PyObject* release_slot_count(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.release_slot_count();
  Py_RETURN_NONE;
}

PyObject* apply_stream_limit(PyObject* self, std::optional<std::uint32_t> limit) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.apply_stream_limit(limit);
  Py_RETURN_NONE;
}

// Builds and checks the request block outside the lock with stream id 0. The engine assigns the
// real id inside open_stream. Each failure before the engine call returns the slot claimed earlier
// through refuse, with the exception already set.
PyObject* open_stream(PyObject* self, py::Text method, py::Text target, HeadersArg& headers, bool end_stream,
                      bool is_head, PyObject* handle, std::optional<py::Text> scheme,
                      std::optional<py::Text> authority, std::optional<py::Text> protocol) {
  auto& s = st(self);
  // The block is built and checked before the lock; a refused one gives the claimed slot back.
  auto refuse = [&]() -> PyObject* {
    {
      Transition tx(s.lock);
      s.conn.release_slot_count();
    }
    return nullptr;
  };
  if (!fields_ok(headers.map)) return refuse();
  std::optional<http2::BuildResult> built = py::guard_alloc([&]() -> std::optional<http2::BuildResult> {
    return http2::request_block(0, method.utf8, target.utf8, std::move(headers.map), end_stream,
                                scheme ? std::optional<std::string_view>(scheme->utf8) : std::nullopt,
                                authority ? std::optional<std::string_view>(authority->utf8) : std::nullopt,
                                protocol ? std::optional<std::string_view>(protocol->utf8) : std::nullopt);
  });
  // An empty optional means the block could not be built and the exception is already set. A
  // result with an error carries a message that becomes a ValueError.
  if (!built) return refuse();
  if (!built->ok()) {
    py::guard_alloc([&] { return raise_value(built->error->message()); });
    return refuse();
  }
  http2::OpenOutcome out;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          // The handle enters the table before the call so the engine can attach its id to the new
          // stream. With no stream id, meaning a closed connection, it is taken out again and
          // dropped after unlocking, and the method returns None.
          const HandleId id = s.handles.put(handle);
          out = s.conn.open_stream(built->block, is_head, id);
          if (!out.stream_id) tx.drop_owned(s.handles.take(id));
          return true;
        }))
      return nullptr;
  }
  if (out.error) return raise_failure(out.error);
  return optional_u32(out.stream_id);
}

// Runs a send-path engine call and builds its H2SendVerdict.
template <typename Call>
PyObject* send_verdict(PyObject* self, Call&& call) {
  auto& s = st(self);
  http2::SendOutcome out;
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = call(s.conn);
          handle = s.ref(out.handle);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    Py_XDECREF(handle);
    return raise_failure(out.error);
  }
  return new_send_verdict(out.sent, out.done, out.stopped, out.flags, handle, out.reader_stop);
}

PyObject* send_response_head(PyObject* self, std::uint32_t sid, std::uint16_t status, HeadersArg& headers,
                             bool end_stream) {
  if (!check_sid(sid) || !fields_ok(headers.map)) return nullptr;
  // Read without the state lock, as the config is set at construction only. The response block is
  // built before the lock as well.
  const bool auto_date = st(self).conn.config().auto_date_header;  // fixed at birth
  std::optional<http2::BuildResult> built = py::guard_alloc([&]() -> std::optional<http2::BuildResult> {
    return http2::response_block(sid, status, std::move(headers.map), end_stream, auto_date);
  });
  if (!built) return nullptr;
  if (!built->ok()) return py::guard_alloc([&] { return raise_value(built->error->message()); });
  return send_verdict(self, [&](http2::Connection& c) { return c.send_response_head(sid, built->block); });
}

// offset selects where in data this call starts. The doc string promises at most one DATA frame
// per call, so a caller loops, advancing offset by the verdict's sent count.
PyObject* send_data(PyObject* self, std::uint32_t sid, py::Bytes data, std::uint32_t offset, bool end_stream) {
  if (!check_sid(sid)) return nullptr;
  return send_verdict(self, [&](http2::Connection& c) { return c.send_data(sid, data.data, offset, end_stream); });
}

PyObject* send_trailers(PyObject* self, std::uint32_t sid, HeadersArg& trailers) {
  if (!check_sid(sid) || !fields_ok(trailers.map)) return nullptr;
  // trailers_block returns no error result, so an empty optional can only mean building failed
  // with its exception set.
  std::optional<http2::HeaderBlock> block = py::guard_alloc(
      [&]() -> std::optional<http2::HeaderBlock> { return http2::trailers_block(sid, std::move(trailers.map)); });
  if (!block) return nullptr;
  return send_verdict(self, [&](http2::Connection& c) { return c.send_trailers(sid, *block); });
}

// Hands out everything queued for writing. The bytes move into an H2WriteBatch that owns them, and
// the caller gets a memoryview over that batch together with the engine's stopping flag.
PyObject* take_pending(PyObject* self) {
  auto& s = st(self);
  std::string taken;
  bool stopping = false;
  {
    Transition tx(s.lock);
    {
      // A batch released while the state lock was unavailable left its buffer here.
      std::lock_guard<std::mutex> slot(s.handback_mutex);
      // A buffer from an earlier batch waits here when give_back_buffer could not take the state
      // lock. It is returned to the engine before the take so that take_pending can reuse it. The
      // member is then assigned a fresh string, because a moved-from string's contents are
      // unspecified.
      if (s.handback_full) {
        s.conn.give_back(std::move(s.handback));
        s.handback = std::string();
        s.handback_full = false;
      }
    }
    if (!py::guard_alloc([&] {
          taken = s.conn.take_pending(stopping);
          return true;
        }))
      return nullptr;
  }
  // new_write_batch leaves taken untouched when it fails, so put_back gets back exactly the bytes
  // taken, ahead of anything queued in the meantime.
  PyObject* batch = new_write_batch(self, taken);
  if (batch == nullptr) {
    // Nothing may be lost: the bytes go back in front of whatever was queued since.
    Transition tx(s.lock);
    py::guard_alloc([&] {
      s.conn.put_back(std::move(taken));
      return true;
    });
    return nullptr;
  }
  // The view keeps its own reference to the batch, so the batch lives as long as the view.
  // Releasing the batch brings its buffer back through give_back_buffer.
  PyObject* view = PyMemoryView_FromObject(batch);
  Py_DECREF(batch);
  if (view == nullptr) return nullptr;
  return Py_BuildValue("(NO)", view, stopping ? Py_True : Py_False);
}

// Wraps the engine's handle vector in a WakeOutcome with no error, so wake_list's reference and
// failure handling is reused.
PyObject* credit_written(PyObject* self) {
  return wake_list(self, [](http2::Connection& c) {
    http2::WakeOutcome out;
    out.handles = c.credit_written();
    return out;
  });
}

PyObject* has_pending(PyObject* self) {
  return py::to_bool(read_state(self, [](const http2::Connection& c) { return c.has_pending(); }));
}

PyObject* stop_pump(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.stop_pump();
  Py_RETURN_NONE;
}

// Returns at most one handle per call. or_none turns a missing handle into None.
PyObject* next_capacity_wake(PyObject* self) {
  auto& s = st(self);
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    handle = s.ref(s.conn.next_capacity_wake());
  }
  return or_none(handle);
}

// ---- shutdown and failure ----

template <typename Call>
PyObject* reset_verdict(PyObject* self, Call&& call) {
  auto& s = st(self);
  http2::ResetOutcome out;
  PyObject* handle = nullptr;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          out = call(s.conn);
          handle = s.ref(out.handle);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  if (out.error) {
    Py_XDECREF(handle);
    return raise_failure(out.error);
  }
  return new_reset_verdict(handle, out.stop, out.flags);
}

PyObject* reset_stream(PyObject* self, std::uint32_t sid, std::uint32_t reason, py::Text initiator) {
  if (!check_sid(sid)) return nullptr;
  // initiator_arg gives an empty optional for text it does not accept, and the method then returns
  // nullptr before touching the lock.
  const std::optional<http2::Initiator> who = initiator_arg(initiator.utf8);
  if (!who) return nullptr;
  return reset_verdict(self, [&](http2::Connection& c) { return c.reset_stream(sid, reason, *who); });
}

PyObject* reset_on_error(PyObject* self, std::uint32_t sid, std::uint32_t reason) {
  if (!check_sid(sid)) return nullptr;
  return reset_verdict(self, [&](http2::Connection& c) { return c.reset_on_error(sid, reason); });
}

// Unlike reset_stream and reset_on_error, it does no check_sid first, so every id goes straight to
// the engine.
PyObject* aclose_body(PyObject* self, std::uint32_t sid) {
  return reset_verdict(self, [&](http2::Connection& c) { return c.aclose_body(sid); });
}

PyObject* release_capacity(PyObject* self, std::uint32_t sid, std::uint32_t n) {
  auto& s = st(self);
  std::uint32_t flags = 0;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          flags = s.conn.release_capacity(sid, n);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  return PyLong_FromUnsignedLong(flags);
}

// Takes the lock without guard_alloc but still drains, since returning the budget may let a
// finished record leave the table.
PyObject* release_data_frame(PyObject* self, std::uint32_t sid, std::uint32_t payload_len) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.release_data_frame(sid, payload_len);
  s.drain(tx);
  Py_RETURN_NONE;
}

PyObject* accepted(PyObject* self, std::uint32_t sid) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.accepted(sid);
  Py_RETURN_NONE;
}

// Only queues the frame and returns flags. The outcome has no failure or handle, so this call has
// no raise path and no drain step.
PyObject* send_goaway(PyObject* self, std::uint32_t reason) {
  auto& s = st(self);
  std::uint32_t flags = 0;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          flags = s.conn.send_goaway(reason);
          return true;
        }))
      return nullptr;
  }
  return PyLong_FromUnsignedLong(flags);
}

// exc is stored only when the engine records this failure. When exc is omitted, only the message
// is kept in the engine, and conn_error later turns that text into a connection-closed exception.
// Every aborted stream comes back as (handle, stop).
PyObject* fail(PyObject* self, PyObject* exc, py::Text message) {
  auto& s = st(self);
  std::vector<std::pair<PyObject*, http2::Stop>> pairs;
  {
    Transition tx(s.lock);
    if (!py::guard_alloc([&] {
          std::vector<std::pair<HandleId, http2::Stop>> aborted;
          const bool recorded = s.conn.fail(exc != nullptr, message.utf8, aborted);
          if (recorded && exc != nullptr) s.failure = py::PyRef::borrow(exc);
          pairs.reserve(aborted.size());
          for (auto& [id, stop] : aborted) pairs.emplace_back(s.handles.new_ref(id), stop);
          s.drain(tx);
          return true;
        }))
      return nullptr;
  }
  return stop_pairs(pairs);
}

// Prefers the stored exception object, then a text failure turned into a new connection-closed
// exception after unlocking, and otherwise None. A recorded failure that is neither stored nor
// text also gives None.
PyObject* conn_error(PyObject* self) {
  auto& s = st(self);
  PyObject* stored = nullptr;
  std::optional<std::string> text;
  {
    Transition tx(s.lock);
    if (s.failure) {
      stored = s.failure.new_ref();
    } else if (s.conn.is_failed() && s.conn.failure_is_text()) {
      if (!py::guard_alloc([&] {
            text = s.conn.failure_text();
            return true;
          }))
        return nullptr;
    }
  }
  if (stored != nullptr) return stored;
  if (text) return errors::new_connection_closed(*text);
  Py_RETURN_NONE;
}

PyObject* goaway_info(PyObject* self) {
  auto& s = st(self);
  std::optional<http2::Connection::PeerGoAway> info;
  PyObject* debug = nullptr;
  {
    Transition tx(s.lock);
    info = s.conn.peer_goaway();
    if (info) debug = s.goaway_debug.new_ref();
  }
  if (!info) Py_RETURN_NONE;
  // A GOAWAY with no stored debug data reports empty bytes rather than None, so the tuple's third
  // item is always bytes.
  if (debug == nullptr) debug = PyBytes_FromStringAndSize(nullptr, 0);
  return Py_BuildValue("(kkN)", static_cast<unsigned long>(info->last_stream_id),
                       static_cast<unsigned long>(info->error_code), debug);
}

// ---- object protocol ----

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // The collector sees every live handle in the table plus the four stored references, so cycles
  // through task handles or stream handles can be found.
  auto& s = st(self);
  // Collection runs with the world stopped (free-threaded) or under the GIL: the table is still.
  if (int r = s.handles.visit(visit, arg)) return r;
  return py::visit_stored(self, visit, arg, {&s.failure, &s.goaway_debug, &s.read_handle, &s.pump_handle});
}

// Empties the stream table and moves every released handle, the failure and both task handles into
// tx, which drops them after unlocking. goaway_debug is visited in tp_traverse but not cleared
// here.
int tp_clear(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock, py::Nesting::kUnreachable);  // the collector may run under any lock
  s.conn.clear_streams();
  s.drain(tx);
  py::drop_stored(tx, {&s.failure, &s.read_handle, &s.pump_handle});
  return 0;
}

// Untracking comes first so the collector never traverses a half-destroyed object. All references
// are gathered before any is dropped, so code a decref triggers cannot see the table half-emptied.
void tp_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto& s = st(self);
  // Nothing else can reach the object now: clear without the lock, dropping raw references, so
  // that a collection running under some other state lock may free it too.
  s.conn.clear_streams();
  std::vector<PyObject*> drop;
  // The same release pass drain does, but into a local vector, as there is no Transition without
  // the lock.
  for (HandleId id : s.conn.released()) drop.push_back(s.handles.take(id));
  s.conn.released().clear();
  for (py::PyRef* ref : {&s.failure, &s.goaway_debug, &s.read_handle, &s.pump_handle}) drop.push_back(ref->release());
  for (PyObject* obj : drop) Py_XDECREF(obj);
  py::deallocate<StreamsObject>(self);
}

constexpr py::FixedString kClass = "H2Streams";
constexpr const char kDoc[] =
    "H2Streams(role, *, initial_window_size, connection_window, max_frame_size, max_header_list_size, "
    "max_send_buf_size, max_concurrent_streams=None, max_pending_accept_reset_streams=20, "
    "max_local_error_reset_streams=..., data_frame_budget=None, auto_date_header=True, enable_push=None, "
    "max_headers=100, enable_connect_protocol=False)\n--\n\n"
    "The protocol state of one HTTP/2 connection in either role: settings, streams, flow control,\n"
    "GOAWAY and shutdown, and the bytes waiting to be written. It does no I/O: a driver subclasses it,\n"
    "feeds received bytes through receive() and the recv_* methods, sends through open_stream,\n"
    "send_response_head, send_data and send_trailers, and writes what take_pending() hands out.";

// Parses the arguments against the signature in kDoc and passes them to construct.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("begin($self)", "Queue the handshake: the client preface (client role), our SETTINGS\nand the connection window's first WINDOW_UPDATE."), &begin>(),
    py::method_def<kClass, KESTRUN_DOC("receive($self, data)", "Feed received bytes; return the list of complete frames now decodable."), &receive>(),
    py::method_def<kClass, KESTRUN_DOC("prime($self, data)", "Bytes another reader already took off the transport: True once they are\nbuffered (or complete the client preface), None while a server's preface is\nincomplete, False when they are not the preface."), &prime>(),
    py::method_def<kClass, KESTRUN_DOC("store_task_handles($self, read, pump)", "Store the read and pump task handles."), &store_task_handles>(),
    py::method_def<kClass, KESTRUN_DOC("take_read_handle($self)", "Take the stored read task handle (None once taken)."), &take_handle<&StreamsState::read_handle>>(),
    py::method_def<kClass, KESTRUN_DOC("take_pump_handle($self)", "Take the stored pump task handle (None once taken)."), &take_handle<&StreamsState::pump_handle>>(),
    py::method_def<kClass, KESTRUN_DOC("writer_start($self)", "Count a live body writer; False when the connection failed or writers are released."), &conn_bool_op<&http2::Connection::writer_start>>(),
    py::method_def<kClass, KESTRUN_DOC("writer_end($self)", "Count a writer less; True for the last one after release_writers()."), &conn_bool_op<&http2::Connection::writer_end>>(),
    py::method_def<kClass, KESTRUN_DOC("release_writers($self)", "No writer may start from now on; True when none is alive."), &conn_bool_op<&http2::Connection::release_writers>>(),
    py::method_def<kClass, KESTRUN_DOC("has_stream($self, sid)", "Whether the stream is in the table."), &has_stream>(),
    py::method_def<kClass, KESTRUN_DOC("is_recv_end_stream($self, sid)", "The peer ended its half of the stream."), &is_recv_end_stream>(),
    py::method_def<kClass, KESTRUN_DOC("stream_state($self, sid)", "The stream's state as text, or None."), &stream_state>(),
    py::method_def<kClass, KESTRUN_DOC("stream_recv_unreleased($self, sid)", "Received DATA bytes not yet released, or None."), &stream_u32<&http2::StreamRecord::recv_unreleased>>(),
    py::method_def<kClass, KESTRUN_DOC("stream_data_budget_charged($self, sid)", "DATA-frame budget held by the stream, or None."), &stream_u32<&http2::StreamRecord::data_budget_charged>>(),
    py::method_def<kClass, KESTRUN_DOC("stream_send_buffered($self, sid)", "DATA bytes queued and not yet credited, or None."), &stream_u32<&http2::StreamRecord::send_buffered>>(),
    py::method_def<kClass, KESTRUN_DOC("stream_recv_reclaimed($self, sid)", "The stream's receive capacity was given back, or None."), &stream_recv_reclaimed>(),
    py::method_def<kClass, KESTRUN_DOC("stream_send_window($self, sid)", "The stream's send window (0 when negative), or None."), &stream_send_window>(),
    py::method_def<kClass, KESTRUN_DOC("in_reset_store($self, sid)", "Whether the id is remembered as reset by us."), &in_reset_store>(),
    py::method_def<kClass, KESTRUN_DOC("set_next_stream_id($self, sid)", "Set the next stream id this end allocates."), &setter<&http2::Connection::set_next_stream_id>>(),
    py::method_def<kClass, KESTRUN_DOC("set_max_stream_id($self, sid)", "Set the highest peer-initiated id still accepted."), &setter<&http2::Connection::set_max_stream_id>>(),
    py::method_def<kClass, KESTRUN_DOC("set_last_processed_id($self, sid)", "Set the highest peer-initiated id accepted."), &setter<&http2::Connection::set_last_processed_id>>(),
    py::method_def<kClass, KESTRUN_DOC("recv_headers($self, frame, spare=None)", "Apply a received HEADERS frame; a server opening a stream keeps `spare` as its handle."), &recv_headers>(),
    py::method_def<kClass, KESTRUN_DOC("recv_data($self, frame)", "Apply a received DATA frame."), &recv_data>(),
    py::method_def<kClass, KESTRUN_DOC("recv_window_update($self, frame)", "Apply a WINDOW_UPDATE; return the handles whose senders may retry."), &recv_window_update>(),
    py::method_def<kClass, KESTRUN_DOC("recv_reset($self, frame)", "Apply a RST_STREAM; None, or (handle, stop, notify_body, flags)."), &recv_reset>(),
    py::method_def<kClass, KESTRUN_DOC("recv_settings($self, frame)", "Apply a SETTINGS frame; (initial, wake_windows, flags)."), &recv_settings>(),
    py::method_def<kClass, KESTRUN_DOC("recv_ping($self, frame)", "Apply a PING frame; flags."), &recv_ping>(),
    py::method_def<kClass, KESTRUN_DOC("recv_go_away($self, frame)", "Apply a GOAWAY; (list of (handle, stop), flags)."), &recv_go_away>(),
    py::method_def<kClass, KESTRUN_DOC("maybe_goaway_reply($self)", "Answer a peer's GOAWAY once no stream is active; flags."), &flags_op<&http2::Connection::maybe_goaway_reply>>(),
    py::method_def<kClass, KESTRUN_DOC("try_claim_slot($self)", "Claim a stream slot; False at the stream limit."), &try_claim_slot>(),
    py::method_def<kClass, KESTRUN_DOC("can_open($self)", "Whether a slot could be claimed now."), &can_open>(),
    py::method_def<kClass, KESTRUN_DOC("release_slot_count($self)", "Give back a claimed slot that did not become a stream."), &release_slot_count>(),
    py::method_def<kClass, KESTRUN_DOC("apply_stream_limit($self, limit)", "Set the cap on our open streams (None: no cap)."), &apply_stream_limit>(),
    py::method_def<kClass, KESTRUN_DOC("open_stream($self, method, target, headers, end_stream, is_head, handle, *, scheme=None, authority=None, protocol=None)", "Open a request stream and queue its HEADERS; the new stream id, or None on a\nclosed connection. `protocol` makes it an extended CONNECT (RFC 8441), which the\npeer must have enabled."), &open_stream>(),
    py::method_def<kClass, KESTRUN_DOC("send_response_head($self, sid, status, headers, end_stream)", "Queue a response head; an informational (1xx) head goes ahead of the final one and leaves the stream waiting for it."), &send_response_head>(),
    py::method_def<kClass, KESTRUN_DOC("send_data($self, sid, data, offset, end_stream)", "Frame and queue at most one DATA frame of data[offset:]."), &send_data>(),
    py::method_def<kClass, KESTRUN_DOC("send_trailers($self, sid, trailers)", "Queue trailers, ending the stream."), &send_trailers>(),
    py::method_def<kClass, KESTRUN_DOC("take_pending($self)", "Take the bytes to write: (memoryview, stopping)."), &take_pending>(),
    py::method_def<kClass, KESTRUN_DOC("credit_written($self)", "The taken bytes are written: return the handles of senders to wake."), &credit_written>(),
    py::method_def<kClass, KESTRUN_DOC("has_pending($self)", "Whether bytes wait to be taken."), &has_pending>(),
    py::method_def<kClass, KESTRUN_DOC("stop_pump($self)", "Tell the write pump to drain and exit."), &stop_pump>(),
    py::method_def<kClass, KESTRUN_DOC("next_capacity_wake($self)", "The handle of the sender whose turn at the connection window has come, or None."), &next_capacity_wake>(),
    py::method_def<kClass, KESTRUN_DOC("reset_stream($self, sid, reason, initiator=\"user\")", "Reset a stream."), &reset_stream>(),
    py::method_def<kClass, KESTRUN_DOC("reset_on_error($self, sid, reason)", "Reset a stream after the peer violated the protocol on it."), &reset_on_error>(),
    py::method_def<kClass, KESTRUN_DOC("aclose_body($self, sid)", "The application closed the stream's request or response body."), &aclose_body>(),
    py::method_def<kClass, KESTRUN_DOC("release_capacity($self, sid, n)", "The application consumed n bytes of the stream's data; flags."), &release_capacity>(),
    py::method_def<kClass, KESTRUN_DOC("release_data_frame($self, sid, payload_len)", "A consumed budgeted chunk gives its DATA-frame budget back."), &release_data_frame>(),
    py::method_def<kClass, KESTRUN_DOC("accepted($self, sid)", "The application pulled the request of this stream."), &accepted>(),
    py::method_def<kClass, KESTRUN_DOC("send_goaway($self, reason)", "Queue GOAWAY; flags."), &send_goaway>(),
    py::method_def<kClass, KESTRUN_DOC("begin_graceful_shutdown($self)", "Phase 1 of graceful shutdown: GOAWAY and a PING; flags."), &flags_op<&http2::Connection::begin_graceful_shutdown>>(),
    py::method_def<kClass, KESTRUN_DOC("fail($self, exc=None, message=\"connection closed\")", "Record the connection failure and abort every stream; list of (handle, stop)."), &fail>(),
    py::method_def<kClass, KESTRUN_DOC("conn_error($self)", "The recorded failure as an exception object, or None."), &conn_error>(),
    py::method_def<kClass, KESTRUN_DOC("goaway_info($self)", "The peer's GOAWAY as (last_stream_id, error_code, debug_data), or None."), &goaway_info>(),
    py::method_def<kClass, KESTRUN_DOC("is_closed($self)", "A failure is recorded or a peer GOAWAY arrived: no more requests."), &conn_bool_op<&http2::Connection::is_closed>>(),
    py::method_def<kClass, KESTRUN_DOC("is_failed($self)", "A failure is recorded."), &conn_bool_op<&http2::Connection::is_failed>>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&bool_attr<&http2::Connection::is_server>>("is_server"),
    py::property_def<&bool_attr<&http2::Connection::graceful>>("graceful"),
    py::property_def<&bool_attr<&http2::Connection::shutdown_final>>("shutdown_final"),
    py::property_def<&bool_attr<&http2::Connection::goaway_replied>>("goaway_replied"),
    py::property_def<&u32_attr<&http2::Connection::last_processed_id>>("last_processed_id"),
    py::property_def<&u32_attr<&http2::Connection::max_stream_id>>("max_stream_id"),
    py::property_def<&u32_attr<&http2::Connection::num_streams>>("num_streams"),
    py::property_def<&u32_attr<&http2::Connection::num_open_streams>>("num_open_streams"),
    py::property_def<&conn_send_window>("conn_send_window"),
    py::property_def<&conn_recv_available>("conn_recv_available"),
    py::property_def<&u32_attr<&http2::Connection::peer_initial_window_size>>("peer_initial_window_size"),
    py::property_def<&u32_attr<&http2::Connection::peer_max_frame_size>>("peer_max_frame_size"),
    py::property_def<&opt_u32_attr<&http2::Connection::peer_max_concurrent_streams>>("peer_max_concurrent_streams"),
    py::property_def<&bool_attr<&http2::Connection::peer_enable_connect_protocol>>("peer_enable_connect_protocol"),
    py::property_def<&opt_u32_attr<&http2::Connection::stream_limit>>("stream_limit"),
    py::property_def<&max_pending_accept_reset_streams>("max_pending_accept_reset_streams"),
    py::property_def<&max_local_error_reset_streams>("max_local_error_reset_streams"),
    py::property_def<&u32_attr<&http2::Connection::local_error_resets>>("local_error_resets"),
    py::property_def<&budget_available>("data_frame_budget_available"),
    py::property_def<&budget_empty_frames>("data_frame_budget_empty_frames"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built with the driver-base flags and slots, so Python drivers can subclass the type.
PyType_Spec kSpec = {"kestrun._kestrun.H2Streams", sizeof(StreamsObject), 0, py::kDriverBaseFlags,
                     py::driver_base_slots<kDoc, &tp_new, &tp_dealloc, &tp_traverse, &tp_clear, &tp_repr, kMethods,
                                           kProps>};
// The type is created on the first g_type.get(), which streams_type calls.
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* streams_type() { return g_type.get(); }

// Checking holds_state_lock first means this thread never waits on, or tries, the owner's lock
// while already holding a state lock. When the try fails, only the leaf mutex is taken. If the
// slot already holds a buffer, the new one is not stored, so at most one buffer waits for
// take_pending to drain it.
void give_back_buffer(PyObject* owner, std::string&& bytes) {
  auto& s = st(owner);
  if (!py::holds_state_lock() && s.lock.try_lock()) {
    s.conn.give_back(std::move(bytes));
    s.lock.unlock();
    return;
  }
  std::lock_guard<std::mutex> slot(s.handback_mutex);  // a leaf lock, held for a move only
  if (!s.handback_full) {
    s.handback = std::move(bytes);
    s.handback_full = true;
  }
}

}  // namespace kestrun::h2
