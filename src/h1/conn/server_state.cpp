// H1ServerState: the state of one HTTP/1 server connection. The decisions live in the engine's
// ServerConnection; this object keeps the lock, the codec and the current body decoder (whose locks
// it takes inside its own, codec first) and the Python objects the driver hands in and takes back.
#include "h1/conn/server_state.h"

#include <optional>

#include "h1/codec/body_decoder.h"
#include "h1/codec/codec.h"
#include "h1/errors/errors.h"
#include "http/header_map.h"
#include "py/args.h"
#include "py/driver_base.h"
#include "py/lock.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http/status.h"
#include "engine/http1/server_connection.h"

namespace kestrun::h1 {
namespace {

using http1::ClaimCode;
using http1::NextStep;
using http1::ServerConnection;
using py::or_none;
using py::PyRef;
using py::Transition;

// Binding half of a server connection: conn makes every decision, and these fields hold the lock
// and the Python references those decisions move.
struct ServerState {
  // conn receives keep_alive and half_close from the caller and a third argument that is always
  // true.
  ServerState(PyObject* codec_obj, PyObject* transport_obj, bool keep_alive, bool half_close)
      : codec(PyRef::borrow(codec_obj)),
        transport(PyRef::borrow(transport_obj)),
        conn(keep_alive, half_close, true) {}

  // The outer lock; Nested takes the codec's and then the decoder's lock only after it.
  py::StateLock lock;
  PyRef codec;  // never replaced
  PyRef transport;
  // Replaced by accept_head and dropped by next_step when the engine says drop_decoder.
  PyRef decoder;        // the current request's H1BodyDecoder
  py::WatcherRefs watcher;  // meaningful while conn.has_watcher()
  ServerConnection conn;

  // Moves the transport out when the engine's result says the caller takes it; otherwise returns
  // an empty reference and the transport stays.
  PyRef take_transport_if(bool taken) { return taken ? std::move(transport) : PyRef(); }
};

struct ServerStateObject {
  PyObject ob_base;
  ServerState state;
};

// Valid only for objects built from kSpec; no type check is made.
ServerState& st(PyObject* self) { return reinterpret_cast<ServerStateObject*>(self)->state; }

// The codec's and the current decoder's locks, taken inside the state lock in that order, and
// released before it (declare after the Transition).
class Nested {
 public:
  // Member order matters: codec_ is built, codec_guard_ then locks it, and the decoder lock
  // follows; the destructor unlocks the decoder before the members are destroyed, so the codec
  // unlocks last.
  explicit Nested(ServerState& s)
      : codec_(codec_core(s.codec.get())), codec_guard_(codec_.lock) {
    // With no current decoder (none accepted yet, or dropped) only the codec is locked, and
    // decoder() yields null.
    if (s.decoder) {
      decoder_.emplace(decoder_core(s.decoder.get()));
      decoder_->lock.lock();
    }
  }
  ~Nested() {
    if (decoder_) decoder_->lock.unlock();
  }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

  http1::Codec& codec() { return codec_.codec; }
  // Null when no decoder was locked; the engine calls receive this pointer as is.
  http1::BodyDecoder* decoder() { return decoder_ ? &decoder_->decoder : nullptr; }

 private:
  CodecCore codec_;
  std::lock_guard<py::StateLock> codec_guard_;
  std::optional<DecoderCore> decoder_;
};

// A tuple stealing its items (each non-null); nullptr when it cannot be built.
template <typename... T>
PyObject* tuple_of(T*... items) {
  // On failure every item is released, so callers never leak what they passed in; on success the
  // tuple steals each reference.
  PyObject* t = PyTuple_New(sizeof...(items));
  if (t == nullptr) {
    (Py_DECREF(items), ...);
    return nullptr;
  }
  Py_ssize_t i = 0;
  (PyTuple_SET_ITEM(t, i++, items), ...);
  return t;
}

// Copies the view into a new bytes object that no longer depends on the codec's buffer.
PyObject* bytes_of(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- properties ----

template <bool (ServerConnection::*Getter)() const noexcept>
PyObject* flag(PyObject* self) {
  // One connection query read under the lock; instantiated for each boolean property in kProps.
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool((s.conn.*Getter)());
}

PyObject* codec_prop(PyObject* self) { return st(self).codec.new_ref(); }  // never replaced: no lock

// The sequence number is read under the lock, and the Python int is built after it is released.
PyObject* current_seq(PyObject* self) {
  auto& s = st(self);
  std::uint64_t seq;
  {
    Transition tx(s.lock);
    seq = s.conn.current_seq();
  }
  return PyLong_FromUnsignedLongLong(seq);
}

// ---- the read side ----

PyObject* transport_ref(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.transport.new_ref());
}

PyObject* current_decoder(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.decoder.new_ref());
}

// (code, object) of begin_read and drain_done.
template <typename Step>
PyObject* next_step(PyObject* self, Step&& step) {
  // step runs with the state, codec and decoder locks held. The object depends on the code: for
  // kClose the transport if the engine gave it up, for kWatcher the watcher's done event, for
  // kTransport a new reference to the transport, which stays stored; other codes give None.
  auto& s = st(self);
  NextStep code;
  PyRef object;
  {
    Transition tx(s.lock);
    Nested n(s);
    const ServerConnection::Read r = step(s.conn, n);
    code = r.step;
    // The decoder is handed to the Transition rather than released here, while n still holds its
    // lock.
    if (r.drop_decoder) tx.drop(std::move(s.decoder));
    switch (r.step) {
      case NextStep::kClose: object = s.take_transport_if(r.take_transport); break;
      case NextStep::kWatcher: object = PyRef::steal(s.watcher.done.new_ref()); break;
      case NextStep::kTransport: object = PyRef::steal(s.transport.new_ref()); break;
      default: break;
    }
  }
  // The code goes back as a Python int; e.g. kWatcher yields (code, done event or None).
  return tuple_of(PyLong_FromLong(static_cast<long>(code)), or_none(object.release()));
}

// Asks the engine where the serve loop stands, given the codec and the current decoder.
PyObject* begin_read(PyObject* self) {
  return py::guard_alloc([&] {
    return next_step(self, [](ServerConnection& c, Nested& n) { return c.begin_read(n.codec(), n.decoder()); });
  });
}

// complete reports whether the drain read the whole unread body; the answer has the same shape as
// begin_read's.
PyObject* drain_done(PyObject* self, bool complete) {
  return py::guard_alloc([&] {
    return next_step(self, [complete](ServerConnection& c, Nested& n) {
      return c.drain_done(complete, n.codec(), n.decoder());
    });
  });
}

// Only forwards the engine's answer; no reference changes hands.
PyObject* unpark_idle_read(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.conn.unpark_idle_read());
}

// Runs the codec parse under the state and codec locks. Every Python error is raised only after
// the locks are released.
PyObject* accept_head(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::optional<http1::ParseErrorKind> error;
    PyObject* head_obj = nullptr;
    PyObject* decoder_obj = nullptr;
    std::uint64_t seq = 0;
    {
      Transition tx(s.lock);
      CodecCore c = codec_core(s.codec.get());
      std::lock_guard<py::StateLock> codec_guard(c.lock);
      // No new data and nothing buffered means no head to parse, so None is returned without
      // calling the codec.
      if (data.data.empty() && c.codec.buffered() == 0) Py_RETURN_NONE;
      http1::ParsedRequestHead head;
      // head and c.fields are views from the codec, which is why the head object is built before
      // the receipt is committed.
      http1::Codec::Receipt receipt = c.codec.receive_request(data.data, head, c.fields);
      switch (receipt.outcome().status) {
        case http1::ParseStatus::kNeedMore:
          // The partial input is kept by committing, and None tells the caller to read more.
          receipt.commit();
          Py_RETURN_NONE;
        case http1::ParseStatus::kError:
          // The error kind is saved and raised once the locks are gone.
          error = receipt.outcome().error;
          receipt.commit();  // records the automatic error status
          break;
        case http1::ParseStatus::kDone: {
          // Until the receipt is committed nothing is consumed, so a failure here changes nothing.
          head_obj = new_request_head(head, c.fields);
          if (head_obj == nullptr) return nullptr;
          // The decoder kind is derived from the parsed head alone.
          decoder_obj = new_body_decoder(ServerConnection::decoder_for(head));
          if (decoder_obj == nullptr) {
            tx.drop_owned(head_obj);
            return nullptr;
          }
          // The new decoder's lock is taken inside the codec lock, the same order Nested uses.
          DecoderCore d = decoder_core(decoder_obj);
          try {
            std::lock_guard<py::StateLock> decoder_guard(d.lock);
            // accept receives the receipt and returns the request's sequence number; if it throws,
            // both new objects are released through the Transition and the exception is rethrown.
            seq = s.conn.accept(head, receipt, d.decoder);
          } catch (...) {
            tx.drop_owned(head_obj);
            tx.drop_owned(decoder_obj);
            throw;
          }
          // The old decoder goes only now, so a failed accept leaves the previous one in place.
          tx.drop(std::move(s.decoder));
          // The state keeps its own reference; decoder_obj's reference goes to the caller in the
          // tuple.
          s.decoder = PyRef::borrow(decoder_obj);
          break;
        }
      }
    }
    if (error) return raise_parse_error(*error);
    // If the int cannot be built, the head and decoder are released while the accepted request and
    // stored decoder stand.
    PyObject* seq_obj = PyLong_FromUnsignedLongLong(seq);
    if (seq_obj == nullptr) {
      Py_DECREF(head_obj);
      Py_DECREF(decoder_obj);
      return nullptr;
    }
    // The result reads (head, seq, decoder); the state holds a second reference to that decoder.
    return tuple_of(head_obj, seq_obj, decoder_obj);
  });
}

// The caller closes whatever transport comes back; None means the engine kept it.
PyObject* fail_read(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return s.take_transport_if(s.conn.fail_read()); });
}

// Only the engine's state changes; no reference is taken.
PyObject* stop_serving(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.stop_serving();
  Py_RETURN_NONE;
}

// Unlike the client side, done is read only while the engine reports a watcher slot, and
// already_closed says the close had already happened.
PyObject* mark_closed(PyObject* self) {
  auto& s = st(self);
  PyRef taken;
  PyObject* done = nullptr;
  bool already;
  {
    Transition tx(s.lock);
    const ServerConnection::MarkClosed m = s.conn.mark_closed();
    taken = s.take_transport_if(m.take_transport);
    already = m.already_closed;
    if (s.conn.has_watcher()) done = s.watcher.done.new_ref();
  }
  // The result reads (transport or None, done or None, already_closed).
  return tuple_of(or_none(taken.release()), or_none(done), py::to_bool(already));
}

PyObject* mark_unusable(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.mark_unusable();
  Py_RETURN_NONE;
}

// Same take path as fail_read; the caller closes whatever transport comes back.
PyObject* request_shutdown(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock, [&] { return s.take_transport_if(s.conn.request_shutdown()); });
}

// seq is passed to the engine unchanged, as in every method that takes it; the binding checks
// nothing itself.
PyObject* try_send_continue(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.conn.try_send_continue(seq));
}

PyObject* begin_body_read(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.conn.begin_body_read(seq));
}

PyObject* end_body_read(PyObject* self, std::uint64_t seq, bool complete) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.end_body_read(seq, complete);
  Py_RETURN_NONE;
}

// Three outcomes: None when the engine returns an empty optional, else True or False.
PyObject* peer_closed_now(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  Transition tx(s.lock);
  const std::optional<bool> closed = s.conn.peer_closed_now(seq);
  return closed ? py::to_bool(*closed) : Py_NewRef(Py_None);
}

PyObject* peer_closed_flag(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.conn.peer_closed_flag(seq));
}

// ---- the watcher slot ----

// A new slot holding `done`, after an arm decision created it.
void store_armed(ServerState& s, PyObject* done) {
  // The refs of a freed slot were dropped when it was freed.
  s.watcher.done = PyRef::borrow(done);
}

// done is stored only when the engine created the slot; a refused arm leaves the slot references
// untouched.
PyObject* arm_watcher(PyObject* self, std::uint64_t seq, PyObject* done, bool want, bool head_negotiated) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    Nested n(s);
    const bool armed = s.conn.arm_watcher(seq, want, head_negotiated, n.codec(), n.decoder());
    if (armed) store_armed(s, done);
    return py::to_bool(armed);
  });
}

// A refused handle comes back with a new reference; None means it is stored for
// take_watcher_handle.
PyObject* store_watcher_handle(PyObject* self, PyObject* handle) {
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.conn.store_watcher_handle()) return Py_NewRef(handle);
  s.watcher.handle = PyRef::borrow(handle);
  Py_RETURN_NONE;
}

// The engine learns only whether data arrived: None, empty bytes or an error all count as none.
// When the read is kept, error is stored as given, null included.
PyObject* watcher_completed(PyObject* self, std::optional<py::Bytes> data, PyObject* error) {
  auto& s = st(self);
  Transition tx(s.lock);
  const ServerConnection::WatcherRead r = s.conn.watcher_completed(data && !data->data.empty());
  if (r.kept) {
    tx.drop(std::move(s.watcher.data));
    tx.drop(std::move(s.watcher.error));
    if (data) s.watcher.data = PyRef::borrow(data->object);
    s.watcher.error = PyRef::borrow(error);
  }
  return py::to_bool(r.peer_closed);
}

PyObject* watcher_aborted(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.conn.watcher_aborted();
  Py_RETURN_NONE;
}

// Checks has_watcher first, since the watcher refs mean something only while a slot exists.
PyObject* watcher_done(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return or_none(s.conn.has_watcher() ? s.watcher.done.new_ref() : nullptr);
}

// The handle moves out only when the engine allows the take; otherwise it stays stored and an
// empty reference is handed back.
PyObject* take_watcher_handle(PyObject* self) {
  auto& s = st(self);
  return py::take_stored(s.lock,
                         [&] { return s.conn.take_watcher_handle() ? std::move(s.watcher.handle) : PyRef(); });
}

// Data and error move out only when the engine reports a slot; if it also frees the slot, the rest
// of the watcher refs are dropped through the Transition.
PyObject* take_watcher_result(PyObject* self) {
  auto& s = st(self);
  PyRef data, error;
  {
    Transition tx(s.lock);
    const ServerConnection::WatcherResult r = s.conn.take_watcher_result();
    if (r.has_slot) {
      data = std::move(s.watcher.data);
      error = std::move(s.watcher.error);
    }
    if (r.freed) s.watcher.drop(tx);
  }
  return tuple_of(or_none(data.release()), or_none(error.release()));
}

// ---- the response side ----

// A HeaderMap, or None for no fields.
struct HeadersOrNone : http_py::HeaderFields {};

}  // namespace
}  // namespace kestrun::h1

namespace kestrun::py {
// A missing argument or None leaves the fields empty, so respond_head sees no header fields;
// anything else goes through snapshot_fields, which decides the conversion error.
template <>
struct Converter<h1::HeadersOrNone> {
  static bool convert(PyObject* given, h1::HeadersOrNone& out) {
    if (given == nullptr || given == Py_None) return true;
    return http_py::snapshot_fields(given, out);
  }
};
}  // namespace kestrun::py

namespace kestrun::h1 {
namespace {

// Under the locks the engine claims the response for seq and encodes it; if the watcher was also
// armed, done is stored. Head bytes are copied only for a kOk claim with no user error.
PyObject* respond_head(PyObject* self, std::uint64_t seq, std::uint16_t status, HeadersOrNone& headers,
                       PyObject* done, std::optional<std::uint64_t> content_length, bool chunked, bool want) {
  // Checked before the lock: a status no encoder accepts makes no claim.
  const std::optional<http::StatusCode> code = http::StatusCode::from_u16(status);
  if (!code) {
    PyErr_Format(PyExc_ValueError, "invalid status: %s", std::string(http::kInvalidStatusReason).c_str());
    return nullptr;
  }
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::span<const http::Field> fields = headers.fields;
    ServerConnection::Respond r;
    PyObject* head = nullptr;
    {
      Transition tx(s.lock);
      Nested n(s);
      r = s.conn.respond_head(seq, *code, fields, content_length, chunked, want, n.codec(), n.decoder());
      if (r.armed) store_armed(s, done);
      if (!r.error && r.code == ClaimCode::kOk) {
        head = bytes_of(n.codec().head_bytes());
        if (head == nullptr) return nullptr;  // the claim and the encoding stand, as on a failed write
      }
    }
    // A user error is raised after the locks are released and takes precedence over the claim
    // code.
    if (r.error) return raise_user_error(*r.error);
    // A refused claim yields (code, None, armed); kOk yields the encoded head bytes in the middle.
    return tuple_of(PyLong_FromLong(static_cast<long>(r.code)), or_none(head), py::to_bool(r.armed));
  });
}

// The transport is taken under the locks; the leftover bytes are copied afterwards, and only for a
// protocol switch.
PyObject* finish_response(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    ServerConnection::Finish f;
    PyRef taken;
    {
      Transition tx(s.lock);
      Nested n(s);
      f = s.conn.finish_response(seq, n.codec(), n.decoder());
      taken = s.take_transport_if(f.take_transport);
    }
    PyObject* leftover = f.switched ? bytes_of(f.leftover) : Py_NewRef(Py_None);
    // The result reads (switched, close, transport or None, leftover or None).
    return tuple_of(py::to_bool(f.switched), py::to_bool(f.close), or_none(taken.release()), leftover);
  });
}

// Locks only the state; the returned transport, or None, is the caller's to close.
PyObject* fail_response(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  PyRef taken;
  {
    Transition tx(s.lock);
    taken = s.take_transport_if(s.conn.fail_response(seq));
  }
  return or_none(taken.release());
}

// Offers the watcher's stored read to the engine as a view, so bytes it read ahead can go out with
// the raw connection.
PyObject* detach(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    ServerConnection::Detach d;
    PyRef taken;
    {
      Transition tx(s.lock);
      Nested n(s);
      std::string_view watcher_data;
      // Only an existing slot with stored data contributes; otherwise the view stays empty.
      if (s.conn.has_watcher() && s.watcher.data) {
        PyObject* b = s.watcher.data.get();  // bytes: immutable, read in place
        watcher_data = std::string_view(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
      }
      d = s.conn.detach(seq, watcher_data, n.codec(), n.decoder());
      // When the engine used that data, the stored bytes leave the slot.
      if (d.take_watcher_data) tx.drop(std::move(s.watcher.data));
      taken = s.take_transport_if(d.take_transport);
    }
    // leftover is built only for kOk; every other code returns None in its place.
    PyObject* leftover = d.code == ClaimCode::kOk ? bytes_of(d.leftover) : Py_NewRef(Py_None);
    return tuple_of(PyLong_FromLong(static_cast<long>(d.code)), or_none(taken.release()), leftover);
  });
}

// Only forwards the engine's answer for seq.
PyObject* close_window(PyObject* self, std::uint64_t seq) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.conn.close_window(seq));
}

// ---- object protocol ----

PyObject* construct(PyTypeObject* type, CodecArg codec, PyObject* transport, bool keep_alive, bool half_close) {
  // CodecArg has already checked the codec's type; allocate passes all four values on to
  // ServerState's constructor.
  return reinterpret_cast<PyObject*>(
      py::allocate<ServerStateObject>(type, codec.object, transport, keep_alive, half_close));
}

constexpr const char kDoc[] =
    "H1ServerState(codec, transport, *, keep_alive=True, half_close=False)\n--\n\n"
    "Connection state of one HTTP/1 server connection: the current request and its body decoder,\n"
    "the response claim and reuse decision, the watcher and the transport, each decision taken in\n"
    "one step under the object's lock.";
constexpr py::FixedString kClass = "H1ServerState";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

// The fields are read under the lock, and the string is formatted after it is released.
PyObject* tp_repr(PyObject* self) {
  auto& s = st(self);
  std::uint64_t seq;
  bool closed, reusable, responded, response_done, watcher;
  {
    Transition tx(s.lock);
    seq = s.conn.current_seq();
    closed = s.conn.closed(), reusable = s.conn.reusable(), responded = s.conn.responded();
    response_done = s.conn.response_done(), watcher = s.conn.has_watcher();
  }
  auto tf = [](bool b) { return b ? "true" : "false"; };
  return PyUnicode_FromFormat("H1ServerState(seq=%llu, closed=%s, reusable=%s, responded=%s, response_done=%s, "
                              "watcher=%s)",
                              static_cast<unsigned long long>(seq), tf(closed), tf(reusable), tf(responded),
                              tf(response_done), tf(watcher));
}

// The codec is visited as well, although tp_clear keeps it.
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  auto& s = st(self);
  return py::visit_stored(self, visit, arg,
                          {&s.codec, &s.transport, &s.decoder, &s.watcher.done, &s.watcher.handle, &s.watcher.data,
                           &s.watcher.error});
}

// Releases the transport, the decoder and the watcher slot; the codec stays.
int tp_clear(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock, py::Nesting::kUnreachable);  // the collector may run under any lock
  py::drop_stored(tx, {&s.transport, &s.decoder});
  s.watcher.drop(tx);
  // The engine is told its Python objects are gone only after they are dropped.
  s.conn.forget_objects();
  return 0;
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("transport_ref($self)", "The transport, or None once taken."),
                   &transport_ref>(),
    py::method_def<kClass, KESTRUN_DOC("current_decoder($self)", "The current request's H1BodyDecoder, or None."),
                   &current_decoder>(),
    py::method_def<kClass, KESTRUN_DOC("begin_read($self)", "Where the serve loop stands: (code, object)."),
                   &begin_read>(),
    py::method_def<kClass, KESTRUN_DOC("drain_done($self, complete)",
                                       "The drain of an unread body returned: (code, object)."),
                   &drain_done>(),
    py::method_def<kClass, KESTRUN_DOC("unpark_idle_read($self)",
                                       "The idle read returned; True when a shutdown closed meanwhile."),
                   &unpark_idle_read>(),
    py::method_def<kClass, KESTRUN_DOC("accept_head($self, data)",
                                       "Parse the next request head: (head, seq, decoder), or None."),
                   &accept_head>(),
    py::method_def<kClass, KESTRUN_DOC("fail_read($self)", "Reading a request failed: close, take the transport."),
                   &fail_read>(),
    py::method_def<kClass, KESTRUN_DOC("stop_serving($self)", "A clean end between requests: close."),
                   &stop_serving>(),
    py::method_def<kClass, KESTRUN_DOC("mark_closed($self)",
                                       "Close; return (transport, watcher done event, already_closed)."),
                   &mark_closed>(),
    py::method_def<kClass, KESTRUN_DOC("mark_unusable($self)", "The connection is not reused."), &mark_unusable>(),
    py::method_def<kClass, KESTRUN_DOC("request_shutdown($self)",
                                       "Graceful shutdown; the transport when an idle read is parked."),
                   &request_shutdown>(),
    py::method_def<kClass, KESTRUN_DOC("try_send_continue($self, seq)", "Claim sending 100 Continue."),
                   &try_send_continue>(),
    py::method_def<kClass, KESTRUN_DOC("begin_body_read($self, seq)", "Claim the transport read for the body."),
                   &begin_body_read>(),
    py::method_def<kClass, KESTRUN_DOC("end_body_read($self, seq, complete)", "The body read returned."),
                   &end_body_read>(),
    py::method_def<kClass, KESTRUN_DOC("peer_closed_now($self, seq)",
                                       "Whether the client has gone; None while the window is open."),
                   &peer_closed_now>(),
    py::method_def<kClass, KESTRUN_DOC("peer_closed_flag($self, seq)", "Whether the watcher saw the client go."),
                   &peer_closed_flag>(),
    py::method_def<kClass, KESTRUN_DOC("arm_watcher($self, seq, done, *, want=True, head_negotiated=False)",
                                       "Ask for the mid-message watcher; True when its slot was created."),
                   &arm_watcher>(),
    py::method_def<kClass, KESTRUN_DOC("store_watcher_handle($self, handle)",
                                       "Store the watcher's task handle; returns handle when refused."),
                   &store_watcher_handle>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_completed($self, data=None, error=None)",
                                       "The watcher's read completed; True when the client left."),
                   &watcher_completed>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_aborted($self)", "The watcher found no transport."),
                   &watcher_aborted>(),
    py::method_def<kClass, KESTRUN_DOC("watcher_done($self)", "The watcher slot's done event, or None."),
                   &watcher_done>(),
    py::method_def<kClass, KESTRUN_DOC("take_watcher_handle($self)", "Take the watcher's task handle."),
                   &take_watcher_handle>(),
    py::method_def<kClass, KESTRUN_DOC("take_watcher_result($self)", "Take the watcher's read: (data, error)."),
                   &take_watcher_result>(),
    py::method_def<kClass,
                   KESTRUN_DOC("respond_head($self, seq, status, headers, done, *, content_length=None, "
                               "chunked=False, want=False)",
                               "Claim and encode the response head: (code, head, armed)."),
                   &respond_head>(),
    py::method_def<kClass, KESTRUN_DOC("finish_response($self, seq)",
                                       "The response is written: (switch, close, transport, leftover)."),
                   &finish_response>(),
    py::method_def<kClass, KESTRUN_DOC("fail_response($self, seq)", "The response failed: the transport to close."),
                   &fail_response>(),
    py::method_def<kClass, KESTRUN_DOC("detach($self, seq)",
                                       "Hand the raw connection over: (code, transport, leftover)."),
                   &detach>(),
    py::method_def<kClass, KESTRUN_DOC("close_window($self, seq)", "End the mid-message window."),
                   &close_window>(),
    {nullptr, nullptr, 0, nullptr},
};

// The codec property reads without the lock; every other property reads through the lock.
PyGetSetDef kProps[] = {
    py::property_def<&codec_prop>("codec", "The connection's H1Codec."),
    py::property_def<&flag<&ServerConnection::closed>>("closed"),
    py::property_def<&flag<&ServerConnection::reusable>>("reusable"),
    py::property_def<&flag<&ServerConnection::upgraded>>("upgraded"),
    py::property_def<&flag<&ServerConnection::half_close>>("half_close"),
    py::property_def<&flag<&ServerConnection::keep_alive_enabled>>("keep_alive_enabled"),
    py::property_def<&flag<&ServerConnection::shutdown_requested>>("shutdown_requested"),
    py::property_def<&current_seq>("current_seq"),
    py::property_def<&flag<&ServerConnection::has_watcher>>("has_watcher"),
    py::property_def<&flag<&ServerConnection::watcher_parked>>("watcher_parked"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Deallocation runs tp_clear before freeing, so the same release path serves both the collector
// and normal destruction.
PyType_Spec kSpec = {"kestrun._kestrun.H1ServerState", sizeof(ServerStateObject), 0, py::kDriverBaseFlags,
                     py::driver_base_slots<kDoc, &tp_new, &py::clear_and_deallocate<ServerStateObject, &tp_clear>,
                                           &tp_traverse, &tp_clear, &tp_repr, kMethods, kProps>};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* server_state_type() { return g_type.get(); }

}  // namespace kestrun::h1
