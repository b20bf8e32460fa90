// How a monitor is switched on and off and handed over between sessions. A session is one stretch
// of recording that the host delimits (one test, say). Between sessions the tool stays claimed and
// its events enabled, but its callbacks belong to an IdleMonitor that only switches off code no
// session would record; re-arming the tool for every session would re-instrument every code object.
#pragma once

#include "monitoring/monitor_state.hpp"

#include <cstdint>
#include <variant>

namespace quib::monitoring {

// active := value, in a new activation generation. Switching on also leaves idle mode, lets the
// monitor's assignments live and forgets the events skipped for lack of stack. `active` gates
// DISABLE, not recording: a callback answers DISABLE only if the monitor was active in the same
// generation from the callback's start to its end.
void set_active(MonitorState& state, bool value) noexcept;

// A new start time for the trace; when no thread has stored a frame yet, the capture is made
// again with it.
void set_timestamp(MonitorState& state, double value);

// Ends the session keeping the tool armed with an IdleMonitor, or answers false when that would not
// be sound (the host then tears the tool down). Never fails.
bool end_session(MonitorState& state, std::uint8_t tool_id);

// Begins a session on the armed tool: takes its IdleMonitor, registers this monitor's callbacks and
// restarts events unless no location that a session may record was switched off and the filters
// are the same. RuntimeError when the tool is not armed; when registering or restarting fails, the
// tool is torn down and the error raised.
py::Status begin_session(MonitorState& state, PyObject* self, std::uint8_t tool_id);

// Switches the monitor's events off (after an internal failure, or an error while the trace
// writer's circuit breaker is open). Only while active; every error is dropped.
void disable_events(MonitorState& state) noexcept;

// Whether no session with this monitor's filters would record the code: known excluded on this
// thread, or judged so by the idle filter (whose errors count as "may record").
bool statically_excluded(MonitorState& state, MonitorThread* slot, PyCodeObject* code);

// What a callback answers when the thread's hooks are off (a quib worker, or the engine's own
// Python code): nothing is recorded, and a location is switched off only when no thread would
// record it.
py::Ref hooks_off_result(MonitorState& state, EventKind kind, std::uint8_t hook_state, PyCodeObject* code);
// The same for an instruction location: on a worker, only a location known never to record an
// assignment is switched off.
py::Ref instruction_hooks_off_result(MonitorState& state, std::uint8_t hook_state, PyCodeObject* code,
                                     std::uint64_t offset);

}  // namespace quib::monitoring
