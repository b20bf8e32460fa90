// What a thread keeps to find finished subtrees worth moving out of memory (subtree flushing), and
// the rules over it that do not touch the store: runs of finished siblings, the choice of the run to
// flush, and moving store indexes down after a flushed range became one marker record.
//
// A thread counts the bytes it appends. Below the low-water mark that is all it does; from there on
// it keeps a stack of the calls it saw open (bottom first, under a "<root>" sentinel that collects
// calls whose caller is not on the stack) and, per stack entry, the run of consecutive finished
// children. A run never contains the start of a call still running, so it can be cut out of the
// store as a whole. All of it is the thread's own: only the thread itself reads or changes it, and
// a save (or a test boundary) forgets it by advancing the recorder's subtree generation, which every
// thread notices at its next batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib::recording {

// A run of finished children of one call: the store records [start, end), and the unit flushed.
struct FlushCandidate {
    std::string name;  // the code name of the run's first child
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;
    std::uint64_t segment_count = 0;  // children merged into the run, at least 1
};

// One call that has not returned yet.
struct OpenSubtree {
    std::string name;
    std::optional<FlushCandidate> run;
    std::uint64_t start_index = 0;    // store index of the first record of the call's batch
    std::uint64_t bytes_at_open = 0;  // the thread's byte count just before that batch
};

inline constexpr std::string_view ROOT_NAME = "<root>";
inline constexpr std::string_view UNKNOWN_NAME = "<unknown>";

// A trace-point call that has not returned: where its record is in the thread's store. A flush
// moves it with the records after the flushed range.
struct TracePointMark {
    std::uintptr_t frame = 0;
    std::uint64_t index = 0;
    std::uint64_t epoch = 0;  // the stores' epoch it was taken under
};

// The thread's flush state.
struct SubtreeState {
    std::uint64_t generation = 0;  // the recorder's subtree generation the fields were counted under
    std::uint64_t bytes = 0;       // bytes appended under it, lowered by each flush
    bool tracking = false;         // the count reached the low-water mark: the stack is kept
    bool flushing = false;         // a flush pass of this thread is running
    bool hold = false;             // the pass waits until a trace point has copied its records
    std::uint64_t retry_at = 0;    // after a failed pass, no new one before bytes reach this
    std::vector<OpenSubtree> stack;
    std::vector<TracePointMark> trace_points;

    // Forgets the counting and the stack (the stores were swapped); trace-point marks stay, their
    // epoch tells whether they still hold.
    void restart(std::uint64_t new_generation);
};

// Offers the finished range [start, end) to the run of the stack's top entry: it extends the run
// when it starts where the run ends, else starts a new run. A range of no bytes is never a
// candidate. An empty stack is an internal failure ("root sentinel missing").
void record_closed_segment(std::vector<OpenSubtree>& stack, std::uint64_t start, std::uint64_t end,
                           std::uint64_t bytes, std::string name);

// The position of the entry whose run has the most bytes; on equal bytes the one nearest the
// bottom. Nothing when no entry has a run.
std::optional<std::size_t> choose_candidate(const std::vector<OpenSubtree>& stack);

// After the records [start, end) became one record of `marker_bytes` in place of `drained_bytes`:
// entries, runs and trace-point marks at or after `end` move down by end - start - 1 positions
// (entries' byte counts by the difference in bytes); marks inside the range are dropped. Entries
// and runs before the range keep their places.
void shift_after_flush(SubtreeState& state, std::uint64_t start, std::uint64_t end, std::uint64_t marker_bytes,
                       std::uint64_t drained_bytes);

}  // namespace quib::recording
