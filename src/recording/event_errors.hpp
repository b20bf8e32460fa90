// What happens to the errors of one recorded event. An error that belongs to the program (see
// diagnostics::reaches_program) may be raised into it; every other one is logged and the event is
// dropped, so that recording never changes what the program does.
#pragma once

#include "frames/event_kind.hpp"
#include "frames/frame_id.hpp"
#include "recording/recorder.hpp"

namespace quib::recording {

// Logs a failed event through diagnostics::log_warning, with the frame's locals as text and the
// code's file and name (empty when the code's metadata was not known yet).
void log_error(py::PyError error, PyFrameObject* frame, frames::EventKind kind, const selection::CodeMetadata* metadata);

// An opening event that will not be recorded after all, because its error reaches the program:
// its frame id and its call-frame entry are forgotten, so that its closing event is not paired
// with anything. Other events and errors are left alone. Returns the error.
py::PyError abandon_entry(RecordingThread& slot, frames::EventKind kind, PyFrameObject* frame,
                          const frames::FrameId& id, py::PyError error);

// keep_recorded_event's answer for a failure.
py::Status keep_failed_store(py::Status stored, PyFrameObject* frame, frames::EventKind kind,
                             const selection::CodeMetadata* metadata);

// What happens to the result of storing an event's records: a failure that reaches the program is
// raised on a closing event, unless the frame may resume (a generator or coroutine), where raising
// would change where the program sees it; on an opening event, or in a frame that may resume, it
// is logged and dropped. Other failures come back for the caller to log.
inline py::Status keep_recorded_event(py::Status stored, PyFrameObject* frame, frames::EventKind kind,
                                      const selection::CodeMetadata* metadata) {
    if (stored) return stored;
    return keep_failed_store(std::move(stored), frame, kind, metadata);
}

}  // namespace quib::recording
