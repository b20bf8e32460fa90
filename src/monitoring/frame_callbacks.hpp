// The six frame-event callbacks of QuibMonitor, as method-table rows: METH_FASTCALL bound methods
// that the host registers with sys.monitoring for PY_START, PY_RETURN, PY_UNWIND, PY_RESUME,
// PY_YIELD and PY_THROW.
//
// Every callback runs the same envelope: idle mode, the in-flight count and activation generation
// that make DISABLE safe, the thread's hook state, a panicked monitor, code this thread knows to be
// excluded, the stack guard, then the event proper. Nothing escapes into the program but the
// exceptions that belong to it; an internal failure stops the monitor and is reported once.
#pragma once

#include "py/compat.hpp"

namespace quib::monitoring {

extern PyMethodDef FRAME_CALLBACK_METHODS[6];

}  // namespace quib::monitoring
