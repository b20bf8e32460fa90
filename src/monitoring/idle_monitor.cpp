/*
 * Defines the IdleMonitor Python type and the process-wide slot that holds the armed tool's
 * instance. Its four fastcall methods, for PY_START, PY_RESUME, PY_YIELD and PY_RETURN, parse
 * their arguments and pass the code object to the shared IdleFilter's idle_event.
 * register_callbacks looks up the six frame-event method names on any object, so the same routine
 * serves a full monitor and an IdleMonitor, which has no unwind or throw methods. The slot
 * functions swap or test the held reference under its mutex.
 */
#include "monitoring/idle_monitor.hpp"

#include "monitoring/callback_arguments.hpp"
#include "monitoring/monitoring_api.hpp"
#include "py/entry.hpp"
#include "py/gil_mutex.hpp"
#include "py/module_builder.hpp"
#include "py/native_object.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// Never destroyed: the process may end while it holds a monitor, after the interpreter is gone.
py::Guarded<Ref>& idle_slot() {
    static auto* slot = new py::Guarded<Ref>("idle monitor mutex poisoned");
    return *slot;
}

// Each signature gives the function name, its parameter names (nullptr for an absent third) and
// the parameter count; each template instance below is bound to one of them at compile time.
constexpr CallbackSignature START{"monitor_pystart", {"code", "_instruction_offset", nullptr}, 2};
constexpr CallbackSignature RESUME{"monitor_pyresume", {"code", "_instruction_offset", nullptr}, 2};
constexpr CallbackSignature YIELD{"monitor_pyyield", {"code", "_instruction_offset", "_retval"}, 3};
constexpr CallbackSignature RETURN{"monitor_pyreturn", {"code", "_instruction_offset", "_retval"}, 3};

// A parse failure raises into the caller. Otherwise the filter's answer, None or DISABLE, is
// returned as a new reference with no envelope around it, since idle_event does not fail.
template <const CallbackSignature& Signature>
PyObject* idle_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Result<CallbackArguments> parsed = parse_callback_arguments(Signature, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error().raise();
    return idle_monitor_filter(self)->idle_event(parsed->code).release();
}

template <const CallbackSignature& Signature>
PyMethodDef idle_row(const char* doc) {
    return {Signature.function,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&idle_callback<Signature>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// Each doc string starts with a text signature ending in "\n--\n\n", which Python uses as the
// method's signature for introspection.
PyMethodDef METHODS[] = {
    idle_row<START>("monitor_pystart($self, code, _instruction_offset)\n--\n\n"),
    idle_row<RESUME>("monitor_pyresume($self, code, _instruction_offset)\n--\n\n"),
    idle_row<YIELD>("monitor_pyyield($self, code, _instruction_offset, _retval)\n--\n\n"),
    idle_row<RETURN>("monitor_pyreturn($self, code, _instruction_offset, _retval)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_native_object<IdleMonitorObject, &IdleMonitorObject::filter>)},
    {Py_tp_new, reinterpret_cast<void*>(&py::refuse_native_new)},
    {Py_tp_doc, const_cast<char*>(
                    "The callbacks registered between sessions, sharing the ended session's\n`IdleFilter` so the "
                    "monitor itself can be dropped. PY_UNWIND and PY_THROW\ncannot be disabled, so they get no "
                    "callback: CPython then skips the call,\nand unwinding stays almost free without changing the "
                    "tool's events (which\nwould make every code object re-check its instrumentation).")},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

PyType_Spec DESCRIPTION = {"_quib.IdleMonitor", sizeof(IdleMonitorObject), 0, Py_TPFLAGS_DEFAULT, SLOTS};

py::LazyType TYPE{&DESCRIPTION};

// Method names, in the order of FRAME_EVENTS.
constexpr const char* CALLBACK_METHODS[] = {"monitor_pystart",  "monitor_pyreturn", "monitor_pyunwind",
                                            "monitor_pyresume", "monitor_pyyield",  "monitor_pythrow"};

}  // namespace

PyTypeObject* idle_monitor_type() { return TYPE.get(); }

const std::shared_ptr<IdleFilter>& idle_monitor_filter(PyObject* idle_monitor) noexcept {
    return *reinterpret_cast<IdleMonitorObject*>(idle_monitor)->filter;
}

Result<Ref> make_idle_monitor(std::shared_ptr<IdleFilter> filter) {
    return py::make_native_object<IdleMonitorObject, &IdleMonitorObject::filter>(idle_monitor_type(), std::move(filter));
}

Status register_callbacks(PyObject* object, std::uint8_t tool_id) {
    Result<MonitoringApi> api = monitoring_api();
    if (!api) return std::move(api).error();
    // The tool id is boxed once and reused for all six registrations.
    Ref tool = Ref::steal(PyLong_FromUnsignedLong(tool_id));
    if (!tool) return PyError::fetch();
    for (std::size_t i = 0; i < std::size(FRAME_EVENTS); ++i) {
        const char* event_name = FRAME_EVENTS[i];
        const char* method_name = CALLBACK_METHODS[i];
        Ref callback = Ref::steal(PyObject_GetAttrString(object, method_name));
        // Only an AttributeError means the method is absent; it becomes None, which leaves that
        // event without a callback. Any other lookup error stops the loop.
        if (!callback) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
            PyErr_Clear();
            callback = Ref::none();
        }
        Status registered = register_callback(*api, tool.get(), event_name, callback.get());
        if (!registered) return registered;
    }
    return Status();
}

void set_idle_monitor(Ref monitor) {
    {
        auto slot = idle_slot().lock();
        slot->swap(monitor);
    }
    // `monitor` now holds the replaced one, released here without the slot's mutex.
}

Ref take_idle_monitor() {
    // Unlike set_idle_monitor, this hands the held monitor to the caller, so nothing is released
    // while the lock is held.
    Ref taken;
    auto slot = idle_slot().lock();
    slot->swap(taken);
    return taken;
}

// Armed means the slot holds a monitor. The answer is read under the mutex but can change as soon
// as the mutex is released.
bool tool_is_idle() { return static_cast<bool>(*idle_slot().lock()); }

Result<Ref> quib_tool_is_idle_function(PyObject*) { return Ref::boolean(tool_is_idle()); }

Result<Ref> take_idle_monitor_function(PyObject*) {
    Ref taken = take_idle_monitor();
    // An empty slot is reported to Python as None.
    if (!taken) return Ref::none();
    return taken;
}

}  // namespace quib::monitoring
