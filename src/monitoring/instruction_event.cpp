#include "monitoring/instruction_event.hpp"

#include "monitoring/assignments.hpp"
#include "recording/code_lookup.hpp"
#include "selection/code_metadata_builder.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// Works out the stores of a code object met for the first time. Code with a file name takes the
// frame events' verdict (and their cache: excluded code gets no entry here, only its mark there);
// code without one is judged again at each store.
Result<InstructionMetadata> build_for(MonitorState& state, MonitorThread& slot, PyCodeObject* code) {
    recording::Recorder& core = state.core;
    auto* object = reinterpret_cast<PyObject*>(code);
    if (PyUnicode_GET_LENGTH(code->co_filename) == 0) {
        selection::CodeNames names = selection::code_names(code);
        auto path = core.path_cache->code_path(object);
        if (!path) return std::move(path).error();
        return build_instruction_metadata(state.get_instructions.get(), code, std::move(names.co_filename),
                                          std::move(path->path), StoreDecision::AtEachStore);
    }
    selection::LocalCodeMetadata* frame_metadata = recording::code_metadata(core, slot.recording, code);
    if (frame_metadata == nullptr) return InstructionMetadata();
    const selection::CodeMetadata& metadata = *frame_metadata->shared;
    // Code kept only for its plug-ins has its stores switched off without reading them.
    StoreDecision decision =
        metadata.decision == selection::FilterDecision::Excluded ? StoreDecision::Excluded : StoreDecision::Recorded;
    return build_instruction_metadata(state.get_instructions.get(), code, metadata.co_filename, metadata.path, decision);
}

// The thread's copy of the code's entry, from the shared cache or built; null when the code is
// excluded.
Result<const CodeInstructionMetadata*> instruction_metadata(MonitorState& state, MonitorThread& slot,
                                                            PyCodeObject* code) {
    auto key = reinterpret_cast<std::uintptr_t>(code);
    auto& local = slot.stores.metadata;
    if (auto found = local.find(key); found != local.end()) return found->second.get();
    InstructionMetadata shared = state.instructions.find(key);
    if (!shared) {
        Result<InstructionMetadata> built = build_for(state, slot, code);
        if (!built) return std::move(built).error();
        if (!built.value()) return static_cast<const CodeInstructionMetadata*>(nullptr);
        shared = state.instructions.insert(std::move(built).value());
    }
    return local.emplace(key, std::move(shared)).first->second.get();
}

}  // namespace

Result<Ref> monitor_instruction(MonitorState& state, MonitorThread& slot, PyCodeObject* code, std::uint64_t offset) {
    recording::Recorder& core = state.core;
    if (slot.recording.excluded.contains(reinterpret_cast<std::uintptr_t>(code))) return state.disable;
    Result<const CodeInstructionMetadata*> found = instruction_metadata(state, slot, code);
    if (!found) return std::move(found).error();
    const CodeInstructionMetadata* metadata = found.value();
    if (metadata == nullptr) return state.disable;
    const CachedInstruction* store = metadata->store_at(offset);
    if (store == nullptr || metadata->decision == StoreDecision::Excluded) return state.disable;
    if (metadata->decision == StoreDecision::AtEachStore) {
        Result<bool> included = selection::include_frame(metadata->co_filename, core.include, core.ignore);
        if (!included) return std::move(included).error();
        if (!included.value()) return state.disable_outside_filters(EventKind::Call);
    }

    // The frame that runs the store: callbacks are C calls, which push no frame of their own.
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) return PyError::make(PyExc_TypeError, "'NoneType' object cannot be converted to 'PyFrame'");
    // A frame whose start was not recorded (it was running before the monitor began) has no call
    // for its assignments to belong to.
    std::optional<frames::FrameId> id = slot.recording.frame_ids.get_option(reinterpret_cast<std::uintptr_t>(frame));
    if (!id) return Ref::none();
    auto line = frames::LineFrame::capture(metadata->line_code, reinterpret_cast<PyObject*>(code), frame,
                                           *core.path_cache, *id, &slot.recording.call_frames.line_cache());
    if (!line) return std::move(line).error();
    set_pending_store(state, slot,
                      PendingStore{std::move(line).value(), store->names, 0,
                                   static_cast<std::uint8_t>(store->names->size()),
                                   Ref::take(reinterpret_cast<PyObject*>(frame)), code, offset, store->opname});
    return Ref::none();
}

}  // namespace quib::monitoring
