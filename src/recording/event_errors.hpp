// What happens to the errors of one recorded event. An error that belongs to the program (see
// diagnostics::reaches_program) may be raised into it; every other one is logged and the event is
// dropped, so that recording never changes what the program does.
#pragma once

#include "frames/event_kind.hpp"
#include "frames/frame_id.hpp"
#include "recording/recorder.hpp"

#include <optional>

namespace quib::recording {

// Counts a failed event under its kind of error (the exception's type). The first of each kind in
// a trace is logged through diagnostics::log_warning, naming the code's file and function (empty
// when the code's metadata was not known yet), the event and the error; the rest are reported in
// one line when the trace is saved (report_event_errors). Nothing of the program's runs for it:
// no locals are shown, and an exception of a Python class is named, not turned into text.
void log_error(Recorder& core, py::PyError error, PyFrameObject* frame, frames::EventKind kind,
               const selection::CodeMetadata* metadata);
// The same for a caller that can raise into the program: an exception that reaches it, raised by
// the logging package's code (a Ctrl-C landing there), is returned instead of reported.
[[nodiscard]] std::optional<py::PyError> log_error_unless_interrupted(Recorder& core, py::PyError error,
                                                                      frames::EventKind kind,
                                                                      const selection::CodeMetadata* metadata);

// The line about the events of trace `trace_id` that failed beyond the first of their kind, if
// any; the counts start again for the next trace.
void report_event_errors(Recorder& core, std::string_view trace_id);

// An opening event that will not be recorded after all, because its error reaches the program:
// its frame id and its call-frame entry are forgotten, so that its closing event is not paired
// with anything. Other events and errors are left alone. Returns the error.
py::PyError abandon_entry(RecordingThread& slot, frames::EventKind kind, PyFrameObject* frame,
                          const frames::FrameId& id, py::PyError error);

// keep_recorded_event's answer for a failure.
py::Status keep_failed_store(Recorder& core, py::Status stored, PyFrameObject* frame, frames::EventKind kind,
                             const selection::CodeMetadata* metadata);

// What happens to the result of storing an event's records: a failure that reaches the program is
// raised on a closing event, unless the frame may resume (a generator or coroutine), where raising
// would change where the program sees it; on an opening event, or in a frame that may resume, it
// is logged and dropped. Other failures come back for the caller to log.
inline py::Status keep_recorded_event(Recorder& core, py::Status stored, PyFrameObject* frame, frames::EventKind kind,
                                      const selection::CodeMetadata* metadata) {
    if (stored) return stored;
    return keep_failed_store(core, std::move(stored), frame, kind, metadata);
}

}  // namespace quib::recording
