/*
 * Ends the running trace, either by storing it in the host's database or by returning its
 * container bytes. take_trace_inputs swaps the recorder's stores, thread map and capture for fresh
 * ones under the trace id lock. prepare then resolves the trace name, gives every thread a token
 * and builds the metadata. save_inputs either builds the container in memory and saves it, or
 * finishes a capture that was already streaming to its file and saves only the metadata.
 * start_new_trace throws the running trace away and starts over under a fresh id.
 */
#include "recording/saving.hpp"

#include "diagnostics/log_warning.hpp"
#include "frames/frame_id.hpp"
#include "naming/resolve_trace_name.hpp"
#include "recording/event_errors.hpp"
#include "recording/subtree_flush.hpp"
#include "runtime/thread_hooks.hpp"
#include "storage/trace_metadata.hpp"
#include "storage/trace_persistence.hpp"

#include <mutex>

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// True when no store holds a frame, and also when there are no stores at all.
bool nothing_recorded(const TraceInputs& inputs) {
    for (const auto& [key, store] : inputs.stores.stores) {
        if (store.total_frames() > 0) return false;
    }
    return true;
}

// Tokens for every thread of the trace: the stores' own, and new ones for threads known only from
// the thread map.
std::unordered_map<std::string, std::uint32_t> thread_tokens(TraceInputs& inputs) {
    std::unordered_map<std::string, std::uint32_t> tokens;
    for (const auto& [key, store] : inputs.stores.stores) tokens.emplace(key, store.thread_token());
    for (const auto& [key, thread] : inputs.threads) {
        if (tokens.contains(key)) continue;
        // Tokens continue the counter carried by the taken stores, so they never collide with a
        // store's own; with next_token at 5, two map-only threads get 5 and 6.
        std::uint64_t token = inputs.stores.next_token++;
        // A token must fit the 32 bits the trace format stores, so running past UINT32_MAX is an
        // internal failure rather than a silent wrap.
        if (token > UINT32_MAX) throw py::InternalFailure("Quib exhausted its per-capture thread token space");
        tokens.emplace(key, static_cast<std::uint32_t>(token));
    }
    return tokens;
}

// The lookup captures the map by reference, so the map must outlive every call; both callers pass
// save.tokens, which lives in the PreparedSave.
storage::TokenLookup token_lookup(const std::unordered_map<std::string, std::uint32_t>& tokens) {
    return [&tokens](std::string_view key) -> std::optional<std::uint32_t> {
        auto found = tokens.find(std::string(key));
        if (found == tokens.end()) return std::nullopt;
        return found->second;
    };
}

// store_refs point into inputs.stores, so the TraceInputs a PreparedSave was built from must stay
// alive and unmoved while it is used.
struct PreparedSave {
    storage::PreparedTrace prepared;
    std::unordered_map<std::string, std::uint32_t> tokens;
    std::vector<storage::StoreRef> store_refs;
};

Result<PreparedSave> prepare(Recorder& core, TraceInputs& inputs) {
    core.stack_skips.warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
    report_event_errors(core, inputs.trace_id);
    std::optional<std::string> name;
    {
        // The trace name lock is held only while the name is resolved from the taken stores.
        auto slot = core.trace_name.lock();
        name = naming::resolve_trace_name(*slot, inputs.stores.stores, core.main_thread_id, true);
    }
    PreparedSave save;
    save.tokens = thread_tokens(inputs);
    std::vector<storage::TraceThread> threads;
    for (const auto& [key, thread] : inputs.threads) threads.push_back(storage::TraceThread{key, thread.get()});
    for (auto& [key, store] : inputs.stores.stores) save.store_refs.push_back(storage::StoreRef{key, &store});
    storage::TraceMetadataInputs metadata;
    metadata.trace_id = inputs.trace_id;
    if (name) metadata.trace_name = *name;
    metadata.current_thread_id = core.main_thread_id;
    metadata.timestamp = core.start_time;
    metadata.root_trace_id = inputs.root_trace_id;
    metadata.source = core.source;
    metadata.settings = core.settings.get();
    metadata.use_monitoring = core.use_monitoring;
    // Without a capture the trace is never marked as cut.
    metadata.cut = inputs.capture && inputs.capture->cut();
    metadata.threads = threads;
    auto prepared = storage::prepare_v3_trace_from_parts(metadata, token_lookup(save.tokens));
    if (!prepared) return std::move(prepared).error();
    save.prepared = std::move(prepared).value();
    return save;
}

Result<storage::Bytes> container_bytes(Recorder& core, TraceInputs& inputs, PreparedSave& save) {
    auto bytes = storage::build_container_bytes(inputs.trace_id, core.start_time, save.store_refs, token_lookup(save.tokens),
                                                save.prepared.thread_metadata, save.prepared.trace_metadata,
                                                inputs.values);
    // Storage errors are converted into a Python error here, unlike prepare's error, which is
    // returned as it is.
    if (!bytes) return storage::to_python(bytes.error());
    return std::move(bytes).value();
}

Status save_inputs(Recorder& core, TraceInputs& inputs) {
    auto save = prepare(core, inputs);
    if (!save) return std::move(save).error();
    // Streaming applies only when a capture exists, is not kept in memory and has started its
    // writer; in every other case the whole container is built and saved in one write.
    bool streamed = inputs.capture && !inputs.capture->keeps_in_memory() && inputs.capture->writer_started();
    if (!streamed) {
        auto bytes = container_bytes(core, inputs, save.value());
        if (!bytes) return std::move(bytes).error();
        return storage::save_v3_container_bytes(inputs.trace_id, bytes.value(), core.db_path, core.busy_timeout);
    }
    std::vector<storage::FrameStore*> stores;
    for (auto& [key, store] : inputs.stores.stores) stores.push_back(&store);
    storage::IoStatus finished =
        storage::finish_trace_file(*inputs.capture, stores, std::move(save.value().prepared));
    if (!finished) return storage::to_python(finished.error());
    return storage::save_trace_metadata(inputs.trace_id, core.db_path, core.busy_timeout, true);
}

}  // namespace

TraceInputs take_trace_inputs(Recorder& core) {
    TraceInputs inputs;
    {
        // The trace id lock is taken first, as in a subtree flush pass, so that no flush can drain
        // a store while it is being swapped.
        py::AttachedLock trace_lock(core.trace_id_lock);
        auto trace_id = core.trace_id.lock();
        auto root = core.root_trace_id.lock();
        auto stores = core.stores.lock();
        // The stores are moved out and replaced with empty ones while the stores lock is still
        // held.
        inputs.stores = std::move(*stores);
        *stores = TraceStores{};
        core.trace_cut.store(false, std::memory_order_relaxed);  // the next trace starts whole
        // The subtree generation is bumped under the stores lock, so a thread's next batch sees
        // the new generation together with the new store.
        reset_subtree_tracking(core);
        {
            auto slot = core.capture->lock();
            std::shared_ptr<storage::TraceCapture> old = *slot;
            bool inherited = old && old->inherited();
            if (inherited) {
                // A forked child: the parent's capture cannot be finished here, and the trace gets
                // an id of its own.
                old->keep_in_memory();
                *trace_id = frames::trace_id();
                *root = *trace_id;
            }
            inputs.trace_id = *trace_id;
            inputs.root_trace_id = *root;
            // The next trace gets an id of its own: a trace file is named by its id, and saving
            // twice under one id would replace the first file with the second. The root id keeps
            // linking the parts.
            *trace_id = frames::trace_id();
            std::shared_ptr<storage::TraceCapture> next = core.new_capture(*trace_id);
            // In-memory mode carries over from the old capture, and a forked child's next capture
            // is always kept in memory.
            if (inherited || (old && old->keeps_in_memory())) next->keep_in_memory();
            *slot = std::move(next);
            // The old capture may be null; later steps check for that.
            inputs.capture = std::move(old);
        }
    }
    {
        auto map = core.thread_map.lock();
        inputs.threads = std::move(map->threads);
        map->threads.clear();
        // Bumping the generation after emptying the map lets readers of thread_map_generation
        // notice the swap; the release store publishes the cleared map.
        ++map->generation;
        core.thread_map_generation.store(map->generation, std::memory_order_release);
    }
    // Published values are snapshotted only when there was a capture; otherwise values stays
    // empty.
    if (inputs.capture) {
        std::vector<std::uint32_t> ids = inputs.capture->published_value_ids();
        inputs.values = core.interning.snapshot_ids(ids);
    }
    return inputs;
}

Status save_in_db(Recorder& core) {
    runtime::Suspension suspension;  // the host's storage code is not to be recorded
    // save_lock serializes whole saves, so two saves never take and write traces concurrently.
    py::AttachedLock save_lock(core.save_lock);
    TraceInputs inputs = take_trace_inputs(core);
    Status saved = save_inputs(core, inputs);
    // On success or on a non-OSError, the status is returned as it is. An OSError is logged and
    // reported as success, and the taken trace is dropped with inputs.
    if (saved || !saved.error().matches(PyExc_OSError)) return saved;
    std::string message = "Failed to save trace " + inputs.trace_id + " to file: " + saved.error().text();
    diagnostics::log_warning(message);
    return Status();
}

Result<Ref> save(Recorder& core) {
    // After an internal failure, save does nothing and returns None without taking the trace out.
    if (core.panicked.load(std::memory_order_acquire)) return Ref::none();
    Status saved = save_in_db(core);
    if (!saved) return std::move(saved).error();
    return Ref::none();
}

Result<Ref> build_trace(Recorder& core) {
    if (core.panicked.load(std::memory_order_acquire)) {
        return PyError::make(PyExc_RuntimeError,
                             "Quib stopped tracing after an internal error; no trace is available");
    }
    // build_trace still ends the trace and moves recording to a new id, but it writes nothing to
    // the database.
    runtime::Suspension suspension;
    TraceInputs inputs = take_trace_inputs(core);
    auto save = prepare(core, inputs);
    if (!save) return std::move(save).error();
    auto bytes = container_bytes(core, inputs, save.value());
    if (!bytes) return std::move(bytes).error();
    return py::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                 static_cast<Py_ssize_t>(bytes->size())));
}

Status start_new_trace(Recorder& core) {
    py::AttachedLock trace_lock(core.trace_id_lock);
    std::string id = frames::trace_id();
    *core.trace_id.lock() = id;
    *core.root_trace_id.lock() = id;
    *core.trace_name.lock() = core.configured_trace_name;
    std::shared_ptr<storage::TraceCapture> old;
    {
        auto stores = core.stores.lock();
        *stores = TraceStores{};
        core.trace_cut.store(false, std::memory_order_relaxed);
        reset_subtree_tracking(core);
        auto slot = core.capture->lock();
        // The old capture is taken out under the stores lock, together with the emptied stores, so
        // no event lands between the two swaps.
        old = std::move(*slot);
        *slot = core.new_capture(id);
    }
    // A capture inherited from the parent process is kept in memory; an abandoned one simply goes.
    if (old && old->inherited()) old->keep_in_memory();
    return Status();
}

}  // namespace quib::recording
