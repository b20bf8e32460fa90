/*
 * Runs the plug-in processors registered under the code's name for one event, collecting their
 * records and sorting their failures. A failure that does not reach the program is logged. One
 * that does either ends a non-return, non-unwind event at once or, on return and unwind, is held
 * until the frame's own record is stored. with_kept_error then merges a held error with the
 * record's outcome.
 */
#include "recording/plugin_records.hpp"

#include "diagnostics/report_panic.hpp"
#include "recording/event_errors.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// Events whose plug-in errors wait until the frame's own record is stored: the frame is leaving,
// and its record is still worth having.
bool holds_program_errors(frames::EventKind kind) noexcept {
    return kind == frames::EventKind::Return || kind == frames::EventKind::Unwind;
}

}  // namespace

Result<PluginOutcome> run_plugins(Recorder& core, RecordingThread& slot, PyFrameObject* frame, frames::EventKind kind,
                                  PyObject* value, const selection::CodeMetadata& metadata) {
    PluginOutcome outcome;
    std::vector<std::shared_ptr<selection::PluginProcessor>> processors;
    {
        // The processor list is copied under the plug-ins lock, and the lock is released before
        // any processor runs, so no processor's Python code runs while it is held.
        auto plugins = core.plugins.lock();
        auto found = plugins->find(metadata.co_name);
        if (found != plugins->end()) processors = found->second;
    }
    int event = static_cast<int>(kind);
    PyObject* frame_object = reinterpret_cast<PyObject*>(frame);
    for (const auto& processor : processors) {
        if (!processor->applies_to_file(metadata.co_filename)) continue;
        // Scoped to one processor: the hooks come back before the next processor's file check and
        // after each failure is handled.
        runtime::Suspension suspension;
        std::optional<PyError> failure;
        Result<bool> matched = processor->matches_event(frame_object, event, value);
        if (!matched) {
            failure = std::move(matched).error();
        } else if (matched.value()) {
            Result<Ref> call_sites = slot.call_frames.snapshot_call_site_frames();
            if (!call_sites) {
                failure = std::move(call_sites).error();
            } else {
                auto record = processor->process(frame_object, event, value, call_sites->get(), core.lightweight_repr,
                                                 *core.serializer, core.safe_values);
                if (!record) {
                    failure = std::move(record).error();
                } else if (record.value()) {
                    // A processor that returns no record adds nothing. A plug-in record carries
                    // its own bytes and a null frame pointer.
                    outcome.records.push_back(NamedRecord{std::move(record.value()->type),
                                                          std::move(record.value()->bytes), nullptr});
                }
            }
        }
        if (!failure) continue;
        if (!diagnostics::reaches_program(*failure)) {
            log_error(core, std::move(*failure), frame, kind, &metadata);
            continue;
        }
        if (!holds_program_errors(kind)) {
            // On an opening event the frame's id is forgotten so its later closing event pairs
            // with nothing; any other non-return, non-unwind event just returns the error.
            if (!frames::is_closing(kind)) slot.frame_ids.abandon(reinterpret_cast<std::uintptr_t>(frame), false);
            return std::move(*failure);
        }
        // Only the first program error is kept. Later ones are dropped without logging, and the
        // loop goes on so the remaining processors still add their records.
        if (!outcome.kept) outcome.kept = std::move(*failure);
    }
    return outcome;
}

py::Status with_kept_error(Recorder& core, py::Status result, PluginOutcome& plugins, PyFrameObject* frame,
                           frames::EventKind kind, const selection::CodeMetadata* metadata) {
    if (!plugins.kept) return result;
    // The record's own failure is logged only when it stays inside the recorder; the kept plug-in
    // error is returned either way.
    if (!result && !diagnostics::reaches_program(result.error())) {
        log_error(core, std::move(result).error(), frame, kind, metadata);
    }
    return std::move(*plugins.kept);
}

bool names_test_boundary(const std::vector<NamedRecord>& records) {
    for (const NamedRecord& record : records) {
        if (record.name == "start_test" || record.name == "end_test") return true;
    }
    return false;
}

}  // namespace quib::recording
