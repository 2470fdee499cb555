/*
 * Declares the accessor that returns the H1ClientState Python type.
 */
#pragma once

#include "py/compat.h"

namespace kestrun::h1 {
PyTypeObject* client_state_type();
}
