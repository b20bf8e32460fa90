// A code object's metadata as an event needs it: the thread's own copy first (no lock), then the
// tracer's shared cache, then worked out once and offered to the cache. Code that is excluded
// and watched by no plug-in goes into the thread's excluded set, which the tracer checks before
// anything else.
#pragma once

#include "recording/recorder.hpp"

namespace quib::recording {

selection::LocalCodeMetadata* code_metadata_uncached(Recorder& core, RecordingThread& thread, PyCodeObject* code);

// This thread's metadata of the code, or nullptr when the code is excluded (the event ends).
inline selection::LocalCodeMetadata* code_metadata(Recorder& core, RecordingThread& thread, PyCodeObject* code) {
    auto local = thread.code_metadata.map.find(reinterpret_cast<std::uintptr_t>(code));
    if (local != thread.code_metadata.map.end()) return &local->second;
    return code_metadata_uncached(core, thread, code);
}

}  // namespace quib::recording
