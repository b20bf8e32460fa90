/*
 * Keeps one thread's encoded frames. New frames accumulate in a FrameArena until its bytes reach
 * the seal threshold; then the sealed chunk is committed to the TraceCapture, which returns a
 * shared ChunkHandle, and a FrameSpan over that handle is appended. A store's frame order is its
 * spans (frames 0 to frame_count_) followed by the arena's unsealed frames, and each span's first
 * is its starting index, kept by normalize_spans. Edits seal the arena first, then rebuild the
 * span list from slices that share chunk handles instead of copying bytes. A failed commit sets
 * failed_, after which most operations return BrokenPipe.
 */
#include "storage/frame_store.hpp"

#include "runtime/arithmetic.hpp"
#include "storage/arena_pool.hpp"
#include "storage/trace_capture.hpp"

#include <algorithm>
#include <limits>

namespace quib::storage {

namespace {

// Span offsets and counts are u32, so chunk frame counts and merged span counts are kept below
// 2^32.
constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;

IoError invalid_index() { return IoError::make(IoErrorKind::InvalidInput, "invalid frame index"); }
IoError invalid_boundary() { return IoError::make(IoErrorKind::InvalidData, "invalid frame boundary"); }
IoError width_error() { return IoError::make(IoErrorKind::InvalidData, WIDTH_EXCEEDED); }

void append_spans(std::vector<FrameSpan>& into, std::vector<FrameSpan>&& from) {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The end offsets of the span's chunk, checked to cover the span.
IoResult<SharedEnds> span_ends(const FrameSpan& span) {
    // One ends() call per span, which may read the file. offset + count must fit in both the
    // chunk's frame count and its ends; for example, offset 3 with count 2 needs at least 5 ends.
    IoResult<SharedEnds> ends = span.chunk->ends();
    if (!ends) return ends;
    const std::uint64_t last = std::uint64_t{span.offset} + span.count;
    if (last > span.chunk->frame_count() || last > ends.value()->size()) return invalid_index();
    return ends;
}

// Where frame `i` of a chunk lies in the chunk's frame bytes.
IoResult<std::pair<std::uint64_t, std::uint64_t>> bounds(const std::vector<std::uint64_t>& ends, std::uint64_t i) {
    // Frame i starts where frame i - 1 ended, and frame 0 starts at 0. With ends {4, 9, 9}, frame
    // 2 is the empty range [9, 9). The caller keeps i within ends; decreasing ends are rejected.
    std::uint64_t start = i == 0 ? 0 : ends[i - 1];
    if (ends[i] < start) return invalid_boundary();
    return std::pair{start, ends[i]};
}

// The encoded size of the frames the spans cover.
IoResult<std::uint64_t> spans_bytes(const std::vector<FrameSpan>& spans) {
    std::uint64_t sum = 0;
    for (const FrameSpan& span : spans) {
        IoResult<SharedEnds> ends = span_ends(span);
        if (!ends) return std::move(ends).error();
        for (std::uint64_t i = span.offset; i < std::uint64_t{span.offset} + span.count; ++i) {
            auto frame = bounds(*ends.value(), i);
            if (!frame) return std::move(frame).error();
            std::uint64_t size = frame->second - frame->first;
            if (sum > std::numeric_limits<std::uint64_t>::max() - size) return width_error();
            sum += size;
        }
    }
    return sum;
}

}  // namespace

namespace {

// The room is at least the capped threshold plus ARENA_SLACK. The buffer comes from the arena
// pool.
void reserve_arena(Bytes& bytes, std::vector<std::uint64_t>& ends, std::uint64_t threshold) {
    // Twice the threshold (up to a megabyte): a block that size is one the allocator maps and
    // unmaps on its own instead of keeping it in its heap once freed by the writer thread.
    const std::uint64_t room = std::max<std::uint64_t>(std::min<std::uint64_t>(threshold * 2, ARENA_INITIAL_CAPACITY),
                                                       std::min<std::uint64_t>(threshold, ARENA_INITIAL_CAPACITY) + ARENA_SLACK);
    bytes = take_arena_buffer(room);
    ends.reserve(ARENA_INITIAL_FRAMES);
}

}  // namespace

FrameArena::FrameArena(std::uint32_t token, std::uint64_t threshold) : seal_threshold(threshold), thread_token(token) {
    reserve_arena(bytes, ends, threshold);
}

std::optional<SealedChunk> FrameArena::seal() {
    // An empty arena yields nothing, so callers may seal unconditionally. Each sealed chunk takes
    // the next sequence number of this arena.
    if (ends.empty()) return std::nullopt;
    SealedChunk chunk;
    chunk.frame_count = ends.size();
    chunk.bytes = share_arena_buffer(std::move(bytes));
    chunk.ends = std::make_shared<const std::vector<std::uint64_t>>(std::move(ends));
    chunk.sequence = next_sequence++;
    chunk.thread_token = thread_token;
    // A moved-from vector has an unspecified state; assigning {} makes it empty before
    // reserve_arena refills it.
    ends = {};
    reserve_arena(bytes, ends, seal_threshold);
    return chunk;
}

// Drops empty spans and merges a span into the previous one when both share a chunk, their offsets
// are contiguous and the merged count stays below 2^32. It then renumbers first cumulatively. For
// example, A[0,3) + A[3,5) + B count 2 becomes A offset 0 count 5 with first 0, then B with first
// 5, and the function returns 7.
std::uint64_t normalize_spans(std::vector<FrameSpan>& spans) {
    std::vector<FrameSpan> merged;
    merged.reserve(spans.size());
    for (FrameSpan& span : spans) {
        if (span.count == 0) continue;
        if (!merged.empty()) {
            FrameSpan& last = merged.back();
            if (last.chunk == span.chunk && std::uint64_t{last.offset} + last.count == span.offset &&
                std::uint64_t{last.count} + span.count < U32_LIMIT) {
                last.count += span.count;
                continue;
            }
        }
        merged.push_back(std::move(span));
    }
    std::uint64_t total = 0;
    for (FrameSpan& span : merged) {
        span.first = total;
        total += span.count;
    }
    spans = std::move(merged);
    return total;
}

FrameStore::FrameStore(std::uint32_t thread_token, std::shared_ptr<TraceCapture> capture, std::uint64_t seal_threshold)
    : arena_(std::in_place, thread_token, seal_threshold),
      name_index_(TraceNameIndex{}),
      capture_(std::move(capture)),
      thread_token_(thread_token) {}

IoStatus FrameStore::check_not_failed() const {
    if (failed_) return IoError::make(IoErrorKind::BrokenPipe, "frame store writer failed");
    return {};
}

// insert_store clears both arena_ and capture_ of the store it consumes, so appending to it
// reports a retired store. Having no arena but a capture reports a detached range.
void FrameStore::check_can_append() const {
    if (!arena_) {
        throw py::InternalFailure(capture_ ? "cannot append to a detached frame range"
                                           : "cannot append to a retired frame store");
    }
    if (!capture_) throw py::InternalFailure("cannot append to a retired frame store");
}

// The count and overflow checks, and any capture error, set failed_ for good. The new span starts
// at index frame_count_ with offset 0 and covers the whole chunk.
IoStatus FrameStore::commit_chunk(SealedChunk chunk) {
    if (!capture_) return IoError::make(IoErrorKind::BrokenPipe, "frame store retired");
    std::uint64_t count = chunk.frame_count;
    // Checked before the chunk goes to the writer, so that no frame is written that the spans
    // could not cover.
    if (count >= U32_LIMIT || frame_count_ > std::numeric_limits<std::uint64_t>::max() - count) {
        failed_ = true;
        return width_error();
    }
    IoResult<std::shared_ptr<ChunkHandle>> handle = capture_->commit_chunk(std::move(chunk));
    if (!handle) {
        failed_ = true;
        return std::move(handle).error();
    }
    spans_.push_back(FrameSpan{std::move(handle).value(), frame_count_, 0, static_cast<std::uint32_t>(count)});
    frame_count_ += count;
    return {};
}

IoStatus FrameStore::seal_and_commit() {
    if (!arena_) return {};
    std::optional<SealedChunk> chunk = arena_->seal();
    if (!chunk) return {};
    return commit_chunk(std::move(*chunk));
}

IoStatus FrameStore::after_append(std::uint64_t size) {
    // byte_total_ grows only after any needed commit has succeeded, and it saturates instead of
    // wrapping.
    if (arena_->bytes.size() >= arena_->seal_threshold) {
        IoStatus committed = seal_and_commit();
        if (!committed) return committed;
    }
    byte_total_ = runtime::saturating_add(byte_total_, size);
    return {};
}

IoResult<AppendResult> FrameStore::append_serialized(std::span<const std::uint8_t> frame) {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    // Appending to a detached or retired store throws instead of returning an error.
    check_can_append();
    std::uint64_t index = total_frames();
    arena_->bytes.insert(arena_->bytes.end(), frame.begin(), frame.end());
    arena_->ends.push_back(arena_->bytes.size());
    IoStatus committed = after_append(frame.size());
    if (!committed) return std::move(committed).error();
    return AppendResult{index, index + 1, frame.size()};
}

IoResult<AppendResult> FrameStore::append_many(std::span<const std::span<const std::uint8_t>> frames) {
    // Stops at the first failing frame; frames before it stay appended. The byte count is a
    // difference of saturating totals.
    std::uint64_t first = total_frames();
    std::uint64_t bytes_before = byte_total_;
    for (std::span<const std::uint8_t> frame : frames) {
        IoResult<AppendResult> appended = append_serialized(frame);
        if (!appended) return std::move(appended).error();
    }
    return AppendResult{first, total_frames(), byte_total_ - bytes_before};
}

// Only committed spans are sliced. With a span whose first is 10, offset 4 and count 6, slice(12,
// 20) yields offset 6 and count 4. first is set to 0 and renumbered from 0 by normalize_spans.
std::vector<FrameSpan> FrameStore::slice(std::uint64_t lo, std::uint64_t hi) const {
    std::vector<FrameSpan> out;
    for (const FrameSpan& span : spans_) {
        std::uint64_t start = std::max(span.first, lo);
        std::uint64_t end = std::min(span.first + span.count, hi);
        if (start >= end) continue;
        out.push_back(FrameSpan{span.chunk, 0, static_cast<std::uint32_t>(span.offset + (start - span.first)),
                                static_cast<std::uint32_t>(end - start)});
    }
    normalize_spans(out);
    return out;
}

// Sealing before and after the append puts the new frame alone in its own chunk, so the last span
// is exactly that frame. It is then spliced in at index: with 5 frames, inserting at 2 gives
// slice(0,2) + new + slice(2,5), for 6 frames. index is checked after the first seal, so it may
// equal the count, meaning the end.
IoStatus FrameStore::insert_frame(std::uint64_t index, std::span<const std::uint8_t> frame) {
    IoStatus usable = check_not_failed();
    if (!usable) return usable;
    IoStatus sealed = seal_and_commit();
    if (!sealed) return sealed;
    if (index > frame_count_) return invalid_index();
    IoResult<AppendResult> appended = append_serialized(frame);
    if (!appended) return std::move(appended).error();
    sealed = seal_and_commit();
    if (!sealed) return sealed;
    // Frame indices at and after index shift, so the name index is cleared rather than kept.
    name_index_.reset();
    if (spans_.empty()) throw py::InternalFailure("one appended frame must produce one span");
    FrameSpan added = std::move(spans_.back());
    spans_.pop_back();
    std::uint64_t old_count = frame_count_ - added.count;
    std::vector<FrameSpan> rebuilt = slice(0, index);
    rebuilt.push_back(std::move(added));
    append_spans(rebuilt, slice(index, old_count));
    frame_count_ = normalize_spans(rebuilt);
    spans_ = std::move(rebuilt);
    return {};
}

// The range is checked and its bytes summed before anything changes, so a failed read leaves the
// store intact. drain(2,5) on 8 frames leaves 5 frames and returns a 3-frame store sharing the
// same chunks and capture. byte_total_ drops by the sum, clamped at 0.
IoResult<FrameStore> FrameStore::drain(std::uint64_t lo, std::uint64_t hi) {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    IoStatus sealed = seal_and_commit();
    if (!sealed) return std::move(sealed).error();
    if (!(lo <= hi && hi <= frame_count_)) return IoError::make(IoErrorKind::InvalidInput, "invalid frame range");
    std::vector<FrameSpan> range = slice(lo, hi);
    IoResult<std::uint64_t> summed = spans_bytes(range);
    if (!summed) return std::move(summed).error();
    const std::uint64_t sum = summed.value();
    if (!capture_) throw py::InternalFailure("cannot detach from a retired frame store");
    std::vector<FrameSpan> kept = slice(0, lo);
    append_spans(kept, slice(hi, frame_count_));
    frame_count_ = normalize_spans(kept);
    spans_ = std::move(kept);
    byte_total_ = byte_total_ > sum ? byte_total_ - sum : 0;

    FrameStore detached;
    detached.name_index_ = split_name_index(name_index_, lo, hi);
    detached.frame_count_ = normalize_spans(range);
    detached.spans_ = std::move(range);
    detached.capture_ = capture_;
    detached.byte_total_ = sum;
    detached.thread_token_ = thread_token_;
    return detached;
}

// Both stores are sealed, and they must share one capture. With 6 frames, other holding 3, and at
// 4, the result is this store's 0..3, then other's frames as 4..6, then this store's old 4..5 as
// 7..8. Name-index entries are shifted to match before merging. other is then emptied and retired.
IoStatus FrameStore::insert_store(std::uint64_t at, FrameStore&& other) {
    if (failed_ || other.failed_) return IoError::make(IoErrorKind::BrokenPipe, "frame store writer failed");
    IoStatus sealed = seal_and_commit();
    if (sealed) sealed = other.seal_and_commit();
    if (!sealed) return sealed;
    if (!capture_ || !other.capture_ || capture_ != other.capture_ || at > frame_count_) {
        return IoError::make(IoErrorKind::InvalidInput, "incompatible frame range insertion");
    }
    shift_name_index(name_index_, at, other.frame_count_);
    shift_name_index(other.name_index_, 0, at);
    merge_name_index(name_index_, std::move(other.name_index_));
    byte_total_ = runtime::saturating_add(byte_total_, other.byte_total_);
    std::vector<FrameSpan> rebuilt = slice(0, at);
    append_spans(rebuilt, std::move(other.spans_));
    append_spans(rebuilt, slice(at, frame_count_));
    frame_count_ = normalize_spans(rebuilt);
    spans_ = std::move(rebuilt);
    other.spans_.clear();
    other.frame_count_ = 0;
    other.byte_total_ = 0;
    other.arena_.reset();
    other.capture_.reset();
    return {};
}

IoResult<ThreadLayout> FrameStore::layout() {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    IoStatus sealed = seal_and_commit();
    if (!sealed) return std::move(sealed).error();
    ThreadLayout layout;
    layout.thread_token = thread_token_;
    layout.spans.reserve(spans_.size());
    // Frames appear in span order, each named by chunk sequence rather than handle, as the
    // container layout expects.
    for (const FrameSpan& span : spans_) layout.spans.push_back({span.chunk->sequence(), span.offset, span.count});
    return layout;
}

// upper_bound finds the first span whose first is greater than index, and the span before it holds
// the frame; spans first 0, 5, 9 and index 7 give the span at 5, frame offset + 2. This needs
// index < frame_count_, so spans_ is non-empty and starts at 0.
IoResult<FrameStore::Located> FrameStore::locate(std::uint64_t index) const {
    auto after = std::upper_bound(spans_.begin(), spans_.end(), index,
                                  [](std::uint64_t i, const FrameSpan& span) { return i < span.first; });
    const FrameSpan& span = *std::prev(after);
    IoResult<SharedEnds> ends = span_ends(span);
    if (!ends) return std::move(ends).error();
    auto frame = bounds(*ends.value(), span.offset + (index - span.first));
    if (!frame) return std::move(frame).error();
    return Located{span.chunk.get(), frame->first, frame->second};
}

IoResult<std::pair<std::uint64_t, std::uint64_t>> FrameStore::arena_bounds(std::uint64_t index) const {
    // index - frame_count_ is evaluated only once index >= frame_count_, so it cannot wrap.
    if (!arena_ || index < frame_count_ || index - frame_count_ >= arena_->frame_count()) return invalid_index();
    auto frame = bounds(arena_->ends, index - frame_count_);
    if (frame && frame->second > arena_->bytes.size()) {
        return IoError::make(IoErrorKind::UnexpectedEof, "short in-memory trace read");
    }
    return frame;
}

IoResult<std::uint64_t> FrameStore::frame_len(std::uint64_t index) {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    if (index < frame_count_) {
        IoResult<Located> found = locate(index);
        if (!found) return std::move(found).error();
        return found->end - found->start;
    }
    auto frame = arena_bounds(index);
    if (!frame) return std::move(frame).error();
    return frame->second - frame->first;
}

// Committed frames are copied into scratch and are valid until scratch changes. Arena frames are
// views into arena bytes, and the next append may reallocate those bytes.
IoResult<std::span<const std::uint8_t>> FrameStore::frame(std::uint64_t index, Bytes& scratch) {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    if (index < frame_count_) {
        IoResult<Located> found = locate(index);
        if (!found) return std::move(found).error();
        IoStatus read = found->chunk->read(found->start, found->end, scratch);
        if (!read) return std::move(read).error();
        return std::span<const std::uint8_t>(scratch.data(), scratch.size());
    }
    auto frame = arena_bounds(index);
    if (!frame) return std::move(frame).error();
    return std::span<const std::uint8_t>(arena_->bytes.data() + frame->first, frame->second - frame->first);
}

// Committed frames are read one span at a time: one chunk read covers the span's bytes, then each
// frame is visited as a view into scratch. For offset 2, count 3 and ends {4, 9, 15, 20, 30}, it
// reads [9, 30) and frame 2 is scratch[0, 6). Arena frames follow. A visitor error stops the walk.
IoStatus FrameStore::read_frames(std::uint64_t lo, std::uint64_t hi, Bytes& scratch, const FrameVisitor& visit) {
    IoStatus usable = check_not_failed();
    if (!usable) return usable;
    if (lo > hi || hi > total_frames()) return invalid_index();
    for (const FrameSpan& span : slice(lo, std::min(hi, frame_count_))) {
        IoResult<SharedEnds> ends = span_ends(span);
        if (!ends) return std::move(ends).error();
        const std::vector<std::uint64_t>& offsets = *ends.value();
        const std::uint64_t base = span.offset == 0 ? 0 : offsets[span.offset - 1];
        const std::uint64_t last = offsets[std::uint64_t{span.offset} + span.count - 1];
        if (last < base) return invalid_boundary();
        IoStatus read = span.chunk->read(base, last, scratch);
        if (!read) return read;
        for (std::uint64_t i = span.offset; i < std::uint64_t{span.offset} + span.count; ++i) {
            auto frame = bounds(offsets, i);
            if (!frame) return std::move(frame).error();
            if (frame->first < base || frame->second > last) return invalid_boundary();
            IoStatus visited = visit(std::span<const std::uint8_t>(scratch.data() + (frame->first - base),
                                                                   frame->second - frame->first));
            if (!visited) return visited;
        }
    }
    for (std::uint64_t index = std::max(lo, frame_count_); index < hi; ++index) {
        auto frame = arena_bounds(index);
        if (!frame) return std::move(frame).error();
        IoStatus visited =
            visit(std::span<const std::uint8_t>(arena_->bytes.data() + frame->first, frame->second - frame->first));
        if (!visited) return visited;
    }
    return {};
}

// The committed part is summed with an overflow error; the arena part is added with saturation.
IoResult<std::uint64_t> FrameStore::range_bytes(std::uint64_t lo, std::uint64_t hi) {
    IoStatus usable = check_not_failed();
    if (!usable) return std::move(usable).error();
    if (lo > hi || hi > total_frames()) return invalid_index();
    IoResult<std::uint64_t> sum = spans_bytes(slice(lo, std::min(hi, frame_count_)));
    if (!sum) return sum;
    std::uint64_t total = sum.value();
    for (std::uint64_t index = std::max(lo, frame_count_); index < hi; ++index) {
        auto frame = arena_bounds(index);
        if (!frame) return std::move(frame).error();
        total = runtime::saturating_add(total, frame->second - frame->first);
    }
    return total;
}

}  // namespace quib::storage
