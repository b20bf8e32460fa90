/*
 * Implements the Recorder's capture access, its settings copy and the garbage collector's
 * traversal of a recorder and of one thread's slot. The current capture sits in one locked shared
 * slot, handed to the interning context at construction, so records and interned values publish
 * into the same capture. Traversal visits only what it can reach without waiting on a lock.
 */
#include "recording/recorder.hpp"

#include "diagnostics/log_warning.hpp"
#include "storage/trace_metadata.hpp"

#include <string>
#include <vector>

namespace quib::recording {

Recorder::Recorder()
    : capture(std::make_shared<storage::ValueInterningContext::CaptureSlot>("trace capture mutex poisoned")) {}

Recorder::~Recorder() = default;

// Returns a copy of the shared pointer taken under the slot's lock, so the caller's capture stays
// alive even if another thread swaps it.
std::shared_ptr<storage::TraceCapture> Recorder::current_capture() { return *capture->lock(); }

std::vector<storage::PublishedValue> Recorder::published_values() {
    std::shared_ptr<storage::TraceCapture> current = current_capture();
    if (!current) return {};
    std::vector<std::uint32_t> ids = current->published_value_ids();
    // Only the ids the current capture has published are looked up in the interning table.
    return interning.snapshot_ids(ids);
}

std::shared_ptr<storage::TraceCapture> Recorder::new_capture(const std::string& id) {
    std::shared_ptr<storage::TraceCapture> made = storage::TraceCapture::for_trace(db_path, id, start_time);
    // A null result is returned as it is, with no cap set.
    if (made) made->set_size_cap(max_trace_bytes);
    return made;
}

py::Status Recorder::keep_settings(PyObject* host_settings) {
    py::Result<py::Ref> copy = py::checked(PyDict_Copy(host_settings));
    if (!copy) return std::move(copy).error();
    settings = std::move(copy).value();
    py::Result<std::vector<std::string>> left_out = storage::settings_left_out_of_metadata(settings.get());
    if (!left_out) return std::move(left_out).error();
    if (!left_out->empty()) {
        std::string names;
        // Joins the names with commas, e.g. ["a", "b"] gives "a, b".
        for (const std::string& entry : *left_out) names += (names.empty() ? "" : ", ") + entry;
        diagnostics::log_warning("Quib records these settings in no trace: their values are not text, numbers, "
                                 "booleans, None, or arrays or tables of those: " + names);
    }
    return {};
}

int traverse(Recorder& core, visitproc visit, void* arg) {
    // Py_VISIT returns the visitor's nonzero result at once, ending the traversal; config's own
    // traverse result is passed on the same way.
    Py_VISIT(core.settings.get());
    if (int visited = core.config.traverse(visit, arg)) return visited;
    Py_VISIT(core.current_thread.get());
    // try_lock rather than lock: a collection that runs while these mutexes are held elsewhere
    // does not wait on them.
    if (auto plugins = core.plugins.try_lock()) {
        for (const auto& [name, processors] : **plugins) {
            for (const auto& processor : processors) {
                Py_VISIT(processor->build_context.get());
                Py_VISIT(processor->matcher.get());
                Py_VISIT(processor->processor.get());
            }
        }
    }
    if (auto map = core.thread_map.try_lock()) {
        for (const auto& [identity, thread] : (*map)->threads) Py_VISIT(thread.get());
    }
    return 0;
}

int traverse(const RecordingThread& slot, visitproc visit, void* arg) {
    // A busy slot is in the middle of an event and its call frames may be changing, so it is left
    // alone.
    if (slot.busy) return 0;
    Py_VISIT(slot.thread.thread.get());
    for (const frames::CallFrameEntry& entry : slot.call_frames.entries()) Py_VISIT(entry.frame.get());
    return 0;
}

}  // namespace quib::recording
