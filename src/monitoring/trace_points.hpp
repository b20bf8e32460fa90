// Trace points ("trace_points" -> "on_return"): when a function named there returns, the records
// of its call, from its call record to its return record, are saved as a trace of their own by
// quib.monitoring._save_trace_point_from_native, whose root trace is the running one. A call that
// ends by an exception, or that began before the trace was saved (its records went with that
// save), saves nothing. A generator is saved once, at its final return, with everything from its
// first start; a target called inside another target is saved on its own as well.
#pragma once

#include "monitoring/monitor_state.hpp"
#include "selection/code_metadata.hpp"

namespace quib::monitoring {

bool is_trace_point(const MonitorState& state, const selection::CodeMetadata& metadata);

// After an event of a trace-point target whose own record was stored: remembers where a call
// starts, and at its return hands the call's records to the host.
py::Status trace_point_event(MonitorState& state, MonitorThread& slot, PyFrameObject* frame, EventKind kind,
                             const selection::CodeMetadata& metadata);

// After an event of a target that stored no record of its own: an exit that ends the call still
// forgets where it began.
void trace_point_unrecorded(MonitorThread& slot, PyFrameObject* frame, EventKind kind);

}  // namespace quib::monitoring
