// Storing one event's records in the current trace: the thread's frame store, the test boundaries
// of one-trace-per-test mode, and the thread's identity.
#pragma once

#include "frames/event_kind.hpp"
#include "recording/recorder.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quib::recording {

// A record of one event and what kind of record it is ("frame" for the frame's own record, a plug-in
// type otherwise).
struct NamedRecord {
    std::string name;
    py::Ref bytes;                    // plug-in records
    const values::ByteBuffer* frame;  // the frame's own record (in the thread's scratch buffer)

    std::span<const std::uint8_t> data() const;
};

// The thread identity text of the calling thread (cached per thread; refilled after a fork, when
// the capture inherited from the parent is switched to memory).
py::Result<const std::string*> thread_id(Recorder& core, RecordingThread& thread);

// Stores the records of one event in order, handling "start_test" and "end_test". A closing
// event's records are stored in reverse, so that the frame's own record comes before the plug-in
// records that surround it.
py::Status push_frames(Recorder& core, RecordingThread& thread, frames::EventKind kind,
                       std::vector<NamedRecord>& records);

// Appends one batch of records to the calling thread's frame store. `kind` is the event's kind when
// the batch holds the frame's own record, and nothing when it holds only plug-in records: what
// subtree bookkeeping after the append goes by.
py::Status push_frame_data(Recorder& core, RecordingThread& thread, std::span<const NamedRecord> records,
                           std::optional<frames::EventKind> kind);

}  // namespace quib::recording
