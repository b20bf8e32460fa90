/*
 * Implements the INSTRUCTION callback in three layers. instruction_callback parses arguments on a
 * fast path and answers code already known to be excluded before doing other work.
 * instruction_event returns None in idle mode, holds an InFlight count and snapshots the
 * activation generation around answer. answer runs the hook-state, panic, exclusion and
 * event-scope checks before monitor_instruction. A DISABLE survives only if the monitor is still
 * active under the same generation.
 */
#include "monitoring/instruction_callback.hpp"

#include "diagnostics/stack_guard.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/callback_arguments.hpp"
#include "monitoring/callback_envelope.hpp"
#include "monitoring/instruction_event.hpp"
#include "monitoring/monitor_object.hpp"
#include "monitoring/sessions.hpp"

namespace quib::monitoring {

using py::Ref;
using py::Result;

namespace {

// Everything up to the event's answer, before the result filter. A new reference, or nullptr with
// an exception set.
PyObject* answer(MonitorState& state, const CallbackArguments& arguments) noexcept {
    PyCodeObject* code = arguments.code;
    const std::uint8_t hook_state = runtime::hook_state();
    try {
        // With hooks off, the answer is left to instruction_hooks_off_result, which receives the
        // full state byte and the offset.
        if ((hook_state & runtime::HOOKS_OFF) != 0) {
            return instruction_hooks_off_result(state, hook_state, code, arguments.offset).release();
        }
        if (state.panicked()) return state.disable_outside_filters(EventKind::Call).release();
        // Only an unassigned thread may answer DISABLE straight from its exclusion set; an
        // assigned thread skips that shortcut and goes through the scope.
        const bool assigned = assigned_to(state, hook_state);
        MonitorThread& slot = state.threads.get();
        recording::RecordingThread& thread = slot.recording;
        if (!assigned && thread.excluded.contains(reinterpret_cast<std::uintptr_t>(code))) {
            return Ref(state.disable).release();
        }
        EventScope scope(state, slot, EventKind::Call, diagnostics::StackEvent::Within, code, assigned);
        if (scope.stopped()) return scope.answer();
        return return_or_log(state, EventKind::Call, monitor_instruction(state, slot, code, arguments.offset));
    } catch (...) {
        // Any C++ exception stops the monitor and the event answers None, so nothing escapes into
        // the interpreter.
        stop_after_panic(state);
        Py_RETURN_NONE;
    }
}

PyObject* instruction_event(MonitorState& state, const CallbackArguments& arguments) noexcept {
    if (state.idle_mode.load(std::memory_order_acquire)) Py_RETURN_NONE;
    InFlight in_flight(state, true);
    const std::uint64_t generation = state.activation_generation.load(std::memory_order_acquire);
    PyObject* result = answer(state, arguments);
    // Errors and None pass straight through; only DISABLE is checked against the activation.
    if (result == nullptr || result != state.disable.get()) return result;
    // A monitor switched off since this callback began (or never switched on) must not disable a
    // location on behalf of whoever records next.
    if (generation == state.activation_generation.load(std::memory_order_acquire) &&
        state.active.load(std::memory_order_acquire)) {
        return result;
    }
    // Example: generation 5 is read on entry, and the monitor is stopped and restarted at
    // generation 6 before answer returns. The DISABLE is dropped and None is returned.
    Py_DECREF(result);
    Py_RETURN_NONE;
}

constexpr CallbackSignature INSTRUCTION{"monitor_instruction", {"code", "instruction_offset", nullptr}, 2};

PyObject* instruction_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    MonitorState& state = monitor_state(self);
    CallbackArguments arguments;
    if (plain_callback_arguments(INSTRUCTION, args, nargs, kwnames, arguments)) [[likely]] {
        if (PyObject* known = known_excluded_answer(state, arguments.code, true)) return known;
        return instruction_event(state, arguments);
    }
    // The slow parser runs only when the fast one declines, and it goes straight to the full event
    // without the known-excluded shortcut.
    Result<CallbackArguments> parsed = parse_callback_arguments_slow(INSTRUCTION, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error().raise();
    return instruction_event(state, parsed.value());
}

}  // namespace

PyMethodDef INSTRUCTION_CALLBACK_METHOD = {
    INSTRUCTION.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&instruction_callback)),
    METH_FASTCALL | METH_KEYWORDS,
    "monitor_instruction($self, code, instruction_offset)\n--\n\n"
    "sys.monitoring INSTRUCTION callback: records assignments (with \"line_events\")."};

}  // namespace quib::monitoring
