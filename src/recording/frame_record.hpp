// The frame's own record of one event, encoded with the recorder's value settings into the
// thread's scratch buffer (reused from event to event).
#pragma once

#include "frames/event_kind.hpp"
#include "frames/frame_writer.hpp"
#include "recording/recorder.hpp"

#include <optional>

namespace quib::recording {

// Scratch buffers larger than this are released after the event instead of being kept.
inline constexpr std::size_t SCRATCH_KEEP = 16384;

// `value` fills the record's value slot as `value_kind` says; `intern` chooses value interning for
// this record; `timestamp` is the event's clock reading. On failure the buffer holds nothing.
py::Status encode_record(Recorder& core, RecordingThread& slot, PyFrameObject* frame, frames::EventKind kind,
                         frames::ValueKind value_kind, PyObject* value, selection::LocalCodeMetadata& local,
                         const frames::FrameId& id, const std::optional<frames::CallSite>& site, bool intern,
                         double timestamp);

}  // namespace quib::recording
