// The Python class QuibMonitor, a member of the _quib module. Instances are made only by
// register_monitor; each holds a shared reference to its MonitorState, which its bound callback
// methods use.
#pragma once

#include "monitoring/monitor_state.hpp"

#include <memory>

namespace quib::monitoring {

struct QuibMonitorObject {
    PyObject_HEAD
    std::shared_ptr<MonitorState>* state;
};

// Borrowed; created once per process. nullptr with an exception set when it cannot be created.
PyTypeObject* quib_monitor_type();

// The state of a QuibMonitor (the callbacks' self, which the interpreter has type-checked).
inline MonitorState& monitor_state(PyObject* self) noexcept {
    return **reinterpret_cast<QuibMonitorObject*>(self)->state;
}

py::Result<py::Ref> make_monitor_object(std::shared_ptr<MonitorState> state);

}  // namespace quib::monitoring
