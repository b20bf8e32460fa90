// QuibMonitor.monitor_instruction, the sys.monitoring INSTRUCTION callback the host registers when
// "line_events" is on: the envelope every monitor callback runs (idle mode, the in-flight count,
// the hook state, a panicked monitor, the stack guard, completing earlier assignments), then the
// instruction event, then the filter that keeps a switched-off monitor from disabling locations.
#pragma once

#include "py/compat.hpp"

namespace quib::monitoring {

extern PyMethodDef INSTRUCTION_CALLBACK_METHOD;

}  // namespace quib::monitoring
