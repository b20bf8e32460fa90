/*
 * Keeps the per-thread bookkeeping for subtree flushing that needs no store. record_closed_segment
 * grows runs on the top stack entry as calls finish. choose_candidate reads those runs when a
 * flush is due. shift_after_flush must run after the store was rewritten, so that the stack, the
 * runs and the trace-point marks agree with the store's new indexes.
 */
#include "recording/subtree_tracking.hpp"

#include "py/error.hpp"

#include <algorithm>

namespace quib::recording {

namespace {

// index + delta for a negative delta, 0 where it would go below 0.
std::uint64_t moved(std::uint64_t index, std::uint64_t down) noexcept { return index > down ? index - down : 0; }

}  // namespace

// Only counting and the stack start over; flushing, hold and trace_points are left as they are.
void SubtreeState::restart(std::uint64_t new_generation) {
    generation = new_generation;
    bytes = 0;
    tracking = false;
    retry_at = 0;
    stack.clear();
}

void record_closed_segment(std::vector<OpenSubtree>& stack, std::uint64_t start, std::uint64_t end,
                           std::uint64_t bytes, std::string name) {
    if (bytes == 0) return;
    if (stack.empty()) throw py::InternalFailure("root sentinel missing");
    std::optional<FlushCandidate>& run = stack.back().run;
    // A run belongs to the call on top, whose child just finished, and adjacent ranges merge. For
    // example, a run [10, 14) that meets [14, 20) becomes [10, 20) with segment_count 2, while a
    // range starting at 15 would replace the run.
    if (run && run->end == start) {
        run->end = end;
        run->bytes += bytes;
        run->segment_count += 1;
        return;
    }
    run = FlushCandidate{std::move(name), start, end, bytes, 1};
}

std::optional<std::size_t> choose_candidate(const std::vector<OpenSubtree>& stack) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (!stack[i].run) continue;
        // The strict comparison keeps the earlier, lower entry when bytes tie.
        if (!best || stack[i].run->bytes > stack[*best].run->bytes) best = i;
    }
    return best;
}

void shift_after_flush(SubtreeState& state, std::uint64_t start, std::uint64_t end, std::uint64_t marker_bytes,
                       std::uint64_t drained_bytes) {
    if (end <= start) return;
    // The range [start, end) is now one record: later indexes move down by end - start - 1.
    const std::uint64_t down = end - start - 1;
    for (OpenSubtree& entry : state.stack) {
        if (entry.start_index >= end) {
            entry.start_index = moved(entry.start_index, down);
            // The byte shift is marker_bytes - drained_bytes, split into two branches so that the
            // unsigned difference never wraps. For example, with 500 bytes drained and a 40-byte
            // marker, bytes_at_open drops by 460 and stops at 0.
            entry.bytes_at_open = marker_bytes >= drained_bytes
                                      ? entry.bytes_at_open + (marker_bytes - drained_bytes)
                                      : moved(entry.bytes_at_open, drained_bytes - marker_bytes);
        }
        if (entry.run && entry.run->start >= end) {
            entry.run->start = moved(entry.run->start, down);
            entry.run->end = moved(entry.run->end, down);
        }
    }
    std::erase_if(state.trace_points,
                  [&](const TracePointMark& mark) { return mark.index >= start && mark.index < end; });
    for (TracePointMark& mark : state.trace_points) {
        if (mark.index >= end) mark.index = moved(mark.index, down);
    }
}

}  // namespace quib::recording
