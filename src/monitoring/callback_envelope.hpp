// What every QuibMonitor callback shares around its event: the in-flight count that lets
// end_session refuse while a callback may still answer DISABLE, how an error becomes the
// callback's answer, and stopping the monitor after an internal failure.
#pragma once

#include "monitoring/monitor_state.hpp"

namespace quib::monitoring {

// Counts the callbacks that may answer DISABLE while they run, so that end_session can refuse to
// hand the tool over while one of them is still deciding.
class InFlight {
public:
    InFlight(MonitorState& state, bool counted) noexcept : state_(counted ? &state : nullptr) {
        if (state_ != nullptr) state_->callbacks_in_flight.fetch_add(1, std::memory_order_acq_rel);
    }
    ~InFlight() {
        if (state_ != nullptr) state_->callbacks_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    MonitorState* state_;
};

// The first internal failure stops the monitor: its events are switched off and the failure is
// reported; later ones are dropped. Must run inside a catch handler.
void stop_after_panic(MonitorState& state) noexcept;

// An event's error as the callback's answer: raised when it belongs to the program (nullptr with
// the exception set), else logged and answered None. With the trace writer's circuit breaker
// open, the monitor also switches its events off: nothing it records can be stored any more.
PyObject* return_or_log(MonitorState& state, EventKind kind, py::Result<py::Ref> result) noexcept;

// The same for an error of the work done before the event (completing assignments), except that
// with the breaker open the location is switched off as well, where the kind allows it.
PyObject* begin_failed(MonitorState& state, EventKind kind, py::PyError error) noexcept;

}  // namespace quib::monitoring
