// The recording core both tracers hold: their settings, the current trace (ids, name, the frame
// stores, the capture they stream into, the threads that took part), the caches that make an event
// cheap, and what a thread keeps for itself. A tracer is an adapter that turns its events into
// (frame, code, event kind, value) and hands them to the functions of this folder; everything that
// outlives one event lives here.
//
// A Recorder is shared by every thread that records into it; each mutable part is per-thread
// (RecordingThread, in the tracer's own per-thread table), atomic or behind its own mutex.
//
// Lock order, outermost first: save lock, trace id lock (fork-aware), then trace id, root trace id
// and trace name (one at a time), frame stores, trace capture. Code metadata, plug-ins and the
// thread map are leaves. A subtree flush holds the trace id lock and takes the others in turn.
#pragma once

#include "config/config.hpp"
#include "diagnostics/stack_skips.hpp"
#include "frames/address_map.hpp"
#include "frames/call_frames.hpp"
#include "frames/frame_ids.hpp"
#include "frames/frame_path_cache.hpp"
#include "py/gil_mutex.hpp"
#include "recording/subtree_tracking.hpp"
#include "selection/code_metadata.hpp"
#include "selection/filters.hpp"
#include "selection/plugins.hpp"
#include "storage/frame_store.hpp"
#include "storage/process_identity.hpp"
#include "storage/trace_capture.hpp"
#include "storage/value_interning.hpp"
#include "values/byte_buffer.hpp"
#include "values/serializer_state.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace quib::recording {

// Who this thread is, cached per thread: the identity text every record of the thread carries.
struct CachedThread {
    bool present = false;
    std::uint64_t interpreter_thread_id = 0;
    std::string identity;
    py::Ref thread;  // the threading.Thread
    storage::ProcessIdentity process;
    std::uint64_t map_generation = UINT64_MAX;  // the thread-map generation this thread registered in
};

// The thread's frame store in the current trace's stores, valid while their epoch is unchanged.
struct CachedStore {
    std::uint64_t epoch = 0;
    storage::FrameStore* store = nullptr;
};

// What one thread keeps for one Recorder. Only that thread touches it.
struct RecordingThread {
    frames::AddressMap<bool> excluded;            // code objects known to be excluded (always true)
    selection::CodeMetadataLocal code_metadata;   // this thread's copy of cache hits
    frames::CallFrames call_frames;
    frames::FrameIds frame_ids;
    CachedThread thread;
    values::ByteBuffer scratch;  // encodes one record at a time
    // The interned values the record in `scratch` refers to, published again into the capture of
    // the trace that stores it.
    std::vector<storage::PublishedValue> referenced_values;
    CachedStore store;           // read and written with the stores' lock held
    SubtreeState subtrees;       // subtree-flush bookkeeping (flush_subtree_bytes set)
    bool busy = false;           // a nested use of this slot is an internal failure
};

// Marks a thread's slot as in use for one event: a nested use on the same thread would corrupt it,
// and is an internal failure.
class SlotUse {
public:
    explicit SlotUse(RecordingThread& slot) : slot_(slot) {
        if (slot_.busy) throw py::InternalFailure("thread recording state used re-entrantly");
        slot_.busy = true;
    }
    ~SlotUse() { slot_.busy = false; }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

private:
    RecordingThread& slot_;
};

// The current trace's frame stores, by thread identity, with the next thread token. Every new set
// of stores has an epoch of its own (never 0), so a thread's pointer to its store from an earlier
// set is recognised as stale. Stores are only ever added to a set, never removed, so within one
// epoch a pointer to a store stays valid.
struct TraceStores {
    std::unordered_map<std::string, storage::FrameStore> stores;
    std::uint64_t next_token = 1;
    std::uint64_t epoch = next_epoch();

    static std::uint64_t next_epoch() noexcept {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
};

struct ThreadMap {
    std::map<std::string, py::Ref> threads;  // identity text -> threading.Thread
    std::uint64_t generation = 0;
};

struct Recorder {
    // Settings, fixed at construction.
    std::optional<std::uint64_t> max_value_bytes;
    std::optional<std::uint64_t> flush_subtree_bytes;
    std::uint64_t flush_low_water_bytes = 0;
    std::string db_path;
    std::string source;
    std::optional<std::string> configured_trace_name;
    bool one_trace_per_test = false;
    bool lightweight_repr = false;
    bool safe_values = false;  // value_policy "safe": no code of the program runs for a value
    std::optional<std::uint64_t> max_trace_bytes;  // each trace's size cap (max_trace_mb)
    bool omit_return_locals = false;
    bool use_monitoring = false;  // which tracer records: written into each trace's metadata
    std::uint64_t busy_timeout = 60;
    selection::Finders include;
    selection::Finders ignore;
    config::Config config;
    py::Ref settings;  // the host's settings dict, copied at construction
    double start_time = 0;
    py::Ref current_thread;  // threading.current_thread
    std::string main_thread_id;
    std::optional<values::Serializer> serializer;

    // The current trace.
    py::Guarded<std::string> trace_id{"mutex poisoned"};
    py::Guarded<std::string> root_trace_id{"mutex poisoned"};
    py::Guarded<std::optional<std::string>> trace_name{"mutex poisoned"};
    py::Guarded<TraceStores> stores{"mutex poisoned"};
    std::shared_ptr<storage::ValueInterningContext::CaptureSlot> capture;
    storage::ValueInterningContext interning_context{capture};  // publishes into the current capture
    py::Guarded<ThreadMap> thread_map{"mutex poisoned"};
    // The thread map's generation, readable without its lock: a thread registers once per trace.
    std::atomic<std::uint64_t> thread_map_generation{0};
    storage::ForkAwareMutex trace_id_lock;
    storage::ForkAwareMutex save_lock;
    // Advanced (with the stores' lock held) whenever the stores are swapped: every thread's flush
    // stack indexes the old ones, and starts afresh at its next batch.
    std::atomic<std::uint64_t> subtree_generation{0};

    // Caches and helpers.
    py::Guarded<selection::PluginRegistry> plugins{"mutex poisoned"};
    selection::CodeMetadataCache code_metadata;
    std::unique_ptr<frames::FramePathCache> path_cache;
    storage::ValueInterning interning;
    diagnostics::StackSkips stack_skips;

    // The current trace passed max_trace_mb, or one of its frame stores can no longer be written
    // (its file cannot: a full disk, say): events add nothing to it (plug-in test boundaries still
    // end and start traces). Set and cleared under the stores lock, read per event.
    std::atomic<bool> trace_cut{false};
    // Events of the current trace that could not be recorded, by kind of error (event_errors.hpp).
    py::Guarded<std::map<std::string, std::uint64_t>> event_errors{"mutex poisoned"};

    // Set once, by the first internal failure of an event; the tracer is inert from then on.
    std::atomic<bool> panicked{false};

    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::shared_ptr<storage::TraceCapture> current_capture();
    // The interned values the current capture has published: what its records may refer to.
    std::vector<storage::PublishedValue> published_values();
    // A new capture for the given trace id (kept in memory when the breaker is open).
    std::shared_ptr<storage::TraceCapture> new_capture(const std::string& trace_id);
    // Keeps a copy of the host's settings dict (later changes to the host's dict do not reach the
    // metadata of saved traces) and warns once, on the "quib" logger, of the entries that metadata
    // cannot hold.
    py::Status keep_settings(PyObject* host_settings);
};

// The garbage collector's visits (tp_traverse) of the Python objects a Recorder holds that can
// lead back to its tracer object (a plug-in's callable that refers to the host profiler): the
// settings, threading.current_thread, the plug-ins' callables and contexts and the current trace's
// threads; and of one thread's slot: its thread object and the frames it is running. What sits
// behind a busy mutex, and a slot in use, is not visited: it then only counts as reachable.
int traverse(Recorder& core, visitproc visit, void* arg);
int traverse(const RecordingThread& slot, visitproc visit, void* arg);

// A tracer's core and its table of per-thread slots (`recording_of(slot)` is a slot's
// RecordingThread), visited as above.
template <class Slots, class RecordingOf>
int traverse_tracer(Recorder& core, Slots& slots, RecordingOf recording_of, visitproc visit, void* arg) {
    int visited = traverse(core, visit, arg);
    slots.for_each([&](auto& slot) {
        if (visited == 0) visited = traverse(recording_of(slot), visit, arg);
    });
    return visited;
}

}  // namespace quib::recording
