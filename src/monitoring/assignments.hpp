// Completing the stores that instruction events announced: at the start of the next callback of the
// same monitor on the same thread, each stored name is read back from its frame and written as a
// line record into the thread's frame store.
//
// A two-name store (STORE_FAST_STORE_FAST) whose frame is still executing it at that point (the
// first store released an object whose finalizer ran recorded code) writes its first name and
// leaves the second on the thread's waiting list until the frame has moved on.
#pragma once

#include "monitoring/monitor_state.hpp"

#include <cstdint>

namespace quib::monitoring {

// Whether this thread has pending assignments for this monitor (entries of monitors that are gone
// are dropped on the way).
inline bool assigned_to(const MonitorState& state, std::uint8_t hook_state) {
    if ((hook_state & runtime::ASSIGNMENTS_PENDING) == 0) return false;
    if (runtime::assignment_bits(state.owner.number) != 0) return true;
    runtime::drop_dead_assignments();
    return false;
}

// Keeps `store` as the thread's pending store, replacing any earlier one.
void set_pending_store(MonitorState& state, MonitorThread& slot, PendingStore store);

// Writes what the thread's waiting list and pending store hold, as far as their stores are done;
// drops them instead while the thread omits values (its stack is nearly exhausted). An error comes
// back after the records written before it; the store that failed is not retried.
py::Status complete_assignments(MonitorState& state, MonitorThread& slot);

// Forgets the thread's pending store (PENDING_STORE) and/or waiting list (WAITING_STORES).
void drop_waiting_assignments(MonitorState& state, MonitorThread& slot, std::uint8_t kinds);

// Whether `frame` is still executing the instruction at `offset`: the event's own frame has moved
// past it by definition; another frame is inside it when its last instruction is that one.
bool store_in_progress(PyObject* frame, std::uint64_t offset);

// The value a store left in the frame (running `code`): from its globals (STORE_GLOBAL) or its
// locals (fast locals and cells). A null Ref when the name is unbound (deleted again, or never
// stored).
py::Result<py::Ref> assignment_value(Opname opname, PyObject* frame, PyCodeObject* code, const StoredName& name);

// One line record for each of the names [first, first + count) of `store` that is bound.
py::Status write_assignments(MonitorState& state, MonitorThread& slot, const PendingStore& store, std::uint8_t count);

}  // namespace quib::monitoring
