// The records plug-ins add to an event: each processor registered for the code's name whose path
// fragment occurs in its file runs when it matches the event, with the thread's hooks suspended.
#pragma once

#include "frames/event_kind.hpp"
#include "recording/event_store.hpp"
#include "recording/recorder.hpp"

#include <optional>
#include <vector>

namespace quib::recording {

struct PluginOutcome {
    std::vector<NamedRecord> records;
    std::optional<py::PyError> kept;  // a program exception of a return or unwind, raised at the end
};

// Runs the processors for this event. A processor's failure that does not reach the program is
// logged and the next one runs. One that reaches the program ends an opening event (its frame id
// is forgotten) and is returned; on a return or unwind the first is kept for the end of the event,
// after the frame's own record, and the others run on.
py::Result<PluginOutcome> run_plugins(Recorder& core, RecordingThread& slot, PyFrameObject* frame,
                                      frames::EventKind kind, PyObject* value, const selection::CodeMetadata& metadata);

// The event's result once the frame's own record is stored or has failed: a program exception a
// plug-in kept for the end of the event reaches the program whatever became of the record. A
// failure of the record is then logged, or dropped when it belongs to the program as well (the
// program sees the first of them).
py::Status with_kept_error(Recorder& core, py::Status result, PluginOutcome& plugins, PyFrameObject* frame,
                           frames::EventKind kind, const selection::CodeMetadata* metadata);

// Whether one of the records starts or ends a test. Such an event's own record is written without
// interning: the trace changes during the event, and a value published into one trace's capture
// must not be referred to from another's.
bool names_test_boundary(const std::vector<NamedRecord>& records);

}  // namespace quib::recording
