// The native record of one QuibProfiler: the recording core it drives and the per-thread slots of
// the threads that run its hook. Everything else, from settings to saving, is the core's.
#pragma once

#include "recording/recorder.hpp"
#include "runtime/per_thread.hpp"

namespace quib::profiler {

struct ProfilerState {
    recording::Recorder core;
    runtime::PerThread<recording::RecordingThread> threads;
};

}  // namespace quib::profiler
