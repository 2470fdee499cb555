// The opening-handshake helpers: Sec-WebSocket-Accept (RFC 6455 section 4.2.2) and the
// permessage-deflate negotiation (RFC 7692 section 7.1).
#include "errors/errors.h"
#include "py/args.h"
#include "py/types.h"
#include "ws/args.h"
#include "ws/deflate_params.h"

#include "engine/ws/handshake.h"
#include "engine/ws/negotiation.h"

#include <optional>
#include <string>

namespace kestrun::ws_py {
namespace {

// The key arrives as UTF-8 text or raw bytes. guard_alloc turns a std::bad_alloc thrown while
// building the std::string into MemoryError.
PyObject* accept_key(PyObject*, TextOrBytes key) {
  return py::guard_alloc([&]() -> PyObject* {
    const std::string value = ws::accept_key(key.data);
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  });
}

// Window bits given by the caller: 8 to 15, ValueError otherwise.
bool check_bits(const std::optional<std::uint8_t>& bits, const char* name) {
  // An absent value passes. A given value outside 8..15 raises ValueError; for example, 16 gives
  // "... must be in [8, 15], got 16". `int{}` widens the uint8_t to match %d.
  if (!bits || (*bits >= 8 && *bits <= 15)) return true;
  PyErr_Format(PyExc_ValueError, "%s must be in [8, 15], got %d", name, int{*bits});
  return false;
}

// Local to this file, and distinct from the text_of in codec.cpp. PyUnicode_FromStringAndSize
// decodes the bytes as UTF-8 and returns nullptr with an exception set if they are invalid.
PyObject* text_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* deflate_offer(PyObject*, std::optional<std::uint8_t> client_max_window_bits,
                        std::optional<std::uint8_t> server_max_window_bits, bool client_no_context_takeover,
                        bool server_no_context_takeover) {
  // Both window-bit values are checked before the engine is called, so invalid input raises
  // without building any offer.
  if (!check_bits(client_max_window_bits, "client_max_window_bits") ||
      !check_bits(server_max_window_bits, "server_max_window_bits"))
    return nullptr;
  return py::guard_alloc([&]() -> PyObject* {
    // The brace list is positional: client bits, server bits, client flag, server flag, in the
    // same order as this function's parameters.
    return text_of(ws::deflate_offer({client_max_window_bits, server_max_window_bits, client_no_context_takeover,
                                      server_no_context_takeover}));
  });
}

PyObject* deflate_accept(PyObject*, py::Text offers, bool server_no_context_takeover,
                         std::optional<std::uint8_t> server_max_window_bits) {
  if (!check_bits(server_max_window_bits, "server_max_window_bits")) return nullptr;
  return py::guard_alloc([&]() -> PyObject* {
    const auto accepted = ws::deflate_accept(offers.utf8, server_no_context_takeover, server_max_window_bits);
    // When no offer is acceptable the result is None, not an error.
    if (!accepted) Py_RETURN_NONE;
    PyObject* params = deflate_params_dict(accepted->params);
    if (params == nullptr) return nullptr;
    // "s#" copies exactly `response.size()` bytes. "N" passes the dict's reference to the tuple
    // without adding another.
    return Py_BuildValue("(s#N)", accepted->response.data(), static_cast<Py_ssize_t>(accepted->response.size()),
                         params);
  });
}

PyObject* deflate_response(PyObject*, py::Text response, py::Text offer) {
  return py::guard_alloc([&]() -> PyObject* {
    std::string error;
    const auto params = ws::deflate_response(response.utf8, offer.utf8, error);
    // The engine fills `error` with the reason, and it is appended after the fixed prefix of the
    // ValueError message.
    if (!params) return errors::raise_value_error("invalid permessage-deflate response: " + error);
    return deflate_params_dict(*params);
  });
}

// The first template argument is an empty class name, unlike the WSCodec methods, which pass
// kClass. The `*` in the signature makes every parameter keyword-only.
PyMethodDef g_deflate_offer = py::method_def<
    "",
    "ws_deflate_offer(*, client_max_window_bits=None, server_max_window_bits=None, "
    "client_no_context_takeover=False, server_no_context_takeover=False)\n--\n\n"
    "The client's Sec-WebSocket-Extensions value offering permessage-deflate (RFC 7692).",
    &deflate_offer>();

PyMethodDef g_deflate_accept = py::method_def<
    "",
    "ws_deflate_accept(offers, *, server_no_context_takeover=False, server_max_window_bits=None)\n--\n\n"
    "The server's answer to the joined Sec-WebSocket-Extensions values of a request: (response value,\n"
    "params) for the first acceptable permessage-deflate offer, or None.",
    &deflate_accept>();

PyMethodDef g_deflate_response = py::method_def<
    "",
    "ws_deflate_response(response, offer)\n--\n\n"
    "The client's check of the server's Sec-WebSocket-Extensions answer against its offer: the\n"
    "params, or ValueError when the answer is invalid.",
    &deflate_response>();

PyMethodDef g_accept_key = py::method_def<"",
                                          "ws_accept_key(key)\n--\n\n"
                                          "The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (str or bytes).",
                                          &accept_key>();

}  // namespace

// These are the definitions of the getters declared through KESTRUN_FUNCTION in registry.h. Each
// returns the address of a static PyMethodDef that lives for the rest of the process.
PyMethodDef* accept_key_def() { return &g_accept_key; }
PyMethodDef* deflate_offer_def() { return &g_deflate_offer; }
PyMethodDef* deflate_accept_def() { return &g_deflate_accept; }
PyMethodDef* deflate_response_def() { return &g_deflate_response; }

}  // namespace kestrun::ws_py
