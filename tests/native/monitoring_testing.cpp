// Test entries for the monitoring tracer's pieces, and the bare sys.monitoring callbacks that the
// tracer benchmark measures it against.
#include "registry.hpp"

#include "monitoring/first_resume.hpp"
#include "monitoring/idle_monitor.hpp"
#include "monitoring/monitor_object.hpp"
#include "monitoring/monitoring_api.hpp"
#include "py/args.hpp"
#include "py/conversions.hpp"
#include "py/module_builder.hpp"
#include "selection/filters.hpp"

#include <stdexcept>

namespace {

using namespace quib;
using py::PyError;
using py::Ref;
using py::Result;

// Wraps the list in a one-key settings dict, so that it is loaded by the same load_filters path as
// configured entries. A failure to build the dict, or to load the entries, comes back as the
// error.
Result<selection::Finders> finders_of(PyObject* list) {
    Ref settings = Ref::steal(Py_BuildValue("{sO}", "entries", list));
    if (!settings) return PyError::fetch();
    return selection::load_filters(settings.get(), "entries");
}

// idle_monitor_for(include, ignore, plugins): an IdleMonitor whose filter has these include and
// ignore entries and plug-in path fragments ({code name: [fragment, ...]}).
Result<Ref> idle_monitor_for(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<3>("idle_monitor_for", {"include", "ignore", "plugins"}, 3, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto include = finders_of((*parsed)[0]);
    if (!include) return std::move(include).error();
    auto ignore = finders_of((*parsed)[1]);
    if (!ignore) return std::move(ignore).error();
    // plugins must be a dict or a dict subclass: each key a str, each value a list of fragments
    // loaded like the entries.
    if (!PyDict_Check((*parsed)[2])) return py::conversion_error((*parsed)[2], "PyDict");
    monitoring::PluginMatchers plugins;
    PyObject* name = nullptr;
    PyObject* fragments = nullptr;
    Py_ssize_t position = 0;
    // The first key that is not text, or whose fragments fail to load, ends the call with that
    // error. Matchers already gathered are dropped with the local map.
    while (PyDict_Next((*parsed)[2], &position, &name, &fragments)) {
        auto text = py::utf8_view(name);
        if (!text) return std::move(text).error();
        auto finders = finders_of(fragments);
        if (!finders) return std::move(finders).error();
        // Each key's text maps to the loaded finders' items.
        plugins[std::string(text.value())] = finders->items();
    }
    auto api = monitoring::monitoring_api();
    if (!api) return std::move(api).error();
    // The filter is built only after every argument has passed, with the disable member of the
    // monitoring API, and goes to the new monitor as a shared pointer.
    auto filter = std::make_shared<monitoring::IdleFilter>(std::move(include).value(), std::move(ignore).value(),
                                                           std::move(plugins), api->disable);
    return monitoring::make_idle_monitor(std::move(filter));
}

// idle_filter_state(idle_monitor) -> (counted code objects, disabled_recordable)
Result<Ref> idle_filter_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("idle_filter_state", {"idle_monitor"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    // A null type means it could not be made and an error is set. PyObject_TypeCheck accepts
    // subclasses as well.
    PyTypeObject* type = monitoring::idle_monitor_type();
    if (type == nullptr) return PyError::fetch();
    if (!PyObject_TypeCheck((*parsed)[0], type)) return py::conversion_error((*parsed)[0], "IdleMonitor");
    const auto& filter = monitoring::idle_monitor_filter((*parsed)[0]);
    // The count of code objects becomes a Py_ssize_t, and disabled_recordable becomes True or
    // False.
    return py::checked(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(filter->counted()),
                                     filter->disabled_recordable() ? Py_True : Py_False));
}

// put_idle_monitor(idle_monitor): stores it in the process-wide slot, as end_session does.
Result<Ref> put_idle_monitor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("put_idle_monitor", {"idle_monitor"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    PyTypeObject* type = monitoring::idle_monitor_type();
    if (type == nullptr) return PyError::fetch();
    if (!PyObject_TypeCheck((*parsed)[0], type)) return py::conversion_error((*parsed)[0], "IdleMonitor");
    // Ref::take adds the slot's own reference, because the parsed argument is only borrowed.
    monitoring::set_idle_monitor(Ref::take((*parsed)[0]));
    return Ref::none();
}

// register_idle_callbacks(object, tool_id): the engine's register_callbacks.
Result<Ref> register_idle_callbacks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<2>("register_idle_callbacks", {"object", "tool_id"}, 2, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto tool = py::u64_argument("register_idle_callbacks", "tool_id", (*parsed)[1]);
    if (!tool) return std::move(tool).error();
    // object is passed on as given, and a failing status from register_callbacks becomes the
    // raised error.
    py::Status registered = monitoring::register_callbacks((*parsed)[0], static_cast<std::uint8_t>(tool.value()));
    if (!registered) return std::move(registered).error();
    return Ref::none();
}

// offset is checked by u64_argument before the call, and the answer comes back as a Python bool.
Result<Ref> before_first_resume(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<2>("before_first_resume", {"code", "offset"}, 2, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto offset = py::u64_argument("before_first_resume", "offset", (*parsed)[1]);
    if (!offset) return std::move(offset).error();
    return Ref::boolean(monitoring::before_first_resume((*parsed)[0], offset.value()));
}

// Poisons the monitor's frame-stores mutex, as a C++ exception unwinding through it would: the next
// recorded event then meets an internal failure.
Result<Ref> monitor_poison_stores(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("monitor_poison_stores", {"native_monitor"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    PyTypeObject* type = monitoring::quib_monitor_type();
    if (type == nullptr) return PyError::fetch();
    if (!PyObject_TypeCheck((*parsed)[0], type)) return py::conversion_error((*parsed)[0], "QuibMonitor");
    // The lock guard is still alive when the exception leaves the block, so the unwinding passes
    // through it. The catch takes only that runtime_error, and the call returns None with the
    // monitor's stores left poisoned.
    try {
        auto stores = monitoring::monitor_state((*parsed)[0]).core.stores.lock();
        throw std::runtime_error("unwinding through the lock");
    } catch (const std::runtime_error&) {
    }
    return Ref::none();
}

// The cheapest callback a sys.monitoring tool can have from C: a METH_FASTCALL bound method that
// looks at nothing and returns None.
PyObject* bare_callback(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept { Py_RETURN_NONE; }

// Six monitor_py* names, all bound to bare_callback, so every event a tool registers them for does
// nothing but return None. The all-null entry ends the table.
PyMethodDef BARE_METHODS[] = {
    {"monitor_pystart", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"monitor_pyreturn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"monitor_pyunwind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"monitor_pyresume", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"monitor_pyyield", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"monitor_pythrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bare_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The method table is the type's only slot; the zero entry ends the list.
PyType_Slot BARE_SLOTS[] = {
    {Py_tp_methods, BARE_METHODS},
    {0, nullptr},
};

// Instances are bare objects: basic size sizeof(PyObject), no item size, and default flags, so
// there is no state to set up and the type cannot be subclassed.
PyType_Spec BARE_DESCRIPTION = {"_quib_testing.BareCallbacks", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, BARE_SLOTS};
py::LazyType BARE_TYPE{&BARE_DESCRIPTION};

Result<Ref> bare_monitoring_callbacks(PyObject*) {
    // A null type means it could not be made, with the error set, and that error is returned.
    PyTypeObject* type = BARE_TYPE.get();
    if (type == nullptr) return PyError::fetch();
    // tp_alloc with no items gives a fresh instance, and no init runs after it.
    return py::checked(type->tp_alloc(type, 0));
}

// The registrations. Each help text is its bare signature, except the last, which says what the
// object is for.
QUIB_TESTING_FUNCTION(py::fast_method<idle_monitor_for>("idle_monitor_for",
                                                        "idle_monitor_for(include, ignore, plugins)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<idle_filter_state>("idle_filter_state", "idle_filter_state(idle_monitor)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<put_idle_monitor>("put_idle_monitor", "put_idle_monitor(idle_monitor)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<register_idle_callbacks>(
    "register_idle_callbacks", "register_idle_callbacks(object, tool_id)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<before_first_resume>("before_first_resume",
                                                           "before_first_resume(code, offset)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<monitor_poison_stores>("monitor_poison_stores",
                                                             "monitor_poison_stores(native_monitor)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::noargs_method<bare_monitoring_callbacks>(
    "bare_monitoring_callbacks",
    "bare_monitoring_callbacks()\n--\n\nAn object whose monitor_py* methods do nothing: the yardstick of a C "
    "callback."));

}  // namespace
