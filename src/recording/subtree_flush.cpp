#include "recording/subtree_flush.hpp"

#include "diagnostics/stack_guard.hpp"
#include "frames/clock.hpp"
#include "frames/frame_id.hpp"
#include "naming/msgpack_reader.hpp"
#include "naming/resolve_trace_name.hpp"
#include "recording/event_store.hpp"
#include "runtime/arithmetic.hpp"
#include "runtime/thread_hooks.hpp"
#include "storage/file_ops.hpp"
#include "storage/trace_capture.hpp"
#include "storage/trace_persistence.hpp"
#include "values/msgpack_writer.hpp"

#include <algorithm>
#include <unordered_map>

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

using runtime::saturating_add;

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// After a failed pass the thread waits until it has buffered this much more before the next one:
// a save that failed (disk full, a database that refuses) would otherwise be retried, and its
// sub-trace copied again, at every event.
std::uint64_t retry_gap(std::uint64_t threshold) noexcept {
    return std::max<std::uint64_t>(threshold / 4, std::uint64_t{1} << 20);
}

void write_text(values::ByteBuffer& out, std::string_view text) {
    values::msgpack::write_str_header(out, text.size());
    out.append(text);
}

void write_key(values::ByteBuffer& out, std::string_view key) {
    values::msgpack::write_fixstr(out, key.data(), key.size());
}

// Holds a drained range from the drain until its marker is in place. Dropped while armed (the
// sub-trace could not be saved, the marker not inserted), it puts the records back where they were.
class RestoreGuard {
public:
    RestoreGuard(Recorder& core, const std::string& identity, std::uint64_t start)
        : core_(core), identity_(identity), start_(start) {}
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

    ~RestoreGuard() {
        if (!armed_) return;
        auto node = drained_.extract(identity_);
        if (node.empty()) return;
        try {
            auto stores = core_.stores.lock();
            auto found = stores->stores.find(identity_);
            // A failing insertion leaves nothing better to do: the range is dropped with the guard.
            if (found != stores->stores.end()) (void)found->second.insert_store(start_, std::move(node.mapped()));
        } catch (...) {
            // A poisoned stores mutex: the records cannot go back.
        }
    }

    void arm(storage::FrameStore range) {
        drained_.emplace(identity_, std::move(range));
        armed_ = true;
    }
    void disarm() noexcept {
        armed_ = false;
        drained_.clear();
    }
    std::unordered_map<std::string, storage::FrameStore>& stores() { return drained_; }
    storage::FrameStore& drained() {
        auto found = drained_.find(identity_);
        if (!armed_ || found == drained_.end()) {
            throw py::InternalFailure("restore guard disarmed before subtree save completed");
        }
        return found->second;
    }

private:
    Recorder& core_;
    const std::string& identity_;
    std::uint64_t start_;
    std::unordered_map<std::string, storage::FrameStore> drained_;
    bool armed_ = false;
};

PyError runtime_error(const std::string& message) {
    return PyError::make(PyExc_RuntimeError, message.c_str());
}

// Flushes the run of the stack entry at `position`. False when nothing was flushed because a save
// swapped the thread's store since the run was recorded: the pass then stops.
Result<bool> flush_candidate(Recorder& core, RecordingThread& slot, std::size_t position) {
    SubtreeState& state = slot.subtrees;
    const FlushCandidate candidate = *state.stack[position].run;
    const std::string identity = slot.thread.identity;

    py::AttachedLock trace_lock(core.trace_id_lock);
    if (core.subtree_generation.load(std::memory_order_acquire) != state.generation) return false;
    RestoreGuard guard(core, identity, candidate.start);
    {
        auto stores = core.stores.lock();
        auto found = stores->stores.find(identity);
        if (found == stores->stores.end()) return false;
        storage::FrameStore& store = found->second;
        const std::uint64_t total = store.total_frames();
        if (candidate.start >= total || candidate.end > total) return false;
        auto drained = store.drain(candidate.start, candidate.end);
        if (!drained) return storage::to_python(drained.error());
        guard.arm(std::move(drained).value());
    }
    const std::string subtrace_id = frames::trace_id();
    const std::uint64_t drained_bytes = guard.drained().byte_total();
    const storage::Bytes marker = subtree_marker(candidate.name, subtrace_id, drained_bytes, candidate.segment_count);

    Ref thread_object;
    {
        auto map = core.thread_map.lock();
        auto found = map->threads.find(identity);
        if (found != map->threads.end()) thread_object = found->second;
    }
    const std::string root = *core.root_trace_id.lock();
    std::optional<std::string> name;
    {
        auto slot_name = core.trace_name.lock();
        name = naming::resolve_trace_name(*slot_name, guard.stores(), identity, identity == core.main_thread_id);
    }
    const std::vector<storage::PublishedValue> values = core.published_values();

    std::vector<storage::TraceThread> threads;
    if (thread_object) threads.push_back(storage::TraceThread{identity, thread_object.get()});
    storage::TraceMetadataInputs metadata;
    metadata.trace_id = subtrace_id;
    if (name) metadata.trace_name = *name;
    metadata.current_thread_id = identity;
    metadata.timestamp = frames::timestamp();
    metadata.root_trace_id = root;
    metadata.source = core.source;
    metadata.settings = core.settings.get();
    metadata.use_monitoring = core.use_monitoring;
    metadata.threads = threads;
    const storage::StoreRef range[] = {storage::StoreRef{identity, &guard.drained()}};
    Status saved;
    {
        runtime::Suspension suspension;  // the host's storage code is not to be recorded
        // Errors are not ignored: a sub-trace that was not stored must not leave a marker behind.
        saved = storage::save_v3_trace_from_parts(range, values, metadata, core.db_path, core.busy_timeout, false);
    }
    if (!saved) {
        // The records go back into the running trace: a sub-trace file the host did not take in
        // would only be found later as a copy of them.
        (void)storage::files::remove_file(storage::final_trace_path(core.db_path, subtrace_id));
        return std::move(saved).error();
    }

    {
        auto stores = core.stores.lock();
        auto found = stores->stores.find(identity);
        if (found == stores->stores.end()) {
            return runtime_error("missing frame buffer while finalizing flushed subtree " + subtrace_id);
        }
        storage::FrameStore& store = found->second;
        if (candidate.start > store.total_frames()) {
            return runtime_error("frame buffer changed while finalizing flushed subtree " + subtrace_id);
        }
        storage::IoStatus inserted = store.insert_frame(candidate.start, marker);
        if (!inserted) return storage::to_python(inserted.error());
        guard.disarm();  // the sub-trace holds its own copy of the records
    }
    state.bytes = saturating_add(saturating_sub(state.bytes, drained_bytes), marker.size());
    if (position < state.stack.size()) state.stack[position].run.reset();
    shift_after_flush(state, candidate.start, candidate.end, marker.size(), drained_bytes);
    return true;
}

// The name a batch's range goes by: the code name of its first frame record (a call's own record, or
// a line record of an assignment); "<unknown>" for plug-in records alone.
std::string batch_code_name(std::span<const NamedRecord> records) {
    for (const NamedRecord& record : records) {
        if (record.name == "frame") return record_code_name(record.data());
    }
    return std::string(UNKNOWN_NAME);
}

}  // namespace

std::string record_code_name(std::span<const std::uint8_t> record) {
    // The engine writes "co_name" second, after the "path" text: read the two pairs directly, and
    // decode the whole record only when it looks otherwise.
    const std::uint8_t* at = record.data();
    const std::uint8_t* end = at + record.size();
    auto text = [&](std::string_view& out) -> bool {
        if (at >= end) return false;
        std::uint64_t length = 0;
        std::uint8_t marker = *at++;
        if ((marker & 0xe0) == 0xa0) {
            length = marker & 0x1f;
        } else if (marker == 0xd9 && end - at >= 1) {
            length = *at++;
        } else if (marker == 0xda && end - at >= 2) {
            length = std::uint64_t{at[0]} << 8 | at[1];
            at += 2;
        } else {
            return false;
        }
        if (static_cast<std::uint64_t>(end - at) < length) return false;
        out = std::string_view(reinterpret_cast<const char*>(at), length);
        at += length;
        return true;
    };
    if (at < end && (*at & 0xf0) == 0x80) {
        ++at;
        std::string_view key;
        std::string_view value;
        for (int pair = 0; pair < 2 && text(key); ++pair) {
            const std::uint8_t* value_at = at;
            if (key == "co_name" && text(value)) return std::string(value);
            at = value_at;
            if (!text(value)) break;
        }
    }
    std::optional<naming::MsgValue> decoded = naming::decode_one(record, 1024);
    if (decoded && decoded->kind == naming::MsgValue::Kind::Map) {
        const naming::MsgValue* name = decoded->map_get("co_name");
        if (name != nullptr && name->is_str()) return std::string(name->bytes);
    }
    return std::string(UNKNOWN_NAME);
}

storage::Bytes subtree_marker(std::string_view name, std::string_view subtrace_id, std::uint64_t flushed_bytes,
                              std::uint64_t segment_count) {
    values::ByteBuffer out;
    values::msgpack::write_map_header(out, 7);
    write_key(out, "type");
    write_text(out, "subtree_flushed");
    write_key(out, "frame_id");
    write_text(out, frames::FrameId::fresh().view());
    write_key(out, "co_name");
    write_text(out, name);
    write_key(out, "flushed_trace_id");
    write_text(out, subtrace_id);
    write_key(out, "flushed_bytes");
    values::msgpack::write_uint(out, flushed_bytes);
    write_key(out, "flushed_segment_count");
    values::msgpack::write_uint(out, segment_count);
    write_key(out, "timestamp");
    values::msgpack::write_double(out, frames::timestamp());
    std::span<const std::uint8_t> bytes = out.bytes();
    return storage::Bytes(bytes.begin(), bytes.end());
}

Status note_appended_batch(Recorder& core, RecordingThread& slot, const storage::AppendResult& appended,
                           std::optional<frames::EventKind> kind, std::span<const NamedRecord> records,
                           std::uint64_t generation) {
    SubtreeState& state = slot.subtrees;
    if (state.generation != generation) state.restart(generation);
    state.bytes = saturating_add(state.bytes, appended.bytes_added);
    if (!state.tracking) {
        // Below the low-water mark a thread only counts: no stack, no names, no flushes.
        if (state.bytes < core.flush_low_water_bytes) return Status();
        state.tracking = true;
        state.stack.push_back(OpenSubtree{std::string(ROOT_NAME), std::nullopt, 0, 0});
    }
    const std::uint64_t batch_bytes = appended.bytes_added;
    if (!kind) {
        record_closed_segment(state.stack, appended.first, appended.end, batch_bytes, batch_code_name(records));
    } else if (!frames::is_closing(*kind)) {
        state.stack.push_back(OpenSubtree{batch_code_name(records), std::nullopt, appended.first,
                                          saturating_sub(state.bytes, batch_bytes)});
    } else if (state.stack.size() > 1) {
        // A closing batch whose call was recorded before tracking began finds only the sentinel.
        OpenSubtree closed = std::move(state.stack.back());
        state.stack.pop_back();
        record_closed_segment(state.stack, closed.start_index, appended.end,
                              saturating_sub(state.bytes, closed.bytes_at_open), std::move(closed.name));
    }
    return flush_if_due(core, slot);
}

Status flush_if_due(Recorder& core, RecordingThread& slot) {
    if (!core.flush_subtree_bytes) return Status();
    SubtreeState& state = slot.subtrees;
    const std::uint64_t threshold = *core.flush_subtree_bytes;
    if (!state.tracking || state.flushing || state.hold || state.bytes < threshold || state.bytes < state.retry_at) {
        return Status();
    }
    // Saving a sub-trace needs stack; a thread recording without values is short of it.
    if (diagnostics::omitting_values() || !diagnostics::room_to_flush()) return Status();
    state.flushing = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{state.flushing};
    while (state.bytes > threshold / 2) {
        std::optional<std::size_t> position = choose_candidate(state.stack);
        if (!position) break;
        Result<bool> flushed = flush_candidate(core, slot, *position);
        if (!flushed) {
            state.retry_at = saturating_add(state.bytes, retry_gap(threshold));
            return std::move(flushed).error();
        }
        if (!flushed.value()) break;
    }
    return Status();
}

void reset_subtree_tracking(Recorder& core) noexcept {
    core.subtree_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace quib::recording
