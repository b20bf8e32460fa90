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

}  // namespace quib::recording
