#include "monitoring/monitor_event.hpp"

#include "diagnostics/report_panic.hpp"
#include "frames/clock.hpp"
#include "monitoring/trace_points.hpp"
#include "recording/code_lookup.hpp"
#include "recording/event_errors.hpp"
#include "recording/event_store.hpp"
#include "recording/frame_record.hpp"
#include "recording/plugin_records.hpp"
#include "recording/subtree_flush.hpp"
#include "selection/code_metadata_builder.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;
using recording::NamedRecord;

namespace {

// The code's metadata as this event sees it. Code without a file name is never cached: whether it
// is recorded depends on who calls it (generated code), so it is judged afresh at each event.
struct ResolvedCode {
    selection::LocalCodeMetadata* local = nullptr;  // the thread's copy of a cached entry
    selection::LocalCodeMetadata uncached;          // or metadata made for this event only
    bool cached = true;
    bool included = false;

    selection::LocalCodeMetadata& metadata() noexcept { return cached ? *local : uncached; }
};

// Resolves the code's metadata; false when the code is excluded (cached as such, or judged so).
Result<bool> resolve(MonitorState& state, MonitorThread& slot, PyCodeObject* code, ResolvedCode& resolved) {
    recording::Recorder& core = state.core;
    auto key = reinterpret_cast<std::uintptr_t>(code);
    auto local = slot.recording.code_metadata.map.find(key);
    if (local != slot.recording.code_metadata.map.end()) {
        resolved.local = &local->second;
    } else if (PyUnicode_GET_LENGTH(code->co_filename) != 0) {
        resolved.local = recording::code_metadata_uncached(core, slot.recording, code);
        if (resolved.local == nullptr) return false;
    } else {
        selection::CodeNames names = selection::code_names(code);
        Result<bool> included = selection::include_frame(names.co_filename, core.include, core.ignore);
        if (!included) return std::move(included).error();
        bool plugins = selection::has_plugins(core.plugins, names.co_name);
        auto decision = included.value() ? selection::FilterDecision::Included : selection::FilterDecision::Excluded;
        resolved.cached = false;
        resolved.uncached.shared =
            selection::build_code_metadata(code, std::move(names), decision, plugins, *core.path_cache);
        resolved.uncached.precomputed = resolved.uncached.shared->precomputed();
        resolved.uncached.precomputed.names = &resolved.uncached.names;
    }
    resolved.included = resolved.metadata().shared->decision != selection::FilterDecision::Excluded;
    return true;
}

// A closing event whose frame's opening record was dropped is not recorded either.
bool abandoned_exit(MonitorThread& slot, EventKind kind, std::uintptr_t frame) {
    recording::RecordingThread& thread = slot.recording;
    return frames::is_closing(kind) && thread.frame_ids.has_abandoned() && thread.frame_ids.take_abandoned(frame);
}

// What becomes of an error of a recorded exit: a program exception of a frame that may resume is
// logged (see keep_recorded_event), and a return that failed forgets its frame's id.
Status after_recorded_exit(recording::Recorder& core, MonitorThread& slot, EventKind kind, PyFrameObject* frame,
                           Status result, const selection::CodeMetadata& metadata) {
    if (result || !diagnostics::reaches_program(result.error())) return result;
    result = recording::keep_recorded_event(core, std::move(result), frame, kind, &metadata);
    if (!result && kind == EventKind::Return) {
        slot.recording.frame_ids.abandon(reinterpret_cast<std::uintptr_t>(frame), false);
    }
    return result;
}

// An error of the steps that make the frame's own record.
Status record_failed(recording::Recorder& core, MonitorThread& slot, EventKind kind, PyFrameObject* frame,
                     const frames::FrameId& id, PyError error, const selection::CodeMetadata& metadata) {
    if (!frames::is_closing(kind)) return recording::abandon_entry(slot.recording, kind, frame, id, std::move(error));
    return after_recorded_exit(core, slot, kind, frame, std::move(error), metadata);
}

// The frame's own record in the thread's scratch buffer: frame id, call site, thread identity.
Status encode_own_record(MonitorState& state, MonitorThread& slot, PyFrameObject* frame, EventKind kind,
                         PyObject* value, selection::LocalCodeMetadata& local, const frames::FrameId& id,
                         double timestamp, bool intern) {
    recording::RecordingThread& thread = slot.recording;
    std::optional<frames::CallSite> site;
    Status found = thread.call_frames.get_user_code_call_site(reinterpret_cast<PyObject*>(frame), kind, id, site);
    if (!found) return record_failed(state.core, slot, kind, frame, id, std::move(found).error(), *local.shared);
    auto identity = recording::thread_id(state.core, thread);
    if (!identity) return record_failed(state.core, slot, kind, frame, id, std::move(identity).error(), *local.shared);
    Status encoded = recording::encode_record(state.core, thread, frame, kind, frames::value_kind_of(kind), value,
                                              local, id, site, intern, timestamp);
    if (!encoded) {
        thread.scratch.shrink_to(recording::SCRATCH_KEEP);
        return record_failed(state.core, slot, kind, frame, id, std::move(encoded).error(), *local.shared);
    }
    return Status();
}

// A program exception a plug-in kept for the frame's exit reaches the program whatever became of
// the frame's own record. It leaves the frame once more, as an unwind from the same place: that
// exit is not recorded again.
Result<Ref> end_with_kept_error(recording::Recorder& core, recording::RecordingThread& thread, EventKind kind,
                                PyFrameObject* frame, Status result, recording::PluginOutcome& plugins,
                                const selection::CodeMetadata& metadata) {
    if (!plugins.kept) return std::move(result).error();
    Status kept = recording::with_kept_error(core, std::move(result), plugins, frame, kind, &metadata);
    if (frames::is_closing(kind)) thread.frame_ids.abandon(reinterpret_cast<std::uintptr_t>(frame), true);
    return std::move(kept).error();
}

// Included code no plug-in watches: one record, straight into the thread's store. A closing event
// of a frame whose opening was never recorded (it was running before the monitor started) writes
// nothing. `stored` tells whether the frame's own record went into the store.
Status record_direct(MonitorState& state, MonitorThread& slot, PyFrameObject* frame, EventKind kind, PyObject* value,
                     selection::LocalCodeMetadata& local, bool& stored) {
    // A trace past max_trace_mb, or whose file can take no more, takes no more frames.
    if (state.core.trace_cut.load(std::memory_order_relaxed)) return Status();
    recording::RecordingThread& thread = slot.recording;
    auto key = reinterpret_cast<std::uintptr_t>(frame);
    frames::ClockReading now = frames::read_clock();
    frames::FrameId id;
    if (frames::is_closing(kind)) {
        if (abandoned_exit(slot, kind, key)) return Status();
        std::optional<frames::FrameId> known = thread.frame_ids.get_option(key);
        if (!known) return Status();
        id = *known;
    } else {
        id = thread.frame_ids.get_or_set(kind, key, now.millis);
    }
    Status encoded = encode_own_record(state, slot, frame, kind, value, local, id, now.timestamp, true);
    if (!encoded) return encoded;
    NamedRecord own{"frame", Ref(), &thread.scratch};
    Status pushed = recording::push_frame_data(state.core, thread, std::span<const NamedRecord>(&own, 1), kind);
    thread.scratch.shrink_to(recording::SCRATCH_KEEP);
    if (!pushed) return record_failed(state.core, slot, kind, frame, id, std::move(pushed).error(), *local.shared);
    stored = true;
    return Status();
}

// How the plug-ins registered for the code's name regard it: whether one of them applies to its
// file, and whether one that applies looks at this kind of event at all.
struct Watch {
    bool applies = false;
    bool admits = false;
};

Watch plugin_watch(MonitorState& state, const selection::CodeMetadata& metadata, EventKind kind) {
    Watch watch;
    if (!metadata.has_plugins) return watch;
    auto plugins = state.core.plugins.lock();
    auto found = plugins->find(metadata.co_name);
    if (found == plugins->end()) return watch;
    for (const auto& processor : found->second) {
        if (!processor->applies_to_file(metadata.co_filename)) continue;
        watch.applies = true;
        if (processor->admits(static_cast<int>(kind))) {
            watch.admits = true;
            break;
        }
    }
    return watch;
}

// Code watched by plug-ins: their records, then the frame's own record when the code is included,
// stored as one batch (which is where test boundaries start and end traces).
Result<Ref> record_batch(MonitorState& state, MonitorThread& slot, PyFrameObject* frame, EventKind kind,
                         PyObject* value, ResolvedCode& resolved, bool& own_stored) {
    recording::RecordingThread& thread = slot.recording;
    selection::LocalCodeMetadata& local = resolved.metadata();
    const selection::CodeMetadata& metadata = *local.shared;
    auto key = reinterpret_cast<std::uintptr_t>(frame);
    if (abandoned_exit(slot, kind, key)) return Ref::none();

    recording::PluginOutcome plugins;
    if (metadata.has_plugins) {
        auto ran = recording::run_plugins(state.core, thread, frame, kind, value, metadata);
        if (!ran) return std::move(ran).error();
        plugins = std::move(ran).value();
    }
    std::optional<frames::FrameId> id;
    if (resolved.included) {
        if (!state.core.trace_cut.load(std::memory_order_relaxed)) {
            frames::ClockReading now = frames::read_clock();
            id = thread.frame_ids.get_or_set(kind, key, now.millis);
            bool intern = !recording::names_test_boundary(plugins.records);
            Status encoded = encode_own_record(state, slot, frame, kind, value, local, *id, now.timestamp, intern);
            if (!encoded) return end_with_kept_error(state.core, thread, kind, frame, std::move(encoded), plugins, metadata);
            plugins.records.push_back(NamedRecord{"frame", Ref(), &thread.scratch});
        }
    } else if (plugins.records.empty()) {
        if (plugins.kept) return std::move(*plugins.kept);
        // A matcher that said no this time may say yes next time: the location stays on as long as
        // one of its processors looks at this kind of event.
        if (plugin_watch(state, metadata, kind).admits) return Ref::none();
        return state.disable_outside_filters(kind);
    }
    Status stored = recording::push_frames(state.core, thread, kind, plugins.records);
    thread.scratch.shrink_to(recording::SCRATCH_KEEP);
    if (!stored) {
        if (frames::is_closing(kind)) {
            stored = after_recorded_exit(state.core, slot, kind, frame, std::move(stored), metadata);
        } else if (id) {
            stored = recording::abandon_entry(thread, kind, frame, *id, std::move(stored).error());
        }
    } else {
        own_stored = id.has_value();
    }
    if (!plugins.kept) {
        if (!stored) return std::move(stored).error();
        return Ref::none();
    }
    return end_with_kept_error(state.core, thread, kind, frame, std::move(stored), plugins, metadata);
}

}  // namespace

Result<Ref> monitor_event(MonitorState& state, MonitorThread& slot, PyCodeObject* code, PyObject* value,
                          EventKind kind) {
    ResolvedCode resolved;
    Result<bool> known = resolve(state, slot, code, resolved);
    if (!known) return std::move(known).error();
    if (!known.value()) return state.disable_answer(kind);
    const selection::CodeMetadata& metadata = *resolved.metadata().shared;

    bool direct = resolved.included && !metadata.has_plugins;
    if (!resolved.included && !plugin_watch(state, metadata, kind).applies) {
        return resolved.cached ? state.disable_answer(kind) : state.disable_outside_filters(kind);
    }

    // The frame that produced the event: callbacks are C calls, which push no frame of their own.
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) return PyError::make(PyExc_TypeError, "'NoneType' object cannot be converted to 'PyFrame'");
    Ref held = Ref::take(reinterpret_cast<PyObject*>(frame));

    // A trace point's return holds the flush back until its records are copied: a flush right
    // after the return could move them into a sub-trace.
    const bool trace_point = is_trace_point(state, metadata);
    recording::HeldFlush flush_hold(slot.recording, trace_point && kind == EventKind::Return);
    bool own_stored = false;
    Result<Ref> result = Ref::none();
    if (direct) {
        Status recorded = record_direct(state, slot, frame, kind, value, resolved.metadata(), own_stored);
        if (!recorded) result = std::move(recorded).error();
    } else {
        result = record_batch(state, slot, frame, kind, value, resolved, own_stored);
    }
    if (!trace_point) return result;
    if (!own_stored) {
        trace_point_unrecorded(slot, frame, kind);
        return result;
    }
    Status handled = trace_point_event(state, slot, frame, kind, metadata);
    if (flush_hold.release()) {
        Status flushed = recording::flush_if_due(state.core, slot.recording);
        if (handled) handled = std::move(flushed);
    }
    if (!handled && result) return std::move(handled).error();
    return result;
}

}  // namespace quib::monitoring
