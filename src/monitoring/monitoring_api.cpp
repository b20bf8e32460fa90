/*
 * Looks up the interpreter's sys.monitoring and wraps the few of its calls that quib makes,
 * turning each Python failure into a PyError result. monitoring_api gathers the module and three
 * of its attributes in one bundle, which register_callback uses. call_monitoring looks the module
 * up again on each call. tear_down_tool chains them: it switches events off, clears the frame
 * callbacks, frees the tool id only if every clear succeeded, then restarts events.
 */
#include "monitoring/monitoring_api.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

Result<Ref> monitoring_module() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return PyError::fetch();
    Ref monitoring = Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
    if (monitoring) return monitoring;
    // Only a missing attribute means an older interpreter; any other error from the lookup is
    // returned as it stands.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    // The AttributeError is cleared so that it does not stay set beside the RuntimeError made
    // below.
    PyErr_Clear();
    return PyError::format(PyExc_RuntimeError,
                           "Quib's monitoring engine needs CPython 3.12 or newer (sys.monitoring); this is "
                           "Python %d.%d: record with the profile-hook engine (quib.profiler) instead",
                           PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

}  // namespace

Result<MonitoringApi> monitoring_api() {
    Result<Ref> monitoring = monitoring_module();
    if (!monitoring) return std::move(monitoring).error();
    MonitoringApi api;
    api.monitoring = std::move(monitoring).value();
    // The attributes are fetched in turn, and the first missing one ends the build, dropping the
    // partly filled api.
    api.events = Ref::steal(PyObject_GetAttrString(api.monitoring.get(), "events"));
    if (!api.events) return PyError::fetch();
    api.register_callback = Ref::steal(PyObject_GetAttrString(api.monitoring.get(), "register_callback"));
    if (!api.register_callback) return PyError::fetch();
    api.disable = Ref::steal(PyObject_GetAttrString(api.monitoring.get(), "DISABLE"));
    if (!api.disable) return PyError::fetch();
    return api;
}

Status register_callback(const MonitoringApi& api, PyObject* tool, const char* event_name, PyObject* callback) {
    Ref event = Ref::steal(PyObject_GetAttrString(api.events.get(), event_name));
    if (!event) return PyError::fetch();
    Ref done = Ref::steal(
        PyObject_CallFunctionObjArgs(api.register_callback.get(), tool, event.get(), callback, nullptr));
    if (!done) return PyError::fetch();
    return Status();
}

Status call_monitoring(const char* name, std::initializer_list<PyObject*> args) {
    Result<Ref> monitoring = monitoring_module();
    if (!monitoring) return std::move(monitoring).error();
    Ref function = Ref::steal(PyObject_GetAttrString(monitoring->get(), name));
    if (!function) return PyError::fetch();
    Ref arguments = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!arguments) return PyError::fetch();
    Py_ssize_t index = 0;
    // Ref::take adds a reference and release hands it to the tuple, since PyTuple_SET_ITEM steals
    // it; the caller's own references to the arguments are left as they were.
    for (PyObject* arg : args) PyTuple_SET_ITEM(arguments.get(), index++, Ref::take(arg).release());
    Ref result = Ref::steal(PyObject_Call(function.get(), arguments.get(), nullptr));
    if (!result) return PyError::fetch();
    return Status();
}

void tear_down_tool(std::uint8_t tool_id) noexcept {
    Ref tool = Ref::steal(PyLong_FromUnsignedLong(tool_id));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // If either integer cannot be made, nothing is torn down and the error is cleared, keeping the
    // noexcept promise of raising nothing.
    if (!tool || !zero) {
        PyErr_Clear();
        return;
    }
    bool cleared = true;
    (void)call_monitoring("set_events", {tool.get(), zero.get()});
    Result<MonitoringApi> api = monitoring_api();
    if (!api) {
        cleared = false;
    } else {
        for (const char* event_name : FRAME_EVENTS) {
            // Registering None removes the callback for each frame event; any failure keeps
            // cleared false.
            if (!register_callback(*api, tool.get(), event_name, Py_None)) cleared = false;
        }
    }
    // The id is freed only after every callback was cleared, so a failed clear keeps the id
    // claimed. restart_events runs in every case.
    if (cleared) (void)call_monitoring("free_tool_id", {tool.get()});
    (void)call_monitoring("restart_events", {});
}

}  // namespace quib::monitoring
