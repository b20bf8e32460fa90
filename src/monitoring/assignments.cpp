/*
 * Completes the stores that instruction events announced. set_pending_store keeps one store per
 * thread and sets this monitor's PENDING_STORE bit in the runtime's per-thread assignment flags.
 * complete_assignments runs at the start of a later callback: it first drains waiting stores whose
 * frames have moved on, then takes the pending store. For each name, write_assignments reads the
 * value back through assignment_value, and write_one pushes it as a line record. A multi-name
 * store whose frame is still at its offset writes only its first name and parks the rest on the
 * waiting list, and the two bits are kept in step with the two containers.
 */
#include "monitoring/assignments.hpp"

#include "diagnostics/stack_guard.hpp"
#include "frames/fast_locals.hpp"
#include "frames/line_record.hpp"
#include "py/conversions.hpp"
#include "recording/event_store.hpp"
#include "recording/frame_record.hpp"
#include "storage/interning_hook.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// Sets or clears the given bits for this monitor's number; assigned_to reads these flags to decide
// whether a callback must complete assignments first.
void set_bits(MonitorState& state, std::uint8_t bits, bool set) {
    runtime::set_assignment(state.owner.alive, state.owner.number, bits, set);
}

// The waiting bit follows the list.
void sync_waiting(MonitorState& state, ThreadStores& stores) { set_bits(state, WAITING_STORES, !stores.waiting.empty()); }

// Encodes one name and value into the thread's reusable scratch buffer, then pushes that buffer as
// a single "frame" record. The interning hook is built only when interning is enabled; otherwise
// the settings get nullptr.
Status write_one(MonitorState& state, MonitorThread& slot, const PendingStore& store, const StoredName& name,
                 PyObject* value) {
    recording::Recorder& core = state.core;
    recording::RecordingThread& thread = slot.recording;
    auto identity = recording::thread_id(core, thread);
    if (!identity) return std::move(identity).error();
    std::optional<storage::InterningHook> hook;
    if (!core.interning.disabled()) hook.emplace(core.interning, core.interning_context);
    frames::EncoderSettings settings{*core.serializer, core.max_value_bytes, core.lightweight_repr,
                                     hook ? &*hook : nullptr, core.omit_return_locals};
    // Cleared first so the record holds only this name's bytes and nothing left from an earlier
    // use.
    thread.scratch.clear();
    Status written = frames::write_line_record(thread.scratch, store.line, name.text, value, settings);
    if (written) {
        recording::NamedRecord record{"frame", Ref(), &thread.scratch};
        written = recording::push_frame_data(core, thread, std::span<const recording::NamedRecord>(&record, 1),
                                             std::nullopt);
    }
    // Runs after both success and failure, so a large value does not leave a large buffer on the
    // thread; the status from encoding or pushing comes back unchanged.
    thread.scratch.shrink_to(recording::SCRATCH_KEEP);
    return written;
}

}  // namespace

void set_pending_store(MonitorState& state, MonitorThread& slot, PendingStore store) {
    slot.stores.pending = std::move(store);
    set_bits(state, PENDING_STORE, true);
}

// Worked example: a pending store with first 0 and remaining 2 whose frame is still at its offset
// pushes a copy with first 1 and remaining 1 to the waiting list, and writes names[0] now. A later
// call finds that frame moved on, pops the copy and writes names[1].
Status complete_assignments(MonitorState& state, MonitorThread& slot) {
    ThreadStores& stores = slot.stores;
    const std::uint8_t bits = runtime::assignment_bits(state.owner.number);
    // While values are omitted, only the kinds whose bits are set are dropped, and the callback
    // goes on as if nothing failed.
    if (diagnostics::omitting_values()) {
        drop_waiting_assignments(state, slot, bits);
        return Status();
    }
    if ((bits & WAITING_STORES) != 0) {
        // Only the back of the list is examined, so the loop stops at the first store still in
        // progress, leaving it and everything below it for a later callback.
        while (!stores.waiting.empty() &&
               !store_in_progress(stores.waiting.back().frame.get(), stores.waiting.back().offset)) {
            PendingStore done = std::move(stores.waiting.back());
            stores.waiting.pop_back();
            Status written = write_assignments(state, slot, done, done.remaining);
            if (!written) {
                // The bit is resynced before returning so it matches what is left; the failed
                // entry was already popped, so it is not retried.
                sync_waiting(state, stores);
                return written;
            }
        }
        sync_waiting(state, stores);
    }
    if (!stores.pending) {
        // Clears a PENDING_STORE bit left set with no store held.
        if ((bits & PENDING_STORE) != 0) set_bits(state, PENDING_STORE, false);
        return Status();
    }
    PendingStore store = std::move(*stores.pending);
    stores.pending.reset();
    set_bits(state, PENDING_STORE, false);
    // Single-name stores and stores whose frame has moved on are written whole, with no waiting
    // entry.
    if (store.remaining < 2 || !store_in_progress(store.frame.get(), store.offset)) {
        return write_assignments(state, slot, store, store.remaining);
    }
    PendingStore rest = store;
    rest.first = static_cast<std::uint8_t>(store.first + 1);
    rest.remaining = static_cast<std::uint8_t>(store.remaining - 1);
    stores.waiting.push_back(std::move(rest));
    set_bits(state, WAITING_STORES, true);
    return write_assignments(state, slot, store, 1);
}

// `kinds` is a bitmask of PENDING_STORE and WAITING_STORES; zero changes nothing.
void drop_waiting_assignments(MonitorState& state, MonitorThread& slot, std::uint8_t kinds) {
    if ((kinds & PENDING_STORE) != 0) slot.stores.pending.reset();
    if ((kinds & WAITING_STORES) != 0) slot.stores.waiting.clear();
    if (kinds != 0) set_bits(state, kinds, false);
}

// The currently executing frame (the callback's own) counts as past the store. Any other frame is
// inside it only if its last instruction is exactly `offset`; a negative value never matches.
bool store_in_progress(PyObject* frame, std::uint64_t offset) {
    if (reinterpret_cast<PyObject*>(PyEval_GetFrame()) == frame) return false;
    const int last = py::compat::frame_lasti(reinterpret_cast<PyFrameObject*>(frame));
    return last >= 0 && static_cast<std::uint64_t>(last) == offset;
}

// STORE_GLOBAL reads the frame's globals dict: a missing name gives an empty Ref and a lookup
// error is returned. Ref::take, unlike Ref::steal used for new references, is given a borrowed
// value.
Result<Ref> assignment_value(Opname opname, PyObject* frame, PyCodeObject* code, const StoredName& stored) {
    auto* frame_object = reinterpret_cast<PyFrameObject*>(frame);
    PyObject* name = stored.name.get();
    if (opname == Opname::StoreGlobal) {
        Ref globals = Ref::steal(py::compat::frame_globals(frame_object));
        if (!globals) return PyError::fetch();
        if (!PyDict_Check(globals.get())) return py::conversion_error(globals.get(), "PyDict");
        PyObject* value = PyDict_GetItemWithError(globals.get(), name);  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) return PyError::fetch();
            return Ref();
        }
        return Ref::take(value);
    }
    // Straight from the slot where possible: f_locals on 3.12 leaves a dict on the frame that keeps
    // the values it copied alive, so an object the program drops would outlive its last reference.
    PyObject* slot_value = nullptr;
    // Bound yields the slot's value and Unbound an empty Ref; Refused falls through to the frame's
    // locals mapping.
    switch (frames::read_fast_slot(frame_object, code, stored.slot, slot_value)) {
        case frames::FastSlot::Bound: return Ref::take(slot_value);
        case frames::FastSlot::Unbound: return Ref();
        case frames::FastSlot::Refused: break;
    }
    Ref locals = Ref::steal(py::compat::frame_locals(frame_object));
    if (!locals) return PyError::fetch();
    Ref value = Ref::steal(PyObject_GetItem(locals.get(), name));
    if (!value) {
        // A KeyError from the locals mapping means the name is unbound, so it is cleared and the
        // empty Ref returned; any other error propagates.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return PyError::fetch();
        PyErr_Clear();
    }
    return value;
}

// `end` is clamped to the number of names: first 1 and count 5 with 3 names give end 3. Made-up
// and unbound names are skipped. The first error ends the loop, and records already pushed stay
// written.
Status write_assignments(MonitorState& state, MonitorThread& slot, const PendingStore& store, std::uint8_t count) {
    const std::size_t end = std::min<std::size_t>(store.first + count, store.names->size());
    for (std::size_t i = store.first; i < end; ++i) {
        const StoredName& name = (*store.names)[i];
        if (made_up(name)) continue;
        Result<Ref> value = assignment_value(store.opname, store.frame.get(), store.code, name);
        if (!value) return std::move(value).error();
        if (!value.value()) continue;
        Status written = write_one(state, slot, store, name, value->get());
        if (!written) return written;
    }
    return Status();
}

}  // namespace quib::monitoring
