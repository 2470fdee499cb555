// H2Codec: the framing state of one HTTP/2 connection (frame decoding, CONTINUATION assembly,
// HPACK in both directions) behind the object's own lock, for tests and low-level use.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "h2/codec/events.h"
#include "h2/errors/faults.h"
#include "http/header_map.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http2/codec.h"
#include "engine/http2/frame.h"
#include "engine/http2/header_block.h"
#include "engine/http2/stream_state.h"

namespace kestrun::h2 {
namespace {

using errors::raise_value_error;
using py::Transition;

// The Python object for one codec: ob_base comes first, so st() can cast a PyObject* straight to
// CodecObject*. The State lives inline and is built by py::allocate with the role chosen in
// construct().
struct CodecObject {
  PyObject ob_base;
  struct State {
    // The role goes straight into http2::Codec and is never changed afterwards; role_client only
    // reads it back.
    explicit State(http2::Role role) : codec(role) {}
    // Every method that touches codec, events or out takes this lock through a Transition for the
    // length of that use.
    py::StateLock lock;
    http2::Codec codec;
    std::vector<http2::Event> events;  // reused by every receive
    std::string out;                   // reused by the header serializers
  } state;
};

// Valid only for objects of this type; every caller is a method registered on H2Codec, so self
// always has this layout.
CodecObject::State& st(PyObject* self) { return reinterpret_cast<CodecObject*>(self)->state; }

// Maps the three-way preface match to Python values: Partial becomes None (more bytes are needed),
// Matched becomes True and Mismatch becomes False. Any other enum value also ends at the final
// return and gives False.
PyObject* preface_result(http2::PrefaceMatch m) {
  switch (m) {
    case http2::PrefaceMatch::Partial: Py_RETURN_NONE;
    case http2::PrefaceMatch::Matched: Py_RETURN_TRUE;
    case http2::PrefaceMatch::Mismatch: break;
  }
  Py_RETURN_FALSE;
}

// Copies the view into a new bytes object, so later reuse of the source buffer (such as
// State::out) cannot change the returned value; returns nullptr with the Python error set if
// allocation fails.
PyObject* bytes_of(std::string_view b) { return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())); }


// SETTINGS_MAX_FRAME_SIZE bounds (RFC 9113 section 6.5.2); false with ValueError outside.
bool check_frame_size(std::uint32_t val) {
  // Inclusive range taken from the docstrings, 16384 to 16777215: 16384 passes, while 16383 fails
  // with a message ending "got 16383".
  if (val >= http2::kDefaultMaxFrameSize && val <= http2::kMaxMaxFrameSize) [[likely]]
    return true;
  // The message is built with std::string concatenation inside py::guard_alloc because that
  // concatenation allocates; the function still returns false afterwards so callers can just
  // return nullptr.
  py::guard_alloc([&] {
    return raise_value_error("max_frame_size must be in [" + std::to_string(http2::kDefaultMaxFrameSize) + ", " +
                             std::to_string(http2::kMaxMaxFrameSize) + "], got " + std::to_string(val));
  });
  return false;
}

// ---- construction and decoding ----

PyObject* construct(PyTypeObject* type, py::Text role) {
  // r is set on both accepted branches; the rejecting branch returns before r is read.
  http2::Role r;
  // The comparison is exact and case-sensitive, so "Client" or "server " is rejected with
  // ValueError.
  if (role.utf8 == "client") {
    r = http2::Role::Client;
  } else if (role.utf8 == "server") {
    r = http2::Role::Server;
  } else {
    // %U formats the original str object, so the message shows the role exactly as the caller
    // passed it.
    PyErr_Format(PyExc_ValueError, "role must be 'client' or 'server', got %U", role.object);
    return nullptr;
  }
  // The chosen role is forwarded to py::allocate together with the type; a failed allocation
  // returns nullptr.
  return reinterpret_cast<PyObject*>(py::allocate<CodecObject>(type, r));
}

PyObject* role_client(PyObject* self) { return py::to_bool(st(self).codec.is_client()); }  // fixed at birth

// Decoding and building the list happen under the lock, but a protocol failure is only recorded in
// `error` and raised after the lock scope closes.
PyObject* receive(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  std::optional<http2::ConnectionError> error;
  {
    // tx is also handed to build_event_list, so the event objects are built within the same locked
    // transition.
    Transition tx(s.lock);
    PyObject* list = py::guard_alloc([&]() -> PyObject* {
      // Decoded frames are appended to s.events; on failure r.error says why, and no Python
      // exception is set yet.
      http2::ReceiveResult r = s.codec.receive(data.data, s.events);
      if (!r.ok()) [[unlikely]] {
        error = r.error;
        return nullptr;
      }
      PyObject* built = build_event_list(s.events, tx);
      // Clearing keeps the vector's capacity, so the next receive starts empty without allocating
      // again.
      s.events.clear();
      return built;
    });
    // Three outcomes: a list is returned as it is; a nullptr with no recorded error means a Python
    // error is already set (from list building or guard_alloc) and is passed on; a recorded error
    // falls through to be raised below.
    if (list != nullptr || !error) return list;
  }
  // Runs after tx is destroyed, so the exception is raised with the lock released.
  return raise_connection_error(*error);
}

// Reports how many received bytes the codec holds that do not yet form a complete frame; the lock
// keeps the count consistent with a concurrent receive.
PyObject* buffered(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return PyLong_FromSize_t(s.codec.buffered());
}

// Unlike receive, the lock is taken inside guard_alloc, because a preface match never needs to
// raise a separate error after unlocking.
PyObject* feed_preface(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    return preface_result(s.codec.feed_preface(data.data));
  });
}

// ---- static members ----

PyObject* match_preface(PyObject*, py::Bytes data) { return preface_result(http2::match_preface(data.data)); }

// Static: it only inspects the given map and never touches a codec's state.
PyObject* check_send_headers(PyObject*, http_py::HeaderMapArg& headers) {
  if (!http2::check_send_headers(headers.map)) return raise_user_error(http2::UserErrorKind::MalformedHeaders);
  Py_RETURN_NONE;
}

// Exact byte comparison: "HEAD" gives True, while "head" gives False.
PyObject* method_is_head(PyObject*, py::Text method) { return py::to_bool(http2::method_is_head(method.utf8)); }

// Static: it reads no codec state.
PyObject* is_client_initiated(PyObject*, std::uint32_t stream_id) {
  // A rejected id returns nullptr here, so check_stream_id must have set the exception.
  if (!check_stream_id(stream_id)) return nullptr;
  // Odd ids are client-opened: 1 and 3 give True, while 2 and 0 give False.
  return py::to_bool(stream_id % 2 == 1);
}

// ---- limits ----

PyObject* set_send_header_table_size(PyObject* self, std::uint32_t val) {
  // Each setter below holds the lock only for the single encoder or decoder call it makes.
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.encoder.set_send_header_table_size(val);
  Py_RETURN_NONE;
}

PyObject* set_recv_header_table_size(PyObject* self, std::uint32_t val) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.decoder.set_recv_header_table_size(val);
  Py_RETURN_NONE;
}

// The range check runs before the lock is taken, so a bad value raises ValueError without the lock
// being held.
PyObject* set_max_recv_frame_size(PyObject* self, std::uint32_t val) {
  if (!check_frame_size(val)) return nullptr;
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.decoder.set_max_recv_frame_size(val);
  Py_RETURN_NONE;
}

PyObject* set_max_header_list_size(PyObject* self, std::uint32_t val) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.decoder.set_max_header_list_size(val);
  Py_RETURN_NONE;
}

// Same range as the receive side, but this value bounds the frames we write; serialize_data reads
// it back for its size check.
PyObject* set_send_max_frame_size(PyObject* self, std::uint32_t val) {
  if (!check_frame_size(val)) return nullptr;
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.encoder.set_max_send_frame_size(val);
  Py_RETURN_NONE;
}

// ---- serializers without state ----

PyObject* serialize_settings(PyObject*, std::optional<std::uint32_t> header_table_size,
                             std::optional<bool> enable_push, std::optional<std::uint32_t> max_concurrent_streams,
                             std::optional<std::uint32_t> initial_window_size,
                             std::optional<std::uint32_t> max_frame_size,
                             std::optional<std::uint32_t> max_header_list_size) {
  // Validation order: max_frame_size is checked first, then initial_window_size; parameters left
  // as None are not checked.
  if (max_frame_size && !check_frame_size(*max_frame_size)) return nullptr;
  // The upper bound is http2::kMaxWindowSize; a value above it raises ValueError naming both
  // numbers.
  if (initial_window_size && *initial_window_size > http2::kMaxWindowSize) {
    return py::guard_alloc([&] {
      return raise_value_error("initial_window_size must be <= " + std::to_string(http2::kMaxWindowSize) +
                               ", got " + std::to_string(*initial_window_size));
    });
  }
  // Only the six parameters this method accepts are filled; the seventh field stays unset because
  // no argument sets it.
  const http2::Settings settings{header_table_size,   enable_push,    max_concurrent_streams,
                                 initial_window_size, max_frame_size, max_header_list_size,
                                 std::nullopt};
  return py::guard_alloc([&]() -> PyObject* {
    std::string out;
    // The exact frame size is reserved up front, so encode_settings never has to grow the string.
    out.reserve(http2::settings_frame_size(settings));
    http2::encode_settings(out, settings, false);
    return bytes_of(out);
  });
}

// Needs no arguments or codec state; the ACK frame has a fixed form.
PyObject* serialize_settings_ack(PyObject*) {
  return py::guard_alloc([&]() -> PyObject* {
    std::string out;
    http2::encode_settings_ack(out);
    return bytes_of(out);
  });
}

// A control frame written by `encode(out)`.
template <typename Encode>
PyObject* control_frame(Encode&& encode) {
  // Turns any EncodeError other than None into ValueError; the encode callable writes into a fresh
  // local string, so failed attempts leave nothing behind.
  return py::guard_alloc([&]() -> PyObject* {
    std::string out;
    // Stream ids and lengths were checked on the way in, so the encoders accept every value here.
    if (encode(out) != http2::EncodeError::None) [[unlikely]]
      return raise_value_error("frame cannot be encoded");
    return bytes_of(out);
  });
}

// Only the stream id is checked here; stream 0 is accepted and credits the whole connection.
PyObject* serialize_window_update(PyObject*, std::uint32_t stream_id, std::uint32_t increment) {
  if (!check_stream_id(stream_id)) return nullptr;
  return control_frame([&](std::string& out) { return http2::encode_window_update(out, stream_id, increment); });
}

PyObject* serialize_rst_stream(PyObject*, std::uint32_t stream_id, std::uint32_t error_code) {
  if (!check_stream_id(stream_id)) return nullptr;
  return control_frame([&](std::string& out) { return http2::encode_rst_stream(out, stream_id, error_code); });
}

// The payload must be exactly 8 bytes: 7 or 9 bytes raise ValueError before anything is encoded.
PyObject* ping_frame(py::Bytes payload, bool ack) {
  if (payload.data.size() != 8) {
    PyErr_SetString(PyExc_ValueError, "ping payload must be exactly 8 bytes");
    return nullptr;
  }
  // Copied into a fixed array because encode_ping takes std::array<char, 8>; the size check above
  // makes the copy exact.
  std::array<char, 8> data;
  std::copy(payload.data.begin(), payload.data.end(), data.begin());
  // encode_ping returns nothing, so this lambda always reports EncodeError::None.
  return control_frame([&](std::string& out) {
    http2::encode_ping(out, data, ack);
    return http2::EncodeError::None;
  });
}

// Both entry points share ping_frame and differ only in the ACK flag.
PyObject* serialize_ping(PyObject*, py::Bytes payload) { return ping_frame(payload, false); }
PyObject* serialize_ping_ack(PyObject*, py::Bytes payload) { return ping_frame(payload, true); }

PyObject* serialize_go_away(PyObject*, std::uint32_t last_stream_id, std::uint32_t error_code,
                            std::optional<py::Bytes> debug_data) {
  // last_stream_id goes through the same stream id check as every other serializer.
  if (!check_stream_id(last_stream_id)) return nullptr;
  // When debug_data is absent, the frame carries an empty debug section.
  const std::string_view debug = debug_data ? debug_data->data : std::string_view{};
  // Debug data longer than http2::kMaxGoAwayDebugLen raises ValueError reporting both sizes before
  // any encoding.
  if (debug.size() > http2::kMaxGoAwayDebugLen) [[unlikely]] {
    return py::guard_alloc([&] {
      return raise_value_error("debug_data of " + std::to_string(debug.size()) + " bytes exceeds " +
                               std::to_string(http2::kMaxGoAwayDebugLen) + ", the most a GOAWAY frame holds");
    });
  }
  return control_frame([&](std::string& out) {
    // The reserve is the frame head plus the GOAWAY's 4-byte last stream id and 4-byte error code,
    // plus the debug bytes.
    out.reserve(http2::kFrameHeadLen + 8 + debug.size());
    return http2::encode_go_away(out, last_stream_id, error_code, debug);
  });
}

// ---- serializers that use the codec ----

// HPACK-encodes `block` with the codec's encoder (which changes its table) and frames it.
PyObject* header_frames(PyObject* self, const http2::BuildResult& built) {
  // A failed build raises ValueError before the encoder is touched, so the HPACK table is not
  // changed.
  if (!built.ok()) return py::guard_alloc([&] { return raise_value_error(built.error->message()); });
  auto& s = st(self);
  // The lock covers the whole encode, because encoding changes the HPACK table and two interleaved
  // blocks would break it for the peer.
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    // s.out is reused across calls; clearing it drops the previous block while keeping its
    // capacity, and bytes_of copies the result out.
    s.out.clear();
    // The stream id was checked on the way in, so the encoder accepts the block.
    (void)s.codec.encoder.encode_header_block(s.out, built.block);
    return bytes_of(s.out);
  });
}

// Absent headers become an empty map, and present ones are moved out of the argument rather than
// copied.
PyObject* serialize_request_headers(PyObject* self, std::uint32_t stream_id, py::Text method, py::Text target,
                                    std::optional<http_py::HeaderMapArg>& headers, bool end_stream,
                                    std::optional<py::Text> scheme, std::optional<py::Text> authority) {
  if (!check_stream_id(stream_id)) return nullptr;
  // scheme and authority are forwarded as views over the Python strings, which stay alive for the
  // whole call.
  return py::guard_alloc([&]() -> PyObject* {
    const http2::BuildResult built = http2::request_block(
        stream_id, method.utf8, target.utf8, headers ? std::move(headers->map) : http::HeaderMap{}, end_stream,
        scheme ? std::optional<std::string_view>(scheme->utf8) : std::nullopt,
        authority ? std::optional<std::string_view>(authority->utf8) : std::nullopt);
    return header_frames(self, built);
  });
}

// auto_date is passed through to response_block, which adds a missing date field.
PyObject* serialize_response_headers(PyObject* self, std::uint32_t stream_id, std::uint16_t status,
                                     std::optional<http_py::HeaderMapArg>& headers, bool end_stream,
                                     bool auto_date) {
  if (!check_stream_id(stream_id)) return nullptr;
  return py::guard_alloc([&]() -> PyObject* {
    const http2::BuildResult built = http2::response_block(
        stream_id, status, headers ? std::move(headers->map) : http::HeaderMap{}, end_stream, auto_date);
    return header_frames(self, built);
  });
}

// trailers_block returns only a block, so it is placed in a default BuildResult in order to reuse
// header_frames.
PyObject* serialize_trailers(PyObject* self, std::uint32_t stream_id, http_py::HeaderMapArg& trailers) {
  if (!check_stream_id(stream_id)) return nullptr;
  return py::guard_alloc([&]() -> PyObject* {
    http2::BuildResult built;
    built.block = http2::trailers_block(stream_id, std::move(trailers.map));
    return header_frames(self, built);
  });
}

// The lock is held only to read the send frame size and is released before the allocation and
// copy.
PyObject* serialize_data(PyObject* self, std::uint32_t stream_id, py::Bytes data, bool end_stream) {
  if (!check_stream_id(stream_id)) return nullptr;
  auto& s = st(self);
  std::uint32_t limit;
  {
    Transition tx(s.lock);
    limit = s.codec.encoder.max_send_frame_size();
  }
  const std::size_t n = data.data.size();
  // The size check is inclusive: with a limit of 16384, a 16384-byte payload is framed while 16385
  // bytes raise payload_too_big.
  if (n > limit) return raise_payload_too_big(n, limit);
  // The frame is built in one exact-size bytes object: head, then the payload's one copy.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(http2::kFrameHeadLen + n));
  // CPython has already set MemoryError in this case.
  if (out == nullptr) return nullptr;
  char* p = PyBytes_AS_STRING(out);
  // n fits the head's length field because n is at most limit, which is itself a uint32.
  const http2::FrameHead head{static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(http2::FrameType::Data),
                              end_stream ? http2::flags::kEndStream : std::uint8_t{0}, stream_id};
  http2::write_frame_head(p, head);
  // An empty payload yields a frame that is only the head, and no copy is made.
  if (n != 0) std::memcpy(p + http2::kFrameHeadLen, data.data.data(), n);
  return out;
}

// ---- the class ----

constexpr py::FixedString kClass = "H2Codec";
// The text before the "--" line is the signature CPython reads as __text_signature__; the same
// string is used as tp_doc and as the template argument of both constructors.
constexpr const char kDoc[] =
    "H2Codec(role=\"client\")\n--\n\n"
    "The framing state of one HTTP/2 connection: frame decoding with CONTINUATION assembly and HPACK\n"
    "for received bytes, frame and header-block encoding for sent ones. It applies no settings and\n"
    "keeps no streams; a server caller matches the client preface with feed_preface().";

// The tp_new slot and the vectorcall path both parse arguments against kDoc and end in
// construct(), so both ways of making a codec behave alike.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyObject* vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return py::vectorcall_from_signature<kDoc, &construct>(type, args, nargsf, kwnames);
}

// Entries marked METH_STATIC are the functions whose first parameter is an ignored PyObject*;
// every other entry receives the codec as self.
PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("receive($self, data)",
                                  "Feed inbound bytes; return the list of complete frames now decodable."),
                   &receive>(),
    py::method_def<kClass, KESTRUN_DOC("buffered($self)", "Number of bytes currently buffered awaiting a complete frame."),
                   &buffered>(),
    py::method_def<kClass,
                   KESTRUN_DOC("feed_preface($self, data)",
                          "Match received bytes against the client connection preface: None while they agree\n"
                          "but are incomplete, True once complete (bytes after it are kept for receive()),\n"
                          "False when they diverge."),
                   &feed_preface>(),
    py::method_def<kClass,
                   KESTRUN_DOC("match_preface(data)",
                          "Classify the first bytes of a connection: True when they start with the client\n"
                          "preface, None when they are a proper prefix of it, False otherwise."),
                   &match_preface, METH_STATIC>(),
    py::method_def<kClass,
                   KESTRUN_DOC("check_send_headers(headers)",
                          "Raise H2UserError('malformed_headers') when headers hold a connection-specific\n"
                          "field (connection, transfer-encoding, upgrade, keep-alive, proxy-connection, or te\n"
                          "other than 'trailers'); else return None."),
                   &check_send_headers, METH_STATIC>(),
    py::method_def<kClass,
                   KESTRUN_DOC("method_is_head(method)",
                          "True only for the method token exactly 'HEAD' (methods are case-sensitive)."),
                   &method_is_head, METH_STATIC>(),
    py::method_def<kClass,
                   KESTRUN_DOC("is_client_initiated(stream_id)",
                          "True for odd stream ids (opened by the client); False for even ids and 0."),
                   &is_client_initiated, METH_STATIC>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_send_header_table_size($self, val)",
                          "Apply the peer's SETTINGS_HEADER_TABLE_SIZE to our HPACK encoder, capped at 4096;\n"
                          "the size updates go out at the start of the next header block."),
                   &set_send_header_table_size>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_recv_header_table_size($self, val)",
                          "Queue our own SETTINGS_HEADER_TABLE_SIZE as the limit for the peer's table size\n"
                          "updates, in force from the next received header block."),
                   &set_recv_header_table_size>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_max_recv_frame_size($self, val)",
                          "Largest frame payload accepted (our SETTINGS_MAX_FRAME_SIZE), 16384 to 16777215."),
                   &set_max_recv_frame_size>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_max_header_list_size($self, val)",
                          "Largest decoded header list kept (our SETTINGS_MAX_HEADER_LIST_SIZE); fields\n"
                          "beyond it are dropped, and a list four times over it fails the connection."),
                   &set_max_header_list_size>(),
    py::method_def<kClass,
                   KESTRUN_DOC("set_send_max_frame_size($self, val)",
                          "Largest frame payload we write (the peer's SETTINGS_MAX_FRAME_SIZE), 16384 to\n"
                          "16777215."),
                   &set_send_max_frame_size>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_settings($self, *, header_table_size=None, enable_push=None, "
                          "max_concurrent_streams=None, initial_window_size=None, max_frame_size=None, "
                          "max_header_list_size=None)",
                          "A SETTINGS frame carrying the parameters given, in identifier order."),
                   &serialize_settings>(),
    py::method_def<kClass, KESTRUN_DOC("serialize_settings_ack($self)", "A SETTINGS frame with the ACK flag."),
                   &serialize_settings_ack>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_request_headers($self, stream_id, method, target, headers=None, "
                          "end_stream=False, *, scheme=None, authority=None)",
                          "HEADERS (plus CONTINUATION) frames for a request. An absolute target supplies\n"
                          "scheme and authority; any other target needs both keyword arguments."),
                   &serialize_request_headers>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_response_headers($self, stream_id, status, headers=None, end_stream=False, "
                          "auto_date=False)",
                          "HEADERS (plus CONTINUATION) frames for a response head; with auto_date a missing\n"
                          "date field is added."),
                   &serialize_response_headers>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_trailers($self, stream_id, trailers)",
                          "HEADERS (plus CONTINUATION) frames for trailers; they always end the stream."),
                   &serialize_trailers>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_data($self, stream_id, data, end_stream=False)",
                          "One DATA frame; a payload over the send frame size raises\n"
                          "H2UserError('payload_too_big')."),
                   &serialize_data>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_window_update($self, stream_id, increment)",
                          "A WINDOW_UPDATE frame; stream 0 credits the connection."),
                   &serialize_window_update>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_ping($self, payload)",
                          "A PING frame (not ACK) carrying an 8-byte payload \u2014 for keep-alive."),
                   &serialize_ping>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_ping_ack($self, payload)", "A PING ACK frame echoing an 8-byte payload."),
                   &serialize_ping_ack>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_go_away($self, last_stream_id, error_code, debug_data=None)",
                          "A GOAWAY frame (connection shutdown), `stream_id = 0`."),
                   &serialize_go_away>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_rst_stream($self, stream_id, error_code)",
                          "A RST_STREAM frame \u2014 abruptly terminate `stream_id`."),
                   &serialize_rst_stream>(),
    {nullptr, nullptr, 0, nullptr},
};

// role_client is read-only; no setter is given.
PyGetSetDef kProps[] = {
    py::property_def<&role_client>("role_client", "True for the client role."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type has no tp_init, so all construction happens in tp_new, and the matching dealloc is
// py::deallocate<CodecObject>.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<CodecObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

// The object size is sizeof(CodecObject), so the State is stored inline, and the item size is 0.
PyType_Spec kSpec = {"kestrun._kestrun.H2Codec", sizeof(CodecObject), 0, py::kFinalTypeFlags, kSlots};
// A codec is made per connection, usually as H2Codec(role=...): calling the type goes through
// vectorcall, so keyword calls skip building a dict.
py::LazyType g_type(&kSpec, nullptr, &vectorcall);

}  // namespace

// Returns the type held by g_type, which is created from kSpec together with the vectorcall entry.
PyTypeObject* codec_type() { return g_type.get(); }

}  // namespace kestrun::h2
