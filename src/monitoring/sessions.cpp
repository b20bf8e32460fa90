#include "monitoring/sessions.hpp"

#include "monitoring/idle_monitor.hpp"
#include "monitoring/monitoring_api.hpp"
#include "storage/writer_runtime.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

void set_active(MonitorState& state, bool value) noexcept {
    if (value) {
        state.idle_mode.store(false, std::memory_order_release);
        state.owner.alive->store(true, std::memory_order_release);
        state.core.stack_skips.reset();
    }
    state.activation_generation.fetch_add(1, std::memory_order_acq_rel);
    state.active.store(value, std::memory_order_release);
}

void set_timestamp(MonitorState& state, double value) {
    recording::Recorder& core = state.core;
    // Read under the interpreter lock by everything that names the trace's start.
    core.start_time = value;
    std::string trace_id = *core.trace_id.lock();
    std::shared_ptr<storage::TraceCapture> fresh = core.new_capture(trace_id);
    auto stores = core.stores.lock();
    if (!stores->stores.empty()) return;  // frames are recorded: the running capture keeps its start
    auto slot = core.capture->lock();
    slot->swap(fresh);
    // `fresh` now holds the replaced capture, dropped after the locks.
}

bool end_session(MonitorState& state, std::uint8_t tool_id) {
    if (state.line_events || state.has_trace_points() || state.panicked()) return false;
    state.idle_mode.store(true, std::memory_order_release);
    state.owner.retire();
    // Tested after the switch: a callback that entered before it makes this refuse, and callbacks
    // that enter after it see idle mode.
    if (state.callbacks_in_flight.load(std::memory_order_acquire) != 0 ||
        state.disabled_outside_filters.load(std::memory_order_acquire) ||
        storage::PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_acquire)) {
        return false;
    }
    Result<Ref> idle = make_idle_monitor(state.idle_filter);
    if (!idle) return false;
    if (!register_callbacks(idle->get(), tool_id)) return false;
    set_idle_monitor(std::move(idle).value());
    return true;
}

namespace {

Status restart_unless_same(MonitorState& state, PyObject* taken) {
    const std::shared_ptr<IdleFilter>& previous = idle_monitor_filter(taken);
    // Both flags are read and cleared, whatever the other says.
    bool previous_disabled = previous->take_disabled_recordable();
    bool own_disabled = state.idle_filter->take_disabled_recordable();
    if (!previous_disabled && !own_disabled && previous->same_matchers(*state.idle_filter)) return Status();
    return call_monitoring("restart_events", {});
}

}  // namespace

Status begin_session(MonitorState& state, PyObject* self, std::uint8_t tool_id) {
    Ref taken = take_idle_monitor();
    if (!taken) return PyError::make(PyExc_RuntimeError, "Quib's monitoring tool is not idle");
    state.idle_mode.store(true, std::memory_order_release);
    state.tool_id.store(tool_id, std::memory_order_release);
    Status switched = register_callbacks(self, tool_id);
    if (switched) switched = restart_unless_same(state, taken.get());
    if (!switched) {
        PyError error = std::move(switched).error();
        tear_down_tool(tool_id);
        return error;
    }
    state.owner.alive->store(true, std::memory_order_release);
    state.idle_mode.store(false, std::memory_order_release);
    return Status();
}

void disable_events(MonitorState& state) noexcept {
    if (!state.active.load(std::memory_order_acquire)) return;
    std::optional<PyError> pending = PyError::fetch_if_set();
    Ref tool = Ref::steal(PyLong_FromUnsignedLong(state.tool_id.load(std::memory_order_acquire)));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (tool && zero) (void)call_monitoring("set_events", {tool.get(), zero.get()});
    PyErr_Clear();
    if (pending) std::move(*pending).restore();
}

bool statically_excluded(MonitorState& state, MonitorThread* slot, PyCodeObject* code) {
    if (slot != nullptr && slot->recording.excluded.contains(reinterpret_cast<std::uintptr_t>(code))) return true;
    Result<bool> may_record = state.idle_filter->session_may_record(code);
    return may_record && !may_record.value();
}

Ref hooks_off_result(MonitorState& state, EventKind kind, std::uint8_t hook_state, PyCodeObject* code) {
    if (statically_excluded(state, state.threads.find(), code)) return state.disable_answer(kind);
    // The same location may be recorded on another thread.
    if ((hook_state & runtime::WORKER_MARK) != 0) return Ref::none();
    // Suspended only: the engine's own nested Python calls, whose code a session may well record.
    return state.disable_outside_filters(kind);
}

Ref instruction_hooks_off_result(MonitorState& state, std::uint8_t hook_state, PyCodeObject* code,
                                 std::uint64_t offset) {
    if ((hook_state & runtime::WORKER_MARK) == 0) return state.disable_outside_filters(EventKind::Call);
    if (statically_excluded(state, state.threads.find(), code)) return state.disable;
    InstructionMetadata metadata;
    try {
        metadata = state.instructions.find(reinterpret_cast<std::uintptr_t>(code));
    } catch (const py::InternalFailure&) {
        return Ref::none();  // a poisoned cache: leave the location alone
    }
    if (!metadata || metadata->stays_enabled(offset)) return Ref::none();
    return state.disable;
}

}  // namespace quib::monitoring
