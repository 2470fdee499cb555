// WSCodec: one WebSocket connection's protocol state (engine/ws/connection.h) behind the object's
// own lock. receive() turns octets into a list of event tuples; the send_* methods return whole
// frames as bytes, each built in one exact-size allocation.
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "py/args.h"
#include "py/once.h"
#include "py/props.h"
#include "py/types.h"
#include "ws/args.h"
#include "ws/deflate_params.h"

#include "engine/ws/connection.h"

namespace kestrun::ws_py {
namespace {

using py::Transition;
using ws::Opcode;

// The event kinds of receive(): the opcodes themselves, and -1 for "this side failed the connection".
constexpr long kEventFail = -1;

struct CodecObject {
  PyObject ob_base;
  struct State {
    State(ws::Role role, std::uint64_t max_size, std::optional<ws::DeflateParams> deflate)
        : conn(role, max_size, deflate) {}
    py::StateLock lock;
    ws::Connection conn;
    std::vector<PyObject*> events;  // reused by every receive
    py::PyRef storage;              // the result object a message is being unmasked into
  } state;
};

CodecObject::State& st(PyObject* self) { return reinterpret_cast<CodecObject*>(self)->state; }

PyObject* text_of(std::string_view utf8, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  // Checked ASCII: the str is filled by a copy, without decoding again.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127);
  if (s != nullptr && !utf8.empty()) std::memcpy(PyUnicode_DATA(s), utf8.data(), utf8.size());
  return s;
}

PyObject* bytes_of(std::string_view b) { return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())); }

// Builds the event tuples under the lock. A failed allocation stops further events (the error is
// kept and raised once the lock is let go); no reference is dropped under the lock.
class TupleSink final : public ws::EventSink {
 public:
  TupleSink(std::vector<PyObject*>& events, py::PyRef& storage) : events_(events), storage_(storage) {}
  bool failed() const { return failed_; }
  // The storage object once the codec stopped without handing it out (it failed the message); a
  // str is made valid ASCII again first, as in message().
  PyObject* leftover() {
    if (storage_ && PyUnicode_Check(storage_.get()))
      std::memset(storage_data(), 0, static_cast<std::size_t>(PyUnicode_GET_LENGTH(storage_.get())));
    return storage_.release();
  }

  // A whole message is unmasked straight into its result: a bytes object, or for text an ASCII
  // str, which is the result as it is when the text is all ASCII (the common case).
  char* message_storage(Opcode opcode, std::size_t size) override {
    if (failed_ || storage_) return nullptr;
    const auto n = static_cast<Py_ssize_t>(size);
    PyObject* obj = opcode == Opcode::kText ? PyUnicode_New(n, 127) : PyBytes_FromStringAndSize(nullptr, n);
    if (obj == nullptr) {
      failed_ = true;
      return nullptr;
    }
    storage_ = py::PyRef::steal(obj);
    return storage_data();
  }
  void message(Opcode opcode, std::string_view payload, bool ascii) override {
    PyObject* value = nullptr;
    const bool in_storage = storage_ && payload.data() == storage_data();
    if (in_storage && (opcode == Opcode::kBinary || ascii)) {
      value = storage_.release();
    } else {
      value = opcode == Opcode::kText ? text_of(payload, ascii) : bytes_of(payload);
      if (in_storage) {
        // Decoded from it: the ASCII str is dropped, made valid ASCII again first (a debug
        // interpreter may check a str's content when it is freed).
        std::memset(storage_data(), 0, payload.size());
        orphans.push_back(storage_.release());
      }
    }
    push(static_cast<long>(opcode), value);
  }
  void ping(std::string_view payload) override { push(static_cast<long>(Opcode::kPing), bytes_of(payload)); }
  void pong(std::string_view payload) override { push(static_cast<long>(Opcode::kPong), bytes_of(payload)); }
  void close(std::uint16_t code, std::string_view reason) override {
    push(static_cast<long>(Opcode::kClose), PyLong_FromLong(code), text_of(reason, false));
  }
  void fail(std::uint16_t code, std::string_view reason) override {
    push(kEventFail, PyLong_FromLong(code), text_of(reason, false));
  }

  // Objects made but not handed out (after a failed allocation), for release after unlocking.
  std::vector<PyObject*> orphans;

 private:
  // (kind, a) or (kind, a, b), stealing `a` and `b`; a null one (failed allocation) fails the sink.
  void push(long kind, PyObject* a) { push_tuple(kind, {a}, 1); }
  void push(long kind, PyObject* a, PyObject* b) { push_tuple(kind, {a, b}, 2); }
  void push_tuple(long kind, std::initializer_list<PyObject*> items, Py_ssize_t n) {
    bool ok = !failed_;
    for (PyObject* o : items) ok = ok && o != nullptr;
    PyObject* tuple = ok ? PyTuple_New(n + 1) : nullptr;
    PyObject* k = tuple != nullptr ? PyLong_FromLong(kind) : nullptr;
    if (k == nullptr) {
      failed_ = true;
      if (tuple != nullptr) orphans.push_back(tuple);
      for (PyObject* o : items)
        if (o != nullptr) orphans.push_back(o);
      return;
    }
    PyTuple_SET_ITEM(tuple, 0, k);
    Py_ssize_t i = 1;
    for (PyObject* o : items) PyTuple_SET_ITEM(tuple, i++, o);
    events_.push_back(tuple);
  }

  char* storage_data() const {
    PyObject* o = storage_.get();
    return PyBytes_Check(o) ? PyBytes_AS_STRING(o) : static_cast<char*>(PyUnicode_DATA(o));
  }

  std::vector<PyObject*>& events_;
  py::PyRef& storage_;  // kept by the codec between calls while a message fills it
  bool failed_ = false;
};

// ---- construction ----

PyObject* construct(PyTypeObject* type, bool client, std::uint64_t max_message_size, PyObject* deflate) {
  std::optional<ws::DeflateParams> params;
  if (deflate != nullptr) {
    params.emplace();
    if (!deflate_params_from(deflate, *params)) return nullptr;
  }
  return reinterpret_cast<PyObject*>(
      py::allocate<CodecObject>(type, client ? ws::Role::kClient : ws::Role::kServer, max_message_size, params));
}

// ---- receiving ----

PyObject* receive(PyObject* self, BytesLike& data) {
  auto& s = st(self);
  PyObject* list = nullptr;
  bool failed = false;
  {
    Transition tx(s.lock);
    py::guard_alloc([&]() -> PyObject* {
      TupleSink sink(s.events, s.storage);
      // Objects made but not handed out are released after unlocking; the storage of a message
      // still arriving stays with the codec, which holds a pointer into it.
      const auto drop_unused = [&] {
        if (s.conn.stopped()) tx.drop_owned(sink.leftover());
        for (PyObject* o : sink.orphans) tx.drop_owned(o);
      };
      try {
        s.conn.receive(data.data, sink);
      } catch (...) {  // std::bad_alloc from the engine's buffers, turned into MemoryError below
        drop_unused();
        for (PyObject* e : s.events) tx.drop_owned(e);
        s.events.clear();
        throw;
      }
      drop_unused();
      failed = sink.failed();
      if (!failed) list = PyList_New(static_cast<Py_ssize_t>(s.events.size()));
      if (list == nullptr) {
        failed = true;
        for (PyObject* e : s.events) tx.drop_owned(e);
      } else {
        for (std::size_t i = 0; i < s.events.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s.events[i]);
      }
      s.events.clear();
      return list;
    });
  }
  if (failed && !PyErr_Occurred()) PyErr_NoMemory();
  return failed ? nullptr : list;
}

PyObject* data_to_send(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  const std::string_view out = s.conn.pending_output();
  if (out.empty()) return PyBytes_FromStringAndSize(nullptr, 0);  // the shared empty bytes
  PyObject* b = bytes_of(out);
  if (b != nullptr) s.conn.clear_output();
  return b;
}

// ---- sending ----

PyObject* raise_send(ws::SendStatus status) {
  switch (status) {
    case ws::SendStatus::kClosed:
      PyErr_SetString(PyExc_RuntimeError, "cannot send: the Close frame was sent");
      return nullptr;
    case ws::SendStatus::kControlTooLong:
      return errors::raise_value_error("a control frame payload is at most 125 bytes");
    case ws::SendStatus::kBadCloseCode:
      return errors::raise_value_error("close code must be 1000-1003, 1007-1014 or 3000-4999 (1005: no code)");
    case ws::SendStatus::kReasonTooLong:
      return errors::raise_value_error("close reason is at most 123 bytes in UTF-8");
    case ws::SendStatus::kReasonWithoutCode:
      return errors::raise_value_error("a close reason needs a close code (not 1005)");
    case ws::SendStatus::kOk:
    case ws::SendStatus::kNothing:
      break;
  }
  return PyBytes_FromStringAndSize(nullptr, 0);
}

// One frame as bytes of its exact size, under the lock the framing call took.
template <typename Frame>
PyObject* send_frame(PyObject* self, Frame&& frame_it) {
  auto& s = st(self);
  ws::SendStatus status;
  {
    Transition tx(s.lock);
    PyObject* out = py::guard_alloc([&]() -> PyObject* {
      ws::OutgoingFrame frame;
      status = frame_it(s.conn, frame);
      if (status != ws::SendStatus::kOk) return nullptr;
      PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(frame.size()));
      if (b != nullptr) ws::Connection::write(frame, PyBytes_AS_STRING(b));
      s.conn.release_send_buffer();
      return b;
    });
    if (out != nullptr || PyErr_Occurred()) return out;
  }
  return raise_send(status);
}

PyObject* send_text(PyObject* self, py::Text text) {
  return send_frame(self, [&](ws::Connection& c, ws::OutgoingFrame& f) { return c.frame_message(Opcode::kText, text.utf8, f); });
}

PyObject* send_bytes(PyObject* self, BytesLike& data) {
  return send_frame(self, [&](ws::Connection& c, ws::OutgoingFrame& f) { return c.frame_message(Opcode::kBinary, data.data, f); });
}

PyObject* send_ping(PyObject* self, BytesLike& payload) {
  return send_frame(self, [&](ws::Connection& c, ws::OutgoingFrame& f) { return c.frame_control(Opcode::kPing, payload.data, f); });
}

PyObject* send_pong(PyObject* self, BytesLike& payload) {
  return send_frame(self, [&](ws::Connection& c, ws::OutgoingFrame& f) { return c.frame_control(Opcode::kPong, payload.data, f); });
}

PyObject* send_close(PyObject* self, std::uint16_t code, py::Text reason) {
  return send_frame(self, [&](ws::Connection& c, ws::OutgoingFrame& f) { return c.frame_close(code, reason.utf8, f); });
}

// ---- properties ----

PyObject* client(PyObject* self) { return py::to_bool(st(self).conn.client()); }  // fixed at birth
PyObject* max_message_size(PyObject* self) { return PyLong_FromUnsignedLongLong(st(self).conn.max_message_size()); }

// The three state words, interned once per process.
py::ProcessOnce<PyObject> g_state_words[3];
constexpr const char* kStateWords[3] = {"open", "closing", "closed"};

PyObject* state(PyObject* self) {
  auto& s = st(self);
  ws::CloseState cs;
  {
    Transition tx(s.lock);
    cs = s.conn.close_state();
  }
  const auto i = static_cast<std::size_t>(cs);
  PyObject* word = g_state_words[i].get([i] { return PyUnicode_InternFromString(kStateWords[i]); });
  return Py_XNewRef(word);
}

PyObject* close_code(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.conn.peer_close_code()) Py_RETURN_NONE;
  return PyLong_FromLong(*s.conn.peer_close_code());
}

PyObject* close_reason(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.conn.peer_close_code()) Py_RETURN_NONE;
  return text_of(s.conn.peer_close_reason(), false);
}

PyObject* deflate(PyObject* self) {
  auto& s = st(self);
  std::optional<ws::DeflateParams> params;
  {
    Transition tx(s.lock);
    params = s.conn.deflate();
  }
  if (!params) Py_RETURN_NONE;
  return deflate_params_dict(*params);
}

// ---- the type ----

constexpr py::FixedString kClass = "WSCodec";
constexpr const char kDoc[] =
    "WSCodec(client, *, max_message_size=16777216, deflate=None)\n--\n\n"
    "One WebSocket connection's protocol state (RFC 6455, RFC 7692), sans I/O: receive() parses\n"
    "frames into events, the send_* methods return frames to write.";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyObject* vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return py::vectorcall_from_signature<kDoc, &construct>(type, args, nargsf, kwnames);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass,
                   "receive($self, data)\n--\n\n"
                   "Parses every complete frame in data; returns the events in order: (WS_TEXT, str),\n"
                   "(WS_BINARY, bytes), (WS_PING, bytes), (WS_PONG, bytes), (WS_CLOSE, code, reason) and\n"
                   "(WS_FAIL, code, reason), the last two always last.",
                   &receive>(),
    py::method_def<kClass,
                   "data_to_send($self)\n--\n\n"
                   "Takes the frames the codec queued itself (pongs, the Close reply or the failing Close).",
                   &data_to_send>(),
    py::method_def<kClass, "send_text($self, text)\n--\n\nOne text message as a frame.", &send_text>(),
    py::method_def<kClass, "send_bytes($self, data)\n--\n\nOne binary message as a frame.", &send_bytes>(),
    py::method_def<kClass, "send_ping($self, payload=b\"\")\n--\n\nA Ping frame (payload of at most 125 bytes).",
                   &send_ping>(),
    py::method_def<kClass, "send_pong($self, payload=b\"\")\n--\n\nA Pong frame (payload of at most 125 bytes).",
                   &send_pong>(),
    py::method_def<kClass,
                   "send_close($self, code=1000, reason=\"\")\n--\n\n"
                   "The Close frame (code 1005: without a body); b\"\" when a Close frame was already sent.",
                   &send_close>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&client>("client", "True in the client role (frames sent masked)."),
    py::property_def<&state>("state", "\"open\", \"closing\" (one side sent Close) or \"closed\" (both did)."),
    py::property_def<&close_code>("close_code", "The code of the peer's Close frame (1005: none given), or None."),
    py::property_def<&close_reason>("close_reason", "The reason of the peer's Close frame, or None."),
    py::property_def<&max_message_size>("max_message_size", "The largest message accepted, in bytes."),
    py::property_def<&deflate>("deflate", "The permessage-deflate parameters in use, or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<CodecObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.WSCodec", sizeof(CodecObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec, nullptr, &vectorcall);

}  // namespace

PyTypeObject* codec_type() { return g_type.get(); }

}  // namespace kestrun::ws_py
