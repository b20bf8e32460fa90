/*
 * Reports errors raised while recording events as warnings, once per exception class per trace.
 * Repeats are counted in the recorder's shared map, and report_event_errors totals them when the
 * trace is saved. For errors that reach the program, abandon_entry and keep_failed_store decide
 * whether the frame's entry is dropped, the error is logged and swallowed, or the error is passed
 * on.
 */
#include "recording/event_errors.hpp"

#include "diagnostics/log_warning.hpp"
#include "diagnostics/report_panic.hpp"
#include "frames/paths.hpp"
#include "py/conversions.hpp"
#include "runtime/thread_hooks.hpp"
#include "values/type_names.hpp"

#include <map>
#include <string>

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Status;

namespace {

constexpr int RESUMABLE_FLAGS = 0x20 | 0x80 | 0x200;  // generator, coroutine, async generator

// With `hand_back`, an exception reaching the program that the logging itself raised is returned.
std::optional<PyError> log_error_with(Recorder& core, PyError error, frames::EventKind kind,
                                      const selection::CodeMetadata* metadata, bool hand_back) {
    PyTypeObject* type = Py_TYPE(error.value());
    // Held: reading the class's name may run a key's __eq__, which may give the exception another
    // class and let the collector free this one.
    Ref held_type = Ref::take(reinterpret_cast<PyObject*>(type));
    std::string error_kind = values::type_full_name(type);
    {
        auto counts = core.event_errors.lock();
        // Only the first error of each full class name is logged; later ones just raise the count.
        // The lock is released before any logging.
        if (++(*counts)[error_kind] > 1) return std::nullopt;
    }
    runtime::Suspension suspension;
    // The text of an exception of a Python class would run its code: such errors are named only.
    const bool native = !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
    std::string message = "Quib could not record a " + std::string(frames::event_name(kind)) + " event";
    // co_filename holds the OS's bytes, which need not be UTF-8.
    if (metadata != nullptr) message += " of " + metadata->co_name + " (" + frames::lossy_utf8(metadata->co_filename) + ")";
    message += ": " + error_kind;
    if (native) message += ": " + error.text();
    message += ". Further errors of this kind in this trace are counted and reported when it is saved.";
    std::optional<PyError> attached;
    // Only native errors are attached to the warning; a Python-class error is named and then
    // dropped.
    if (native) attached = std::move(error);
    // With hand_back, whatever log_warning_unless_interrupted returns is passed back to the
    // caller.
    if (hand_back) return diagnostics::log_warning_unless_interrupted(message, std::move(attached));
    diagnostics::log_warning(message, std::move(attached));
    return std::nullopt;
}

}  // namespace

void log_error(Recorder& core, PyError error, PyFrameObject* frame, frames::EventKind kind,
               const selection::CodeMetadata* metadata) {
    (void)frame;
    (void)log_error_with(core, std::move(error), kind, metadata, false);
}

std::optional<PyError> log_error_unless_interrupted(Recorder& core, PyError error, frames::EventKind kind,
                                                    const selection::CodeMetadata* metadata) {
    return log_error_with(core, std::move(error), kind, metadata, true);
}

void report_event_errors(Recorder& core, std::string_view trace_id) {
    std::map<std::string, std::uint64_t> counts;
    // Swapping the map out under the lock restarts the shared counts empty and lets the formatting
    // run unlocked.
    std::swap(counts, *core.event_errors.lock());
    std::uint64_t more = 0;
    std::string kinds;
    for (const auto& [name, count] : counts) {
        // The first error of each kind was already logged, so only the repeats are reported:
        // counts {ValueError: 3, KeyError: 1} give more = 2 and kinds "ValueError 2".
        if (count < 2) continue;
        more += count - 1;
        kinds += (kinds.empty() ? "" : ", ") + name + " " + std::to_string(count - 1);
    }
    if (more == 0) return;
    runtime::Suspension suspension;
    diagnostics::log_warning("Quib could not record " + std::to_string(more) + " more events of trace " +
                             std::string(trace_id) + " (" + kinds + ")");
}

PyError abandon_entry(RecordingThread& slot, frames::EventKind kind, PyFrameObject* frame, const frames::FrameId& id,
                      PyError error) {
    // Only for an event that is not closing, with an error that reaches the program, is the
    // frame's id abandoned and the call stack cut at it.
    if (!frames::is_closing(kind) && diagnostics::reaches_program(error)) {
        slot.frame_ids.abandon(reinterpret_cast<std::uintptr_t>(frame), false);
        slot.call_frames.truncate_at(id);
    }
    return error;
}

Status keep_failed_store(Recorder& core, Status stored, PyFrameObject* frame, frames::EventKind kind,
                         const selection::CodeMetadata* metadata) {
    // An error that does not reach the program is returned unchanged.
    if (!diagnostics::reaches_program(stored.error())) return stored;
    if (!frames::is_closing(kind)) {
        // For an event that is not closing, the failure is logged and swallowed, and the program
        // goes on.
        log_error(core, std::move(stored).error(), frame, kind, metadata);
        return Status();
    }
    // PyFrame_GetCode returns a new reference, which is stolen here. A closing event of a
    // resumable code object is swallowed as well; any other closing event returns its error.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (code && (code.as<PyCodeObject>()->co_flags & RESUMABLE_FLAGS) != 0) {
        log_error(core, std::move(stored).error(), frame, kind, metadata);
        return Status();
    }
    return stored;
}

}  // namespace quib::recording
