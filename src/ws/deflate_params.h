// The permessage-deflate parameters as the dict the handshake helpers return and WSCodec takes:
// {"server_no_context_takeover": bool, "client_no_context_takeover": bool,
//  "server_max_window_bits": int, "client_max_window_bits": int}.
#pragma once

#include "py/compat.h"

#include "engine/ws/deflate.h"

namespace kestrun::ws_py {

// Reads a mapping (absent keys keep their defaults); false with TypeError or ValueError raised.
bool deflate_params_from(PyObject* dict, ws::DeflateParams& out);
// A new dict, or nullptr with an exception set.
PyObject* deflate_params_dict(const ws::DeflateParams& params);

}  // namespace kestrun::ws_py
