// The module: its definition, and the execution step that binds every attribute in a fixed order.
#include "py/compat.h"

#include <span>
#include <variant>

#include "engine/http1/client_state.h"
#include "engine/http1/server_connection.h"
#include "engine/http2/conn/connection.h"
#include "engine/http2/fields.h"
#include "engine/http2/flow_control.h"
#include "engine/http2/protocol.h"
#include "engine/ws/frame.h"
#include "errors/errors.h"
#include "py/registry.h"

namespace kestrun::py {
namespace {

using errors::ErrorClass;

// From pyproject.toml, the version's one home (cmake/extension.cmake reads it).
constexpr const char* kVersion = KESTRUN_VERSION;

// A class bound as a module attribute. The accessor returns the type, and make_value takes a new
// reference to it, so the module holds one reference of its own.
struct ClassAttr {
  PyTypeObject* (*type)();  // null when the class is not built into this module
};
// A module-level function. It is built from the returned method table entry with the module as its
// self, and the module's name as its __module__.
struct FunctionAttr {
  PyMethodDef* (*def)();
};
// An integer constant. It becomes a Python int through PyLong_FromLongLong, so any value that fits
// in a long long keeps its sign and size, -1 included.
struct IntConst {
  long long value;
};
// A bytes constant. It is copied with its explicit size, so embedded NUL bytes are kept and no
// terminator is needed.
struct BytesConst {
  std::string_view value;
};
// A fixed word list from the engine as a frozenset of str, so Python reads the engine's rule.
struct NameSetConst {
  // The engine's list itself, not a copy. It is read only when the module executes, so it must
  // live for the whole program.
  std::span<const std::string_view> names;
};
// A verdict enumeration's value as the module constant that names it.
template <typename Enum>
constexpr IntConst verdict(Enum e) {
  // Keeps whatever integer the enumerator holds, so the Python constant always equals the engine's
  // value and cannot drift from a second hand-written copy.
  return IntConst{static_cast<long long>(e)};
}
using Attr = std::variant<ErrorClass, ClassAttr, FunctionAttr, IntConst, BytesConst, NameSetConst>;

// One module attribute: the name it is bound under, and how its value is made.
struct Binding {
  // A null name is only valid with an ErrorClass attr. exec_module then reads the name through
  // std::get<ErrorClass>, which would throw for any other alternative.
  const char* name;  // nullptr for classes and exceptions, which are bound under their own names
  Attr attr;
};

// Registration order is part of the interface: the module's attributes appear in this order.
const Binding kBindings[] = {
    {nullptr, ErrorClass::KestrunError},
    {nullptr, ErrorClass::ConnectionClosedError},
    {"HeaderMap", ClassAttr{&http_py::header_map_type}},
    {"http_date", FunctionAttr{&http_py::http_date_def}},
    {"uri_parts", FunctionAttr{&http_py::uri_parts_def}},
    {"redact_url", FunctionAttr{&http_py::redact_url_def}},
    {"H2Codec", ClassAttr{&h2::codec_type}},
    {"H2FrameHeaders", ClassAttr{&h2::frame_headers_type}},
    {"H2FrameData", ClassAttr{&h2::frame_data_type}},
    {"H2FrameSettings", ClassAttr{&h2::frame_settings_type}},
    {"H2FrameWindowUpdate", ClassAttr{&h2::frame_window_update_type}},
    {"H2FramePing", ClassAttr{&h2::frame_ping_type}},
    {"H2FrameGoAway", ClassAttr{&h2::frame_goaway_type}},
    {"H2FrameRstStream", ClassAttr{&h2::frame_rst_stream_type}},
    {"H2FramePriority", ClassAttr{&h2::frame_priority_type}},
    {"H2FrameStreamError", ClassAttr{&h2::frame_stream_error_type}},
    {"H2StreamState", ClassAttr{&h2::stream_state_type}},
    {"H2FlowControl", ClassAttr{&h2::flow_control_type}},
    {"H2ContentLength", ClassAttr{&h2::content_length_type}},
    {"H2DataFrameBudget", ClassAttr{&h2::data_frame_budget_type}},
    {"H2Streams", ClassAttr{&h2::streams_type}},
    {"H2Stopped", ClassAttr{&h2::stopped_type}},
    {"H2RecvHeadersVerdict", ClassAttr{&h2::recv_headers_verdict_type}},
    {"H2RecvDataVerdict", ClassAttr{&h2::recv_data_verdict_type}},
    {"H2SendVerdict", ClassAttr{&h2::send_verdict_type}},
    {"H2ResetVerdict", ClassAttr{&h2::reset_verdict_type}},
    {"H2_FLAG_WAKE", IntConst{http2::conn_flags::kWake}},
    {"H2_FLAG_SLOT_FREED", IntConst{http2::conn_flags::kSlotFreed}},
    {"H2_FLAG_CONN_DONE", IntConst{http2::conn_flags::kConnDone}},
    {"H2_FLAG_STOP_ACCEPTING", IntConst{http2::conn_flags::kStopAccepting}},
    {"H2_FLAG_CAPACITY", IntConst{http2::conn_flags::kCapacity}},
    {"H2_HEADERS_IGNORED", verdict(http2::HeadersKind::Ignored)},
    {"H2_HEADERS_OPENED", verdict(http2::HeadersKind::Opened)},
    {"H2_HEADERS_HEAD", verdict(http2::HeadersKind::Head)},
    {"H2_HEADERS_TRAILERS", verdict(http2::HeadersKind::Trailers)},
    {"H2_HEADERS_TOO_LARGE", verdict(http2::HeadersKind::TooLarge)},
    {nullptr, ErrorClass::H2Error},
    {nullptr, ErrorClass::H2ProtocolError},
    {nullptr, ErrorClass::H2StreamError},
    {nullptr, ErrorClass::H2UserError},
    {nullptr, ErrorClass::H2FlowControlError},
    {"H2Reason", ClassAttr{&h2::reason_type}},
    {"H2_DEFAULT_HEADER_TABLE_SIZE", IntConst{http2::kDefaultHeaderTableSize}},
    {"H2_DEFAULT_INITIAL_WINDOW_SIZE", IntConst{http2::kDefaultInitialWindowSize}},
    {"H2_DEFAULT_MAX_FRAME_SIZE", IntConst{http2::kDefaultMaxFrameSize}},
    {"H2_MAX_MAX_FRAME_SIZE", IntConst{http2::kMaxMaxFrameSize}},
    {"H2_MAX_STREAM_ID", IntConst{http2::kMaxStreamId}},
    {"H2_DEFAULT_DATA_FRAME_OVERHEAD_THRESHOLD", IntConst{http2::DataFrameBudget::kOverheadThreshold}},
    {"H2_DEFAULT_DATA_FRAME_BUDGET", IntConst{http2::DataFrameBudget::kDefaultBudget}},
    {"H2_MAX_RECV_EMPTY_DATA_FRAMES", IntConst{http2::DataFrameBudget::kMaxEmptyFrames}},
    {"H2_PREFACE", BytesConst{http2::kPreface}},
    {"H2_CONNECTION_SPECIFIC_FIELDS", NameSetConst{http2::kConnectionSpecificFields}},
    {nullptr, ErrorClass::H1Error},
    {nullptr, ErrorClass::H1ParseError},
    {nullptr, ErrorClass::H1BodyError},
    {nullptr, ErrorClass::H1IncompleteMessageError},
    {nullptr, ErrorClass::H1UnexpectedMessageError},
    {nullptr, ErrorClass::H1UserError},
    {"H1Codec", ClassAttr{&h1::codec_type}},
    {"H1ResponseHead", ClassAttr{&h1::response_head_type}},
    {"H1RequestHead", ClassAttr{&h1::request_head_type}},
    {"H1BodyDecoder", ClassAttr{&h1::body_decoder_type}},
    {"H1ServerState", ClassAttr{&h1::server_state_type}},
    {"H1ClientState", ClassAttr{&h1::client_state_type}},
    {"OnceLatch", ClassAttr{&latch::once_latch_type}},
    {"H1_WATCH_HANDOFF", verdict(http1::WatchVerdict::kHandoff)},
    {"H1_WATCH_IDLE_EOF", verdict(http1::WatchVerdict::kIdleEof)},
    {"H1_WATCH_IDLE_BYTES", verdict(http1::WatchVerdict::kIdleBytes)},
    {"H1_WATCH_IDLE_ERROR", verdict(http1::WatchVerdict::kIdleError)},
    {"H1_WATCH_IGNORED", verdict(http1::WatchVerdict::kIgnored)},
    {"H1_NEXT_NONE", verdict(http1::NextStep::kNone)},
    {"H1_NEXT_RAISE", verdict(http1::NextStep::kRaise)},
    {"H1_NEXT_CLOSE", verdict(http1::NextStep::kClose)},
    {"H1_NEXT_DRAIN", verdict(http1::NextStep::kDrain)},
    {"H1_READ_PARSE", verdict(http1::NextStep::kParse)},
    {"H1_READ_SHUTDOWN", verdict(http1::NextStep::kShutdown)},
    {"H1_READ_WATCHER", verdict(http1::NextStep::kWatcher)},
    {"H1_READ_TRANSPORT", verdict(http1::NextStep::kTransport)},
    {"H1_READ_EOF", verdict(http1::NextStep::kEof)},
    {"H1_REQ_OK", verdict(http1::ClaimCode::kOk)},
    {"H1_REQ_ALREADY", verdict(http1::ClaimCode::kAlready)},
    {"H1_REQ_STALE", verdict(http1::ClaimCode::kStale)},
    {"H1_REQ_PARKED", verdict(http1::ClaimCode::kParked)},
    {"H1_REQ_PEER_CLOSED", verdict(http1::ClaimCode::kPeerClosed)},
    {"H1_REQ_CONTINUE", verdict(http1::ClaimCode::kContinue)},
    {"ProxyMatcher", ClassAttr{&proxy_py::proxy_matcher_type}},
    {"ProxyIntercept", ClassAttr{&proxy_py::proxy_intercept_type}},
    {"WSCodec", ClassAttr{&ws_py::codec_type}},
    {"WS_TEXT", verdict(ws::Opcode::kText)},
    {"WS_BINARY", verdict(ws::Opcode::kBinary)},
    {"WS_CLOSE", verdict(ws::Opcode::kClose)},
    {"WS_PING", verdict(ws::Opcode::kPing)},
    {"WS_PONG", verdict(ws::Opcode::kPong)},
    {"WS_FAIL", IntConst{-1}},
    {"ws_accept_key", FunctionAttr{&ws_py::accept_key_def}},
    {"ws_deflate_offer", FunctionAttr{&ws_py::deflate_offer_def}},
    {"ws_deflate_accept", FunctionAttr{&ws_py::deflate_accept_def}},
    {"ws_deflate_response", FunctionAttr{&ws_py::deflate_response_def}},
};

// A new frozenset of the names as str, or nullptr with an exception set.
PyObject* name_set(std::span<const std::string_view> names) {
  // Starts from an empty frozenset and fills it with PySet_Add. The set is brand new and not yet
  // shared, so it is still filled in place.
  PyObject* set = PyFrozenSet_New(nullptr);
  if (set == nullptr) return nullptr;
  // Duplicate names collapse into one member, so the set may have fewer members than the span.
  for (std::string_view name : names) {
    PyObject* word = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    // One test covers both failures. When word is null, Py_XDECREF skips it, and the half-filled
    // set is released either way.
    if (word == nullptr || PySet_Add(set, word) < 0) {
      Py_XDECREF(word);
      Py_DECREF(set);
      return nullptr;
    }
    // PySet_Add keeps its own reference, so the local one is dropped on success.
    Py_DECREF(word);
  }
  return set;
}

// A new reference to the attribute's value, or nullptr with an exception set.
PyObject* make_value(PyObject* module, const Attr& attr) {
  // Each alternative gets one branch. The last branch handles BytesConst only by elimination, so a
  // new Attr alternative needs its own branch placed before it.
  return std::visit(
      [module](const auto& a) -> PyObject* {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ErrorClass>) {
          // An exception class built by the errors module. A null result passes through as
          // nullptr, which bind treats as a failure.
          return Py_XNewRef(errors::exception_class(a));
        } else if constexpr (std::is_same_v<A, ClassAttr>) {
          return Py_XNewRef(reinterpret_cast<PyObject*>(a.type()));
        } else if constexpr (std::is_same_v<A, FunctionAttr>) {
          // A new reference to the module's __name__. It is given to the function as its
          // __module__ and then dropped, because the function holds its own reference.
          PyObject* name = PyModule_GetNameObject(module);
          if (name == nullptr) return nullptr;
          PyObject* fn = PyCFunction_NewEx(a.def(), module, name);
          Py_DECREF(name);
          return fn;
        } else if constexpr (std::is_same_v<A, IntConst>) {
          return PyLong_FromLongLong(a.value);
        } else if constexpr (std::is_same_v<A, NameSetConst>) {
          return name_set(a.names);
        } else {
          return PyBytes_FromStringAndSize(a.value.data(), static_cast<Py_ssize_t>(a.value.size()));
        }
      },
      attr);
}

// Takes ownership of value. A null value means make_value already failed, so bind passes -1 on.
// PyModule_AddObjectRef adds its own reference, so the decref balances on success and on failure.
int bind(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

// Runs once per module object as its Py_mod_exec slot. It returns -1 at the first failure;
// attributes bound before that point stay on the module object.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %.200s", Py_TYPE(module)->tp_name);
    return -1;
  }
  // __version__ is bound first, ahead of the table, from the version string compiled into the
  // extension.
  if (bind(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  // Attributes are bound strictly in table order. This is the order the module exposes them in.
  for (const Binding& b : kBindings) {
    const char* name = b.name;
    if (name == nullptr) name = errors::exception_name(std::get<ErrorClass>(b.attr));
    if (bind(module, name, make_value(module, b.attr)) < 0) return -1;
  }
  return 0;
}

// Multi-phase initialisation: the interpreter creates the module from kModule, then runs these
// slots. Each optional slot is guarded by #ifdef, so headers that lack it still compile.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    // Types, exception classes and interned words are created once per process (py/once.h) and
    // shared by every caller: a second interpreter would get objects of the first. 3.12 and later
    // then refuse the import in a subinterpreter instead of mixing them.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The module's name is "_kestrun", its doc is empty, and m_size is zero, so it has no per-module
// state. Everything it binds lives in the shared objects reached through kBindings.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_kestrun", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kestrun::py

// The import machinery looks this symbol up from the module name, so it must stay named after
// "_kestrun". Default visibility keeps it exported even when the build hides other symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestrun() {
  // Returns the definition itself rather than a module, which selects multi-phase initialisation;
  // exec_module runs afterwards.
  return PyModuleDef_Init(&kestrun::py::kModule);
}
