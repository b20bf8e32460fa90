/*
 * Implements the interpreter's profile hook for a QuibProfiler. profile_callback keeps only call
 * and return events, finds the profiler's state and the thread's slot, and hands the frame to
 * event_body. event_body checks the stack depth, looks up the code's cached metadata, runs
 * plug-ins when the metadata has any, and decides whether the frame's own record is written.
 * record_frame then encodes that record into the slot's scratch buffer and stores it, either alone
 * or after the plug-ins' records. Errors come back as Status values: errors meant for the program
 * are raised from the hook, and the rest go to logging; any C++ exception marks the recorder
 * panicked and removes the hook.
 */
#include "profiler/profile_callback.hpp"

#include "diagnostics/report_panic.hpp"
#include "diagnostics/stack_guard.hpp"
#include "frames/clock.hpp"
#include "profiler/profiler_object.hpp"
#include "py/entry.hpp"
#include "recording/code_lookup.hpp"
#include "recording/event_errors.hpp"
#include "recording/event_store.hpp"
#include "recording/frame_record.hpp"
#include "recording/plugin_records.hpp"
#include "runtime/thread_hooks.hpp"
#include "storage/writer_runtime.hpp"

namespace quib::profiler {

using py::PyError;
using py::Ref;
using py::Status;

namespace {

using recording::NamedRecord;
using recording::RecordingThread;

// The frame's own record of the event, stored with the plug-ins' records.
Status record_frame(recording::Recorder& core, RecordingThread& slot, PyFrameObject* frame, PyObject* arg,
                    frames::EventKind kind, selection::LocalCodeMetadata& local, recording::PluginOutcome& plugins) {
    // The frame's address keys the per-thread frame-id table, and the clock's millisecond reading
    // goes with it.
    auto frame_key = reinterpret_cast<std::uintptr_t>(frame);
    // One clock reading serves the frame id and the record's time stamp.
    frames::ClockReading now = frames::read_clock();
    frames::FrameId id = slot.frame_ids.get_or_set(kind, frame_key, now.millis);
    std::optional<frames::CallSite> site;
    Status found = slot.call_frames.get_user_code_call_site(reinterpret_cast<PyObject*>(frame), kind, id, site);
    // Every failure below goes through abandon_entry with the kind, frame and id taken so far, and
    // its result becomes this function's result.
    if (!found) return recording::abandon_entry(slot, kind, frame, id, std::move(found).error());
    auto identity = recording::thread_id(core, slot);
    if (!identity) return recording::abandon_entry(slot, kind, frame, id, std::move(identity).error());
    // Names are interned unless a plug-in record names a test boundary, so with no plug-in records
    // interning is always on.
    bool intern = plugins.records.empty() || !recording::names_test_boundary(plugins.records);
    Status encoded = recording::encode_record(core, slot, frame, kind, frames::value_kind_of(kind), arg, local, id,
                                              site, intern, now.timestamp);
    if (!encoded) {
        // The scratch buffer is cut back to SCRATCH_KEEP both here and after storing, so one large
        // record does not leave a large buffer held by the slot.
        slot.scratch.shrink_to(recording::SCRATCH_KEEP);
        return recording::abandon_entry(slot, kind, frame, id, std::move(encoded).error());
    }
    Status stored;
    // With plug-in records, or with one_trace_per_test set, the frame record is appended after the
    // plug-ins' records and all of them go through push_frames. Otherwise the single record goes
    // to push_frame_data as a one-element span.
    if (!plugins.records.empty() || core.one_trace_per_test) {
        plugins.records.push_back(NamedRecord{"frame", Ref(), &slot.scratch});
        stored = recording::push_frames(core, slot, kind, plugins.records);
    } else {
        NamedRecord own{"frame", Ref(), &slot.scratch};
        stored = recording::push_frame_data(core, slot, std::span<const NamedRecord>(&own, 1), kind);
    }
    slot.scratch.shrink_to(recording::SCRATCH_KEEP);
    return recording::keep_recorded_event(core, std::move(stored), frame, kind, local.shared.get());
}

// The event proper; returns the error left at its end, if any.
Status event_body(recording::Recorder& core, RecordingThread& slot, PyFrameObject* frame, PyCodeObject* code,
                  PyObject* arg, frames::EventKind kind, const selection::CodeMetadata*& metadata) {
    // Closing events are checked as stack exits and calls as entries, keyed by the frame's
    // address. A Skip decision is counted and drops the event with no error.
    diagnostics::StackCheck check = diagnostics::check_stack_with(
        frames::is_closing(kind) ? diagnostics::StackEvent::Exit : diagnostics::StackEvent::Enter,
        reinterpret_cast<std::uintptr_t>(frame));
    if (check.decision == diagnostics::StackDecision::Skip) {
        core.stack_skips.note();
        return Status();
    }
    // Holds check.restore until event_body returns, on every path below.
    diagnostics::RestoreOmitting restore(check.restore);

    selection::LocalCodeMetadata* local = recording::code_metadata(core, slot, code);
    // Code with no local metadata is dropped silently.
    if (local == nullptr) return Status();
    // metadata is an out-parameter so that profile_callback can pass it to error logging even when
    // a later step fails.
    metadata = local->shared.get();

    recording::PluginOutcome plugins;
    if (metadata->has_plugins) {
        auto ran = recording::run_plugins(core, slot, frame, kind, arg, *metadata);
        if (!ran) return std::move(ran).error();
        plugins = std::move(ran).value();
    }

    // The frame's own record is written for Included code, or for Undecided code whose
    // attrs_filter on file name and frame returns false, and only while trace_cut is unset.
    // Example: Undecided code for which attrs_filter returns true, with no plug-in records, stores
    // nothing.
    bool record = (metadata->decision == selection::FilterDecision::Included ||
                   (metadata->decision == selection::FilterDecision::Undecided &&
                    !selection::attrs_filter(metadata->co_filename, frame))) &&
                  !core.trace_cut.load(std::memory_order_relaxed);
    Status result;
    if (record) {
        result = record_frame(core, slot, frame, arg, kind, *local, plugins);
    } else if (!plugins.records.empty()) {
        result = recording::keep_recorded_event(core, recording::push_frames(core, slot, kind, plugins.records), frame,
                                                kind, metadata);
    }
    // An error the plug-ins kept is combined with this event's result by with_kept_error.
    if (plugins.kept) return recording::with_kept_error(core, std::move(result), plugins, frame, kind, metadata);
    return result;
}

void stop_after_panic(recording::Recorder& core) noexcept {
    // Only the thread that first sets panicked reports the panic, but every caller removes the
    // profile hook of the thread it runs on.
    bool first = !core.panicked.exchange(true, std::memory_order_acq_rel);
    if (first) diagnostics::report_caught_panic();
    PyEval_SetProfile(nullptr, nullptr);
}

}  // namespace

int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) noexcept {
    // C calls, C returns and C exceptions return 0 before anything is touched.
    if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
    if (runtime::hooks_off()) return 0;
    // While hooks are off or the writer's circuit is open, events are ignored before the state is
    // looked up.
    if (storage::PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_relaxed)) return 0;
    ProfilerState* state = state_of(object);
    // state_of has set a TypeError, and -1 makes the interpreter raise it.
    if (state == nullptr) return -1;
    recording::Recorder& core = state->core;
    frames::EventKind kind = what == PyTrace_RETURN ? frames::EventKind::Return : frames::EventKind::Call;
    // The interpreter lends `object` for the call only. Program code this event runs (a __repr__,
    // a plug-in) may remove the hook, and with it the last reference to the object and its state:
    // an event that does any work holds its own, released after everything below (the handler too).
    Ref held;
    try {
        // After a panic on another thread, this thread's hook removes itself at its next event.
        if (core.panicked.load(std::memory_order_acquire)) {
            PyEval_SetProfile(nullptr, nullptr);
            return 0;
        }
        RecordingThread& slot = state->threads.get();
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if (!code) throw py::InternalFailure("A frame always has an `f_code`");
        // Code in the slot's excluded set leaves before a reference to the object is taken.
        if (!slot.excluded.empty() && slot.excluded.contains(reinterpret_cast<std::uintptr_t>(code.get()))) return 0;
        held = Ref::take(object);
        recording::SlotUse use(slot);
        const selection::CodeMetadata* metadata = nullptr;
        // A null arg is passed on as None.
        Status result = event_body(core, slot, frame, code.as<PyCodeObject>(), arg != nullptr ? arg : Py_None, kind,
                                   metadata);
        if (result) return 0;
        PyError error = std::move(result).error();
        // An error meant for the program is restored, and -1 makes the interpreter raise it in the
        // profiled code.
        if (diagnostics::reaches_program(error)) {
            std::move(error).restore();
            return -1;
        }
        // log_error_unless_interrupted either handles the error, which gives 0, or hands back an
        // error to raise.
        std::optional<PyError> raised = recording::log_error_unless_interrupted(core, std::move(error), kind, metadata);
        if (!raised) return 0;
        std::move(*raised).restore();
        return -1;
    } catch (...) {
        stop_after_panic(core);
        return 0;
    }
}

}  // namespace quib::profiler
