/*
 * Defines the thirteen kestrun exception classes from one table and creates them lazily, one per
 * process. exception_class looks a class up by its enum value, builds its base first and caches
 * the result, so H1ParseError comes into being only after H1Error and KestrunError. exception_name
 * strips the module prefix from the same table entry. The raise helpers build an argument tuple,
 * set it as the pending exception on the class and return nullptr, so a caller can return their
 * result directly. new_connection_closed builds an instance without raising it.
 */
#include "errors/errors.h"

#include <array>

#include "engine/http/header_map.h"
#include "py/once.h"
#include "py/types.h"

namespace kestrun::errors {
namespace {

// One row per exception class: the dotted name handed to PyErr_NewExceptionWithDoc, the class it
// derives from, and its docstring.
struct ClassInfo {
  const char* dotted_name;
  ErrorClass base;  // KestrunError's own base is Exception
  const char* doc;
};

// Indexed by the numeric value of ErrorClass, so the rows must stay in the enum's order; a row out
// of place would give a class the wrong name, base and doc.
constexpr std::array<ClassInfo, 13> kClasses = {{
    {"_kestrun.KestrunError", ErrorClass::KestrunError,
     "Base class for every kestrun error (HTTP/1 and HTTP/2)."},
    {"_kestrun.ConnectionClosedError", ErrorClass::KestrunError,
     "The transport failed (reset, I/O error) while work was still in flight.\n\n"
     "A transport failure, not a protocol violation (no GOAWAY is sent), and not the HTTP state\n"
     "noticing an end of stream (that is H1IncompleteMessageError or H1BodyError). Raised for both\n"
     "HTTP/1 and HTTP/2. args = (message: str,)."},
    {"_kestrun.H1Error", ErrorClass::KestrunError,
     "Base class for every HTTP/1 error; one subclass per kind of failure of the HTTP/1 codec\n"
     "(parse, body, incomplete message, unexpected message, user). args = (message: str,) when\n"
     "raised directly; messages are the codec's display texts."},
    {"_kestrun.H1ParseError", ErrorClass::H1Error,
     "A malformed HTTP/1 message head. args = (kind: str, message: str).\n\n"
     "Raised to a client for a malformed response; a server answers 400, 414 or 431 and closes.\n"
     "kind is one of \"method\", \"version\", \"version_h2\" (an HTTP/2 preface on an HTTP/1\n"
     "connection), \"uri\", \"uri_too_long\", \"header_token\", \"header_content_length_invalid\",\n"
     "\"header_transfer_encoding_invalid\", \"header_transfer_encoding_unexpected\", \"too_large\"\n"
     "(the head exceeded max_buf_size), \"status\", \"internal\"."},
    {"_kestrun.H1BodyError", ErrorClass::H1Error,
     "A body that failed to decode. args = (io_kind: str, message: str).\n\n"
     "io_kind \"unexpected_eof\": the peer hung up mid-body (message \"end of file before message\n"
     "length reached\"); \"invalid_input\" and \"invalid_data\": a malformed chunk-size line, chunk\n"
     "extension, line ending or trailer block."},
    {"_kestrun.H1IncompleteMessageError", ErrorClass::H1Error,
     "The connection closed while a message was still expected: end of stream before the response\n"
     "head, or a client that closed while its response was being written. The HTTP state saying the\n"
     "message was cut short, not an I/O error. args = (message: str,)."},
    {"_kestrun.H1UnexpectedMessageError", ErrorClass::H1Error,
     "The peer sent bytes when none were expected: a server wrote on an idle client connection,\n"
     "which poisons it; the next request on it raises this error (it was not sent).\n"
     "args = (message: str,)."},
    {"_kestrun.H1UserError", ErrorClass::H1Error,
     "Local misuse detected on the wire path, which then closes the connection.\n"
     "args = (kind: str, message: str); kind is one of \"body_write_aborted\" (a body ended short of\n"
     "its declared Content-Length), \"unexpected_header\" (a response carrying both content-length\n"
     "and transfer-encoding), \"unsupported_status_code\" (a server 1xx status other than 101)."},
    {"_kestrun.H2Error", ErrorClass::KestrunError, "Base class for every kestrun HTTP/2 protocol error."},
    {"_kestrun.H2ProtocolError", ErrorClass::H2Error,
     "Connection-level protocol violation (-> GOAWAY). args = (reason: int|None, message)."},
    {"_kestrun.H2StreamError", ErrorClass::H2Error,
     "Stream-level protocol violation (-> RST_STREAM, connection survives). args = (stream_id: int, "
     "reason: int, initiator: str)."},
    {"_kestrun.H2UserError", ErrorClass::H2Error,
     "Local misuse of the HTTP/2 API. args = (kind: str, message: str); kind names the misuse."},
    {"_kestrun.H2FlowControlError", ErrorClass::H2Error,
     "Flow-control window over/underflow. args = (reason: int,)."},
}};

// One lazily filled slot per row of kClasses, holding the created class object for the rest of the
// process.
std::array<py::ProcessOnce<PyObject>, kClasses.size()> g_classes;

}  // namespace

const char* exception_name(ErrorClass cls) {
  const char* dotted = kClasses[static_cast<std::size_t>(cls)].dotted_name;
  // sizeof counts the terminating NUL, so this skips the nine characters of the prefix:
  // "_kestrun.H1Error" yields "H1Error".
  return dotted + sizeof("_kestrun.") - 1;
}

PyObject* exception_class(ErrorClass cls) {
  auto i = static_cast<std::size_t>(cls);
  // Fast path once the class exists: no lock and no recursion.
  if (PyObject* c = g_classes[i].peek()) [[likely]]
    return c;
  // The base first: it is created once as well, and the creation lock is not re-entrant.
  PyObject* base = cls == ErrorClass::KestrunError ? PyExc_Exception : exception_class(kClasses[i].base);
  // A failed base creation leaves its exception set and is passed on unchanged.
  if (base == nullptr) return nullptr;
  // For H1ParseError the recursion first yields H1Error, which in turn was built on KestrunError,
  // which was built on Exception.
  return g_classes[i].get(
      [&] { return PyErr_NewExceptionWithDoc(kClasses[i].dotted_name, kClasses[i].doc, base, nullptr); });
}

namespace {
// Shared tail of every raise helper. A null args means building the tuple failed and its exception
// is already set. The tuple is released after PyErr_SetObject, which keeps its own reference. The
// result is always nullptr.
PyObject* raise_with_args(ErrorClass cls, PyObject* args) {
  if (args == nullptr) return nullptr;
  if (PyObject* type = exception_class(cls)) PyErr_SetObject(type, args);
  Py_DECREF(args);
  return nullptr;
}

// The "replace" handler turns invalid UTF-8 into U+FFFD rather than failing, so a message taken
// from wire bytes still produces a str.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
}  // namespace

PyObject* raise_message(ErrorClass cls, std::string_view message) {
  return raise_with_args(cls, Py_BuildValue("(N)", text(message)));
}

PyObject* raise_kind(ErrorClass cls, std::string_view kind, std::string_view message) {
  return raise_with_args(cls, Py_BuildValue("(NN)", text(kind), text(message)));
}

PyObject* raise_h2_protocol(std::optional<std::uint32_t> reason, std::string_view message) {
  // An absent reason becomes None in the first tuple slot, matching the documented args (reason:
  // int|None, message).
  PyObject* code = reason ? PyLong_FromUnsignedLong(*reason) : Py_NewRef(Py_None);
  return raise_with_args(ErrorClass::H2ProtocolError, Py_BuildValue("(NN)", code, text(message)));
}

PyObject* raise_h2_stream(std::uint32_t stream_id, std::uint32_t reason, std::string_view initiator) {
  // The "k" format takes unsigned long, which holds every uint32_t value, so stream ids and reason
  // codes pass through unchanged.
  return raise_with_args(ErrorClass::H2StreamError,
                         Py_BuildValue("(kkN)", static_cast<unsigned long>(stream_id),
                                       static_cast<unsigned long>(reason), text(initiator)));
}

PyObject* raise_h2_flow_control(std::uint32_t reason) {
  return raise_with_args(ErrorClass::H2FlowControlError,
                         Py_BuildValue("(k)", static_cast<unsigned long>(reason)));
}

PyObject* raise_value_error(std::string_view message) {
  // If decoding fails, its own exception stays set and nothing else is raised.
  if (PyObject* t = text(message)) {
    PyErr_SetObject(PyExc_ValueError, t);
    Py_DECREF(t);  // a str: releasing it runs no code
  }
  return nullptr;
}

PyObject* raise_header_map_full() { return raise_value_error(http::HeaderMap::kFullMessage); }

PyObject* new_connection_closed(std::string_view message) {
  PyObject* type = exception_class(ErrorClass::ConnectionClosedError);
  if (type == nullptr) return nullptr;
  // "N" hands the new str to the call without an extra reference, so the instance's args are
  // (message,) and the result is a new reference, or nullptr with an exception set.
  return PyObject_CallFunction(type, "N", text(message));
}

}  // namespace kestrun::errors
