#include "recording/event_errors.hpp"

#include "diagnostics/log_warning.hpp"
#include "diagnostics/report_panic.hpp"
#include "py/conversions.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::recording {

using py::PyError;
using py::Ref;
using py::Status;

namespace {

constexpr int RESUMABLE_FLAGS = 0x20 | 0x80 | 0x200;  // generator, coroutine, async generator

}  // namespace

void log_error(PyError error, PyFrameObject* frame, frames::EventKind kind, const selection::CodeMetadata* metadata) {
    runtime::Suspension suspension;
    std::string locals_text;
    Ref locals = Ref::steal(py::compat::frame_locals(frame));
    Ref copy = locals ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), locals.get()))
                      : Ref();
    Ref shown = copy ? Ref::steal(PyObject_Str(copy.get())) : Ref();
    if (shown) {
        locals_text = std::string(py::utf8_or(shown.get(), {}));
    } else {
        PyError failure = PyError::fetch();
        locals_text = "<unavailable: " + failure.text() + ">";
    }
    std::string_view event = frames::event_name(kind);
    Ref args = Ref::steal(Py_BuildValue(
        "(ss#s#s#s#)",
        "Unexpected exception in native code.\n    co_filename: %s\n    co_name: %s\n    event: %s\n    frame "
        "locals: %s\n",
        metadata ? metadata->co_filename.c_str() : "", static_cast<Py_ssize_t>(metadata ? metadata->co_filename.size() : 0),
        metadata ? metadata->co_name.c_str() : "", static_cast<Py_ssize_t>(metadata ? metadata->co_name.size() : 0),
        event.data(), static_cast<Py_ssize_t>(event.size()), locals_text.data(),
        static_cast<Py_ssize_t>(locals_text.size())));
    if (!args) {
        PyErr_Clear();
        return;
    }
    diagnostics::log_warning(std::move(args), std::move(error));
}

PyError abandon_entry(RecordingThread& slot, frames::EventKind kind, PyFrameObject* frame, const frames::FrameId& id,
                      PyError error) {
    if (!frames::is_closing(kind) && diagnostics::reaches_program(error)) {
        slot.frame_ids.abandon(reinterpret_cast<std::uintptr_t>(frame), false);
        slot.call_frames.truncate_at(id);
    }
    return error;
}

Status keep_failed_store(Status stored, PyFrameObject* frame, frames::EventKind kind,
                         const selection::CodeMetadata* metadata) {
    if (!diagnostics::reaches_program(stored.error())) return stored;
    if (!frames::is_closing(kind)) {
        log_error(std::move(stored).error(), frame, kind, metadata);
        return Status();
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (code && (code.as<PyCodeObject>()->co_flags & RESUMABLE_FLAGS) != 0) {
        log_error(std::move(stored).error(), frame, kind, metadata);
        return Status();
    }
    return stored;
}

}  // namespace quib::recording
