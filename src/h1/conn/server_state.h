/*
 * Exposes one accessor that returns a Python type object for the HTTP/1 server side.
 */
#pragma once

#include "py/compat.h"

namespace kestrun::h1 {
PyTypeObject* server_state_type();
}
