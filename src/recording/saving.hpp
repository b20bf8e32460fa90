// Ending the current trace: saving it to the host's database, or building its container bytes.
// Either way the tracer goes on recording into the next trace, under a trace id of its own: a
// trace file is named by its id, and a second save under the same id would replace the first.
#pragma once

#include "recording/recorder.hpp"

namespace quib::recording {

// What one finished trace is made of, taken out of the recorder in one step.
struct TraceInputs {
    std::string trace_id;
    std::string root_trace_id;
    TraceStores stores;
    std::map<std::string, py::Ref> threads;
    std::shared_ptr<storage::TraceCapture> capture;
    std::vector<storage::PublishedValue> values;
};

// The tracer's save(): nothing after an internal failure.
py::Result<py::Ref> save(Recorder& core);
// The tracer's build_trace(): the container bytes, or RuntimeError after an internal failure.
py::Result<py::Ref> build_trace(Recorder& core);
// The save shared by save() and test ends. Storage OSErrors are logged and swallowed; other errors
// are returned.
py::Status save_in_db(Recorder& core);
// A new trace with a fresh id (a test starts in one-trace-per-test mode).
py::Status start_new_trace(Recorder& core);

// Swaps the current trace's stores, thread map and capture for fresh ones and hands back the old
// ones with the trace's ids and the values its capture published. The next trace gets a new id;
// an inherited capture (this is a forked child) is kept in memory, and its trace gets a new id too.
TraceInputs take_trace_inputs(Recorder& core);

}  // namespace quib::recording
