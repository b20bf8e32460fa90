/*
 * Builds one frame event from the frame, the code's shared metadata and the thread's call-frame
 * state, then encodes it into the thread's scratch buffer with the recorder's serializer and value
 * limits. An interning hook, when used, gathers the values the record refers to into the thread's
 * list.
 */
#include "recording/frame_record.hpp"

#include "storage/interning_hook.hpp"

namespace quib::recording {

py::Status encode_record(Recorder& core, RecordingThread& slot, PyFrameObject* frame, frames::EventKind kind,
                         frames::ValueKind value_kind, PyObject* value, selection::LocalCodeMetadata& local,
                         const frames::FrameId& id, const std::optional<frames::CallSite>& site, bool intern,
                         double timestamp) {
    const selection::CodeMetadata& metadata = *local.shared;
    frames::FrameEvent event{frame,
                             kind,
                             value_kind,
                             value,
                             std::string_view(metadata.co_name),
                             id,
                             site,
                             &local.precomputed,
                             *core.path_cache,
                             &slot.call_frames.line_cache(),
                             timestamp,
                             &slot.call_frames};
    std::optional<storage::InterningHook> hook;
    // Emptied before each encoding so the list names only values of the record now in scratch,
    // which push_to_store publishes again into the receiving capture.
    if (!slot.referenced_values.empty()) slot.referenced_values.clear();
    // Interning is used only when the caller asks and the recorder's interning is not disabled;
    // otherwise the settings carry a null hook.
    if (intern && !core.interning.disabled()) hook.emplace(core.interning, core.interning_context, &slot.referenced_values);
    frames::EncoderSettings settings{*core.serializer, core.max_value_bytes, core.lightweight_repr,
                                     hook ? &*hook : nullptr, core.omit_return_locals, core.safe_values};
    // The record always starts in an empty buffer.
    slot.scratch.clear();
    return frames::write_frame_with_serializer_inner(slot.scratch, event, settings);
}

}  // namespace quib::recording
