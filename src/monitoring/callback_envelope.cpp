/*
 * Builds the event scope and turns errors into callback answers. A scope either stops early, when
 * the stack guard skips the event or completing assignments fails, or holds the omitting-values
 * restore and the slot's use mark while the event is handled. Errors pass through return_or_log,
 * and begin_failed also switches off the location when the writer breaker is open.
 * stop_after_panic lets only the first internal failure disable events and report.
 */
#include "monitoring/callback_envelope.hpp"

#include "diagnostics/report_panic.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/sessions.hpp"
#include "recording/event_errors.hpp"
#include "storage/writer_runtime.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

EventScope::EventScope(MonitorState& state, MonitorThread& slot, EventKind kind, diagnostics::StackEvent event,
                       PyCodeObject* code, bool assigned)
    : check_(diagnostics::check_stack_with(event, reinterpret_cast<std::uintptr_t>(code))) {
    // A skipped event sets up no restore and no slot use, and pending assignments stay pending for
    // a later callback.
    if (check_.decision == diagnostics::StackDecision::Skip) {
        state.core.stack_skips.note();
        stopped_ = true;
        answer_ = Ref::none();
        return;
    }
    // The restore and the slot use are taken before completing assignments, so that completion
    // runs under the single-use mark.
    restore_.emplace(check_.restore);
    use_.emplace(slot.recording);
    if (assigned) {
        Status completed = complete_assignments(state, slot);
        if (!completed) {
            stopped_ = true;
            answer_ = Ref::steal(begin_failed(state, kind, std::move(completed).error()));
        }
    }
}

void stop_after_panic(MonitorState& state) noexcept {
    // The exchange lets exactly one caller, on any thread, go on to disable and report.
    if (state.core.panicked.exchange(true, std::memory_order_acq_rel)) return;
    disable_events(state);
    diagnostics::report_caught_panic();
}

PyObject* return_or_log(MonitorState& state, EventKind kind, Result<Ref> result) noexcept {
    if (result) return std::move(result).value().release();
    PyError error = std::move(result).error();
    if (diagnostics::reaches_program(error)) return std::move(error).raise();
    std::optional<PyError> raised = recording::log_error_unless_interrupted(state.core, std::move(error), kind, nullptr);
    // Checked after logging, since a log that fails to store may be what opened the breaker.
    if (storage::PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_acquire)) disable_events(state);
    if (raised) return std::move(*raised).raise();
    Py_RETURN_NONE;
}

PyObject* begin_failed(MonitorState& state, EventKind kind, PyError error) noexcept {
    PyObject* answer = return_or_log(state, kind, std::move(error));
    // A raised answer (nullptr) is passed on. Otherwise, with the breaker open, the None answer is
    // released and replaced by the kind's disable answer.
    if (answer == nullptr || !storage::PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_acquire)) return answer;
    Py_DECREF(answer);
    return state.disable_outside_filters(kind).release();
}

}  // namespace quib::monitoring
