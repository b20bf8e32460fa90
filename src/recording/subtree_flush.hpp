// Subtree flushing: once a thread has buffered `flush_subtree_bytes` of records in the current
// trace, its largest finished subtrees are cut out of its store, saved at once as traces of their
// own (sub-traces, whose root trace id is the running trace's), and each replaced by one
// "subtree_flushed" marker record that names its sub-trace. Recording goes on meanwhile. Both
// tracers call these from their push path; the bookkeeping state is the thread's (see
// subtree_tracking.hpp).
//
// Locks in a pass, outermost first: the trace id lock, held for one candidate's drain, save and
// marker, so that a save never swaps the stores in between; under it the frame stores, the thread
// map, the root trace id, the trace name and the capture, each taken and released in turn. The
// sub-trace's frames are copied and written without the interpreter lock.
#pragma once

#include "frames/event_kind.hpp"
#include "recording/recorder.hpp"
#include "storage/frame_store.hpp"

#include <optional>
#include <span>
#include <string>

namespace quib::recording {

struct NamedRecord;

// The bookkeeping after one batch was appended to the thread's store: counts its bytes and, from
// the low-water mark on, opens a stack entry for a call batch, closes the top entry for a closing
// batch (its range joins its parent's run) and adds a batch of plug-in records (`kind` nothing) as
// a finished range of its own. Then runs a flush pass when one is due. `generation` is the
// recorder's subtree generation read together with the append (under the stores' lock), so that
// the indexes belong to the store the batch went into.
py::Status note_appended_batch(Recorder& core, RecordingThread& slot, const storage::AppendResult& appended,
                               std::optional<frames::EventKind> kind, std::span<const NamedRecord> records,
                               std::uint64_t generation);

// The flush pass: when the thread holds at least the threshold, flushes the largest runs until it
// holds at most half of it or no run is left. A failure (the sub-trace could not be saved, the
// marker not inserted) leaves the thread's records as they were and is returned; the thread then
// tries again only after it has buffered more.
py::Status flush_if_due(Recorder& core, RecordingThread& slot);

// Holds the thread's flush passes back for a scope (a trace point copies a call's records first).
// `release` ends the hold early and says whether there was one, so that the caller runs the pass
// it held back.
class HeldFlush {
public:
    HeldFlush(RecordingThread& slot, bool hold) noexcept : slot_(slot), held_(hold && !slot.subtrees.hold) {
        if (held_) slot_.subtrees.hold = true;
    }
    ~HeldFlush() { release(); }
    HeldFlush(const HeldFlush&) = delete;
    HeldFlush& operator=(const HeldFlush&) = delete;
    bool release() noexcept {
        if (!held_) return false;
        slot_.subtrees.hold = false;
        held_ = false;
        return true;
    }

private:
    RecordingThread& slot_;
    bool held_;
};

// Forgets every thread's stack and runs: the stores they index are being swapped. Called with the
// stores' lock held, so that a thread's next batch sees the new generation with the new store.
void reset_subtree_tracking(Recorder& core) noexcept;

// The marker record that replaces a flushed range: a map of exactly seven entries, "type",
// "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count", "timestamp".
storage::Bytes subtree_marker(std::string_view name, std::string_view subtrace_id, std::uint64_t flushed_bytes,
                              std::uint64_t segment_count);

// The "co_name" of a frame record, "<unknown>" when it has none that is a string.
std::string record_code_name(std::span<const std::uint8_t> record);

}  // namespace quib::recording
