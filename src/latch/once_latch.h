/*
 * Declares the accessor for the OnceLatch Python type object.
 */
#pragma once

#include "py/compat.h"

namespace kestrun::latch {
PyTypeObject* once_latch_type();
}
