#include "recording/recorder.hpp"

namespace quib::recording {

Recorder::Recorder()
    : capture(std::make_shared<storage::ValueInterningContext::CaptureSlot>("trace capture mutex poisoned")) {}

Recorder::~Recorder() = default;

std::shared_ptr<storage::TraceCapture> Recorder::current_capture() { return *capture->lock(); }

std::shared_ptr<storage::TraceCapture> Recorder::new_capture(const std::string& id) {
    std::shared_ptr<storage::TraceCapture> made = storage::TraceCapture::for_trace(db_path, id, start_time);
    if (made) made->set_size_cap(max_trace_bytes);
    return made;
}

int traverse(Recorder& core, visitproc visit, void* arg) {
    Py_VISIT(core.settings.get());
    if (int visited = core.config.traverse(visit, arg)) return visited;
    Py_VISIT(core.current_thread.get());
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
    if (slot.busy) return 0;
    Py_VISIT(slot.thread.thread.get());
    for (const frames::CallFrameEntry& entry : slot.call_frames.entries()) Py_VISIT(entry.frame.get());
    return 0;
}

}  // namespace quib::recording
