// The interpreter's sys.monitoring, read when a monitor is built or its tool is switched. It exists
// from CPython 3.12 on; before that, asking for it fails with a RuntimeError that says so.
#pragma once

#include "py/error.hpp"

#include <cstdint>
#include <initializer_list>

namespace quib::monitoring {

struct MonitoringApi {
    py::Ref monitoring;         // sys.monitoring
    py::Ref events;             // sys.monitoring.events
    py::Ref register_callback;  // sys.monitoring.register_callback
    py::Ref disable;            // sys.monitoring.DISABLE
};

py::Result<MonitoringApi> monitoring_api();

// The events quib's callbacks answer, in registration order: PY_START, PY_RETURN, PY_UNWIND,
// PY_RESUME, PY_YIELD, PY_THROW.
inline constexpr const char* FRAME_EVENTS[] = {"PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW"};

// sys.monitoring.register_callback(tool, sys.monitoring.events.<event_name>, callback).
py::Status register_callback(const MonitoringApi& api, PyObject* tool, const char* event_name, PyObject* callback);

// sys.monitoring.<name>(*args) for small integer arguments; its result is dropped.
py::Status call_monitoring(const char* name, std::initializer_list<PyObject*> args);

// Switches the tool's events off, clears its six frame callbacks, frees the tool id when they all
// could be cleared, and re-enables locations that were switched off. Every error is dropped.
void tear_down_tool(std::uint8_t tool_id) noexcept;

}  // namespace quib::monitoring
