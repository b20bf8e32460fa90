// The native record of one QuibMonitor: the recording core it drives, what only the monitoring
// tracer has (the session flags, the idle filter it hands over between sessions, the tool it is
// registered on), and the per-thread slots of the threads whose events it receives.
//
// The session flags are read by every callback without a lock: writes use release ordering, the
// callbacks' reads acquire ordering, and the two counters atomic read-modify-writes.
#pragma once

#include "frames/event_kind.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/instruction_metadata.hpp"
#include "monitoring/pending_store.hpp"
#include "recording/recorder.hpp"
#include "runtime/per_thread.hpp"
#include "runtime/thread_hooks.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quib::monitoring {

using frames::EventKind;

// PY_START, PY_RETURN, PY_RESUME and PY_YIELD accept DISABLE; for PY_UNWIND and PY_THROW the
// interpreter refuses it, so nothing ever answers it there.
inline constexpr bool disableable(EventKind kind) noexcept {
    return kind != EventKind::Unwind && kind != EventKind::Throw;
}

// What one thread keeps for one monitor. Only that thread touches it; a slot that a new OS thread
// inherits starts afresh (runtime::PerThread compares the threads' tokens).
struct MonitorThread {
    recording::RecordingThread recording;
    ThreadStores stores;  // assignments seen through instruction events
};

struct MonitorState {
    recording::Recorder core;

    // Settings only the monitor has, fixed at construction.
    bool line_events = false;
    std::vector<std::string> on_return_targets;  // "trace_points" -> "on_return"
    py::Ref disable;                             // sys.monitoring.DISABLE
    py::Ref get_instructions;                    // dis.get_instructions, for instruction events
    InstructionCache instructions;

    // The tool the host registered this monitor on; the one disable_events switches off.
    std::atomic<std::uint8_t> tool_id{3};

    std::shared_ptr<IdleFilter> idle_filter;
    runtime::AssignmentOwner owner = runtime::AssignmentOwner::create();
    runtime::PerThread<MonitorThread> threads;

    // Session and life-cycle state (`panicked` is the core's).
    std::atomic<bool> active{false};
    // Set whenever a callback answered DISABLE for a reason the code metadata cache does not hold:
    // the next session cannot know which locations are off, so this one cannot go idle.
    std::atomic<bool> disabled_outside_filters{false};
    std::atomic<bool> idle_mode{false};
    std::atomic<std::uint64_t> callbacks_in_flight{0};
    std::atomic<std::uint64_t> activation_generation{0};

    MonitorState() = default;
    ~MonitorState() { owner.retire(); }
    MonitorState(const MonitorState&) = delete;
    MonitorState& operator=(const MonitorState&) = delete;

    bool panicked() const noexcept { return core.panicked.load(std::memory_order_acquire); }
    bool has_trace_points() const noexcept { return !on_return_targets.empty(); }

    // DISABLE for the kinds that accept it, None for the others (new references).
    py::Ref disable_answer(EventKind kind) const noexcept {
        return disableable(kind) ? disable : py::Ref::none();
    }
    // The same, noting that the location is switched off outside the cache's decisions.
    py::Ref disable_outside_filters(EventKind kind) noexcept {
        if (!disableable(kind)) return py::Ref::none();
        disabled_outside_filters.store(true, std::memory_order_release);
        return disable;
    }
};

}  // namespace quib::monitoring
