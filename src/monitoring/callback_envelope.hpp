// What every QuibMonitor callback shares around its event: the answer for code the thread knows
// to be excluded, the in-flight count that lets end_session refuse while a callback may still
// answer DISABLE, the scope in which the event is handled, how an error becomes the callback's
// answer, and stopping the monitor after an internal failure.
#pragma once

#include "diagnostics/stack_guard.hpp"
#include "monitoring/monitor_state.hpp"
#include "runtime/thread_hooks.hpp"

#include <optional>

namespace quib::monitoring {

// The answer for code this thread already knows to be excluded, when nothing else needs the full
// envelope: the monitor records (not idle, not panicked) and the thread's hook state is clear (not
// a worker, not suspended, no assignments pending). nullptr when the callback must take the full
// envelope. This is every event of excluded code until its location is switched off, and every
// unwind and throw of excluded code for good (those cannot be switched off), so it costs one
// thread-local lookup and nothing more. Nothing here can let another thread run (no Python code,
// no lock): end_session cannot come in between, so the callback needs no in-flight count, and the
// activation generation cannot change, so the result filter comes down to `active`.
inline PyObject* known_excluded_answer(MonitorState& state, PyCodeObject* code, bool disableable) noexcept {
    if (runtime::hook_state() != 0 || state.idle_mode.load(std::memory_order_acquire) || state.panicked()) {
        return nullptr;
    }
    MonitorThread* slot = state.threads.find();
    if (slot == nullptr || !slot->recording.excluded.contains(reinterpret_cast<std::uintptr_t>(code))) return nullptr;
    if (disableable && state.active.load(std::memory_order_acquire)) return py::Ref(state.disable).release();
    return py::Ref::none().release();
}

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

// The stretch of a callback in which its event is handled: the stack guard's decision for it (a
// skipped event is counted and answered None), the omitting-values flag that decision may set (put
// back when the scope ends), the thread slot's single-use mark (a nested use is an internal
// failure, thrown from here), and the assignments the thread saw before this event, completed
// first since their stores have happened by now. When `stopped()`, the event is not handled and
// the callback answers `answer()`.
class EventScope {
public:
    EventScope(MonitorState& state, MonitorThread& slot, EventKind kind, diagnostics::StackEvent event,
               PyCodeObject* code, bool assigned);
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

    const diagnostics::StackCheck& check() const noexcept { return check_; }
    bool stopped() const noexcept { return stopped_; }
    // The callback's answer when stopped: a new reference, or nullptr with an exception set.
    PyObject* answer() noexcept { return answer_.release(); }

private:
    diagnostics::StackCheck check_;
    std::optional<diagnostics::RestoreOmitting> restore_;
    std::optional<recording::SlotUse> use_;
    bool stopped_ = false;
    py::Ref answer_;  // empty with an exception set when the answer is to raise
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
