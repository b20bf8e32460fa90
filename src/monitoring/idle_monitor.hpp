// IdleMonitor: the callbacks that stand in for a monitor between sessions, while quib keeps its
// sys.monitoring tool armed. It holds only the ended session's IdleFilter. The armed tool's
// IdleMonitor lives in one process-wide slot: the tool is "armed" exactly while the slot holds one.
#pragma once

#include "monitoring/idle_filter.hpp"
#include "py/error.hpp"

#include <cstdint>
#include <memory>

namespace quib::monitoring {

struct IdleMonitorObject {
    PyObject_HEAD
    std::shared_ptr<IdleFilter>* filter;
};

// Borrowed; created once per process. nullptr with an exception set when it cannot be created.
PyTypeObject* idle_monitor_type();

// A new IdleMonitor sharing `filter`.
py::Result<py::Ref> make_idle_monitor(std::shared_ptr<IdleFilter> filter);
// The filter of an IdleMonitor object (which the caller has checked).
const std::shared_ptr<IdleFilter>& idle_monitor_filter(PyObject* idle_monitor) noexcept;

// Registers the object's monitor_py* methods as the tool's callbacks for PY_START, PY_RETURN,
// PY_UNWIND, PY_RESUME, PY_YIELD and PY_THROW, in that order; an event whose method the object
// lacks gets None. The first failure stops (callbacks registered before it stay).
py::Status register_callbacks(PyObject* object, std::uint8_t tool_id);

// The process-wide slot. Both swap under the slot's mutex; the replaced monitor is released
// after the mutex.
void set_idle_monitor(py::Ref monitor);
py::Ref take_idle_monitor();  // empty when nothing is held
bool tool_is_idle();

// The module functions quib_tool_is_idle() and take_idle_monitor().
py::Result<py::Ref> quib_tool_is_idle_function(PyObject* module);
py::Result<py::Ref> take_idle_monitor_function(PyObject* module);

}  // namespace quib::monitoring
