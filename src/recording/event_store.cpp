#include "recording/event_store.hpp"

#include "diagnostics/log_warning.hpp"
#include "frames/thread_id.hpp"
#include "recording/saving.hpp"
#include "recording/subtree_flush.hpp"
#include "runtime/thread_hooks.hpp"
#include "storage/trace_capture.hpp"

#include <algorithm>

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

std::span<const std::uint8_t> NamedRecord::data() const {
    if (frame != nullptr) return frame->bytes();
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.get())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

Result<const std::string*> thread_id(Recorder& core, RecordingThread& slot) {
    CachedThread& cached = slot.thread;
    std::uint64_t interpreter_id = PyThreadState_GetID(PyThreadState_Get());
    storage::ProcessIdentity process = storage::current_process_identity();
    if (cached.present && cached.interpreter_thread_id == interpreter_id && cached.process == process) {
        return &cached.identity;
    }
    if (cached.present && !(cached.process == process)) {
        // A forked child: the capture it inherited cannot be finished here, so it keeps the trace
        // in memory from now on.
        auto capture = core.current_capture();
        if (capture && capture->inherited()) capture->keep_in_memory();
    }
    Ref object;
    {
        runtime::Suspension suspension;
        object = Ref::steal(PyObject_CallNoArgs(core.current_thread.get()));
        if (!object) return PyError::fetch();
    }
    Result<std::string> identity = frames::get_thread_id(object.get());
    if (!identity) return std::move(identity).error();
    cached.present = true;
    cached.interpreter_thread_id = interpreter_id;
    cached.identity = std::move(identity).value();
    cached.thread = std::move(object);
    cached.process = process;
    cached.map_generation = UINT64_MAX;
    slot.store = CachedStore{};  // the store belongs to the identity, and so do the flush indexes
    slot.subtrees = SubtreeState{};
    return &cached.identity;
}

namespace {

// One warning per trace, from the thread that first saw the cut.
void warn_trace_cut(Recorder& core, std::uint64_t committed) {
    std::string id = *core.trace_id.lock();
    const std::uint64_t cap_mb = core.max_trace_bytes ? *core.max_trace_bytes / (1024 * 1024) : 0;
    diagnostics::log_warning("Quib stopped recording trace " + id + ": it reached max_trace_mb (" +
                             std::to_string(cap_mb) + " MiB, " + std::to_string(committed / (1024 * 1024)) +
                             " MiB written). The trace is kept as it stands, marked as cut; raise max_trace_mb in "
                             ".quib/config.toml or set it to false to record more.");
}

// What this call was the first to see: the trace reaching its cap (the committed bytes), or its
// stores becoming unwritable (the warning to give).
struct Notices {
    std::optional<std::uint64_t> cut;
    std::optional<std::string> stopped;
};

// Where a batch went, for the subtree bookkeeping after the append.
struct Appended {
    storage::AppendResult at;
    std::uint64_t subtree_generation = 0;  // read with the append, under the stores' lock
    bool done = false;
};

// The append proper, under the stores lock.
Status push_to_store(Recorder& core, RecordingThread& slot, std::span<const NamedRecord> records,
                     std::optional<frames::EventKind> kind, Notices& notices, Appended& out);

}  // namespace

Status push_frame_data(Recorder& core, RecordingThread& slot, std::span<const NamedRecord> records,
                       std::optional<frames::EventKind> kind) {
    if (records.empty()) return Status();
    Notices notices;
    Appended appended;
    Status pushed = push_to_store(core, slot, records, kind, notices, appended);
    if (notices.cut) warn_trace_cut(core, *notices.cut);
    if (notices.stopped) diagnostics::log_warning(*notices.stopped);
    if (!pushed || !appended.done || !core.flush_subtree_bytes) return pushed;
    // Below the low-water mark a thread only counts what it appends: kept here, inline, since it
    // runs at every event of every long recording.
    SubtreeState& subtrees = slot.subtrees;
    if (subtrees.generation == appended.subtree_generation && !subtrees.tracking &&
        appended.at.bytes_added < core.flush_low_water_bytes - subtrees.bytes) {
        subtrees.bytes += appended.at.bytes_added;
        return pushed;
    }
    return note_appended_batch(core, slot, appended.at, kind, records, appended.subtree_generation);
}

namespace {

// The interned values the frame's own record refers to, published into the capture of the store
// that receives it (again, when it is the capture they went to while the record was encoded):
// another thread's save may have swapped captures while the record's values ran Python code.
storage::IoStatus publish_referenced(storage::FrameStore& store, std::vector<storage::PublishedValue>& values) {
    const std::shared_ptr<storage::TraceCapture>& capture = store.capture();
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.value_id < b.value_id; });
    std::optional<std::uint32_t> previous;
    for (const storage::PublishedValue& value : values) {
        if (previous == value.value_id) continue;
        previous = value.value_id;
        if (!capture) return storage::IoError::make(storage::IoErrorKind::BrokenPipe, "frame store retired");
        storage::IoStatus published = capture->publish_value(value.value_id, value.bytes);
        if (!published) return published;
    }
    values.clear();
    return {};
}

Status push_to_store(Recorder& core, RecordingThread& slot, std::span<const NamedRecord> records,
                     std::optional<frames::EventKind> kind, Notices& notices, Appended& out) {
    auto stores = core.stores.lock();
    if (core.trace_cut.load(std::memory_order_relaxed)) return Status();
    if (!slot.thread.present) return PyError::make(PyExc_RuntimeError, "profiler thread cache was not initialized");
    if (slot.thread.map_generation != core.thread_map_generation.load(std::memory_order_acquire)) {
        auto map = core.thread_map.lock();
        map->threads[slot.thread.identity] = slot.thread.thread;
        slot.thread.map_generation = map->generation;
    }
    if (slot.store.epoch != stores->epoch) {
        auto found = stores->stores.find(slot.thread.identity);
        if (found == stores->stores.end()) {
            std::uint64_t token = stores->next_token++;
            if (token > UINT32_MAX) throw py::InternalFailure("Quib exhausted its per-capture thread token space");
            found = stores->stores
                        .emplace(slot.thread.identity,
                                 storage::FrameStore(static_cast<std::uint32_t>(token), core.current_capture()))
                        .first;
        }
        slot.store = CachedStore{stores->epoch, &found->second};
    }
    storage::FrameStore& store = *slot.store.store;
    if (kind && !slot.referenced_values.empty()) {
        storage::IoStatus published = publish_referenced(store, slot.referenced_values);
        if (!published) return storage::to_python(published.error());
    }
    Status stored;
    std::optional<storage::IoError> failed;
    storage::IoResult<storage::AppendResult> appended = [&] {
        if (records.size() == 1) return store.append_serialized(records[0].data());
        std::vector<std::span<const std::uint8_t>> frames;
        frames.reserve(records.size());
        for (const NamedRecord& record : records) frames.push_back(record.data());
        return store.append_many(frames);
    }();
    if (appended) {
        out = Appended{appended.value(), core.subtree_generation.load(std::memory_order_acquire), true};
    } else {
        failed = std::move(appended).error();
    }
    if (failed && store.failed()) {
        // The store can never be written again (its trace file cannot: a full disk, say). Said
        // once, with the cause; the trace then takes no more records, which are not even encoded.
        core.trace_cut.store(true, std::memory_order_relaxed);
        const auto& capture = store.capture();
        notices.stopped = "Quib stopped recording trace " + (capture ? capture->trace_id() : std::string("?")) + ": " +
                          failed->message;
        return Status();
    }
    if (failed) stored = storage::to_python(*failed);
    // A chunk committed past max_trace_mb cuts the trace (the store's capture is the current one:
    // the stores are the current trace's while their lock is held).
    const std::shared_ptr<storage::TraceCapture>& capture = store.capture();
    if (capture && capture->cut()) {
        core.trace_cut.store(true, std::memory_order_relaxed);
        if (capture->take_cut_notice()) notices.cut = capture->committed_bytes();
    }
    return stored;
}

}  // namespace

namespace {

// The event's kind for a batch that holds the frame's own record; nothing for plug-in records only.
std::optional<frames::EventKind> batch_kind(std::span<const NamedRecord> batch, frames::EventKind kind) {
    for (const NamedRecord& record : batch) {
        if (record.name == "frame") return kind;
    }
    return std::nullopt;
}

}  // namespace

Status push_frames(Recorder& core, RecordingThread& slot, frames::EventKind kind, std::vector<NamedRecord>& records) {
    if (frames::is_closing(kind)) std::reverse(records.begin(), records.end());
    auto identity = thread_id(core, slot);
    if (!identity) return std::move(identity).error();
    std::span<const NamedRecord> all(records);
    auto push = [&](std::span<const NamedRecord> batch) {
        return push_frame_data(core, slot, batch, batch_kind(batch, kind));
    };
    if (!core.one_trace_per_test) return push(all);

    std::size_t start = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].name == "end_test") {
            Status stored = push(all.subspan(start, i + 1 - start));
            if (!stored) return stored;
            Status saved = save_in_db(core);
            if (!saved) return saved;
            start = i + 1;
        } else if (records[i].name == "start_test") {
            start = i;  // the records before it belong to no test
            Status started = start_new_trace(core);
            if (!started) return started;
        }
    }
    return push(all.subspan(start));
}

}  // namespace quib::recording
