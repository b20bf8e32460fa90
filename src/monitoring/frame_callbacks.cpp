/*
 * The six sys.monitoring frame callbacks, generated from one template per event kind and
 * signature. frame_callback parses arguments inline or through the slow parser, tries
 * known_excluded_answer, then calls frame_event. frame_event answers idle mode, counts the
 * callback in flight, notes the activation generation and calls answer, then filters a DISABLE
 * answer. answer checks hook state, panic, exclusion and prefix unwinds before handling the event
 * inside an EventScope.
 */
#include "monitoring/frame_callbacks.hpp"

#include "diagnostics/stack_guard.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/callback_arguments.hpp"
#include "monitoring/callback_envelope.hpp"
#include "monitoring/first_resume.hpp"
#include "monitoring/monitor_event.hpp"
#include "monitoring/monitor_object.hpp"
#include "monitoring/sessions.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::monitoring {

using py::Result;

namespace {

// Closing kinds are checked as stack exits; every other kind is an entry.
diagnostics::StackEvent stack_event(EventKind kind) noexcept {
    return frames::is_closing(kind) ? diagnostics::StackEvent::Exit : diagnostics::StackEvent::Enter;
}

// An exception raised in a frame's prefix (before its first RESUME) unwinds a frame whose start was
// never seen; close to the end of the stack such an exit is skipped without touching the guard.
bool skip_prefix_unwind(PyCodeObject* code, std::uint64_t offset) {
    // The co_code scan runs only when the remaining stack is at least EXIT_SKIP and below
    // FAST_PATH; outside that band the unwind is handled normally.
    std::uint64_t remaining = diagnostics::remaining_stack();
    if (remaining < diagnostics::EXIT_SKIP || remaining >= diagnostics::FAST_PATH) return false;
    return before_first_resume(reinterpret_cast<PyObject*>(code), offset);
}

// Steps that follow the in-flight count: everything up to the event's answer, before the result
// filter. Returns a new reference, or nullptr with an exception set.
PyObject* answer(MonitorState& state, EventKind kind, const CallbackArguments& arguments,
                 diagnostics::StackCheck& check) noexcept {
    PyCodeObject* code = arguments.code;
    // Read once and passed to both hooks_off_result and assigned_to, so both see the same state.
    const std::uint8_t hook_state = runtime::hook_state();
    // Any C++ exception stops the monitor through stop_after_panic, and the program sees None.
    try {
        if ((hook_state & runtime::HOOKS_OFF) != 0) return hooks_off_result(state, kind, hook_state, code).release();
        if (state.panicked()) return state.disable_outside_filters(kind).release();
        const bool assigned = assigned_to(state, hook_state);
        MonitorThread& slot = state.threads.get();
        recording::RecordingThread& thread = slot.recording;
        // Excluded code is answered directly only when no assignments are pending, since those
        // must be completed first.
        if (!assigned && thread.excluded.contains(reinterpret_cast<std::uintptr_t>(code))) {
            return state.disable_answer(kind).release();
        }
        if (kind == EventKind::Unwind && skip_prefix_unwind(code, arguments.offset)) {
            state.core.stack_skips.note();
            Py_RETURN_NONE;
        }
        EventScope scope(state, slot, kind, stack_event(kind), code, assigned);
        // Copied out so frame_event can forget the guard's entry if the answer turns out to be
        // DISABLE.
        check = scope.check();
        if (scope.stopped()) return scope.answer();
        // Events without a value, start and resume, get Py_None.
        PyObject* value = arguments.value != nullptr ? arguments.value : Py_None;
        return return_or_log(state, kind, monitor_event(state, slot, code, value, kind));
    } catch (...) {
        stop_after_panic(state);
        Py_RETURN_NONE;
    }
}

// The callback for one kind of event, after its arguments are converted.
PyObject* frame_event(MonitorState& state, EventKind kind, const CallbackArguments& arguments) noexcept {
    // In idle mode, kinds that cannot be disabled answer None, and the rest go to the idle filter;
    // no in-flight count is taken.
    if (state.idle_mode.load(std::memory_order_acquire)) {
        if (!disableable(kind)) Py_RETURN_NONE;
        return state.idle_filter->idle_event(arguments.code).release();
    }
    InFlight in_flight(state, disableable(kind));
    const std::uint64_t generation = state.activation_generation.load(std::memory_order_acquire);
    // Starts as Skip, so a return before the scope is built leaves no guard entry to forget.
    diagnostics::StackCheck check{0, diagnostics::StackDecision::Skip, std::nullopt};
    PyObject* result = answer(state, kind, arguments, check);
    // Only a DISABLE answer, matched by identity, goes on to the checks below; anything else, or
    // nullptr, is returned as is.
    if (result == nullptr || result != state.disable.get()) return result;
    // A monitor switched off since this callback began (or never switched on) must not disable a
    // location on behalf of whoever records next.
    // Either way the frame is not recorded: an entry the guard tracked for it goes.
    if (stack_event(kind) == diagnostics::StackEvent::Enter && check.decision != diagnostics::StackDecision::Skip) {
        diagnostics::forget_entry(check.key);
    }
    // DISABLE is kept only if the monitor is still active and no activation happened since the
    // generation was read; otherwise it becomes None.
    if (generation == state.activation_generation.load(std::memory_order_acquire) &&
        state.active.load(std::memory_order_acquire)) {
        return result;
    }
    Py_DECREF(result);
    Py_RETURN_NONE;
}

template <EventKind Kind, const CallbackSignature& Signature>
PyObject* frame_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    MonitorState& state = monitor_state(self);
    CallbackArguments arguments;
    if (plain_callback_arguments(Signature, args, nargs, kwnames, arguments)) [[likely]] {
        if (PyObject* known = known_excluded_answer(state, arguments.code, disableable(Kind))) return known;
        return frame_event(state, Kind, arguments);
    }
    Result<CallbackArguments> parsed = parse_callback_arguments_slow(Signature, args, nargs, kwnames);
    // raise leaves the exception set and returns nullptr as the callback's result.
    if (!parsed) return std::move(parsed).error().raise();
    return frame_event(state, Kind, parsed.value());
}

// These names appear in argument errors and keyword parsing; UNWIND's offset name has no leading
// underscore, unlike the others.
constexpr CallbackSignature START{"monitor_pystart", {"code", "_instruction_offset", nullptr}, 2};
constexpr CallbackSignature RESUME{"monitor_pyresume", {"code", "_instruction_offset", nullptr}, 2};
constexpr CallbackSignature THROW{"monitor_pythrow", {"code", "_instruction_offset", "exception"}, 3};
constexpr CallbackSignature RETURN{"monitor_pyreturn", {"code", "_instruction_offset", "retval"}, 3};
constexpr CallbackSignature YIELD{"monitor_pyyield", {"code", "_instruction_offset", "retval"}, 3};
constexpr CallbackSignature UNWIND{"monitor_pyunwind", {"code", "instruction_offset", "exception"}, 3};

// The cast through a plain function pointer converts the fast-call signature to PyCFunction;
// METH_FASTCALL | METH_KEYWORDS makes the interpreter pass an argument vector and kwnames.
template <EventKind Kind, const CallbackSignature& Signature>
PyMethodDef row(const char* doc) {
    return {Signature.function,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&frame_callback<Kind, Signature>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

// Each row binds one event kind to its signature; the doc strings start with the text-signature
// header that CPython reads for introspection.
PyMethodDef FRAME_CALLBACK_METHODS[6] = {
    row<EventKind::Call, START>("monitor_pystart($self, code, _instruction_offset)\n--\n\n"
                                "sys.monitoring PY_START callback: a frame starts."),
    row<EventKind::Resume, RESUME>("monitor_pyresume($self, code, _instruction_offset)\n--\n\n"
                                   "sys.monitoring PY_RESUME callback: a generator or coroutine resumes."),
    row<EventKind::Throw, THROW>("monitor_pythrow($self, code, _instruction_offset, exception)\n--\n\n"
                                 "sys.monitoring PY_THROW callback: an exception is thrown into a generator."),
    row<EventKind::Return, RETURN>("monitor_pyreturn($self, code, _instruction_offset, retval)\n--\n\n"
                                   "sys.monitoring PY_RETURN callback: a frame returns."),
    row<EventKind::Yield, YIELD>("monitor_pyyield($self, code, _instruction_offset, retval)\n--\n\n"
                                 "sys.monitoring PY_YIELD callback: a generator or coroutine yields."),
    row<EventKind::Unwind, UNWIND>("monitor_pyunwind($self, code, instruction_offset, exception)\n--\n\n"
                                   "sys.monitoring PY_UNWIND callback: a frame ends by an exception."),
};

}  // namespace quib::monitoring
