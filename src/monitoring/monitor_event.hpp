// One frame event of the monitoring tracer, once the callback's envelope has decided that it is
// to be looked at: which code it belongs to, whether that code is recorded (for itself, or only
// for the plug-ins watching its name), and the records it becomes in the thread's frame store.
#pragma once

#include "monitoring/monitor_state.hpp"

namespace quib::monitoring {

// None, DISABLE (only for the kinds that accept it), or the event's error.
py::Result<py::Ref> monitor_event(MonitorState& state, MonitorThread& slot, PyCodeObject* code, PyObject* value,
                                  EventKind kind);

}  // namespace quib::monitoring
