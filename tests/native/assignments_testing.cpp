// Test entries for assignments seen through instruction events: a callback wrapper that counts the
// interpreter's calls per location, and a way to bring this thread close to the end of its stack.
#include "registry.hpp"

#include "diagnostics/stack_guard.hpp"
#include "monitoring/monitor_object.hpp"
#include "py/args.hpp"

namespace {

using namespace quib;
using py::PyError;
using py::Ref;
using py::Result;

// The wrapper's self: (target, counts). A C function, so that the callback it forwards to still
// finds the program's frame on top: a Python wrapper would put its own frame there.
PyObject* counted_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject* target = PyTuple_GET_ITEM(self, 0);
    PyObject* counts = PyTuple_GET_ITEM(self, 1);
    if (nargs >= 2) {
        Ref key = Ref::steal(PyTuple_Pack(2, args[0], args[1]));
        if (!key) return nullptr;
        PyObject* seen = PyDict_GetItemWithError(counts, key.get());  // borrowed
        if (seen == nullptr && PyErr_Occurred()) return nullptr;
        Ref next = Ref::steal(PyLong_FromLongLong(seen == nullptr ? 1 : PyLong_AsLongLong(seen) + 1));
        if (!next || PyDict_SetItem(counts, key.get(), next.get()) < 0) return nullptr;
    }
    return PyObject_Vectorcall(target, args, static_cast<std::size_t>(nargs), nullptr);
}

PyMethodDef COUNTED = {"counted_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&counted_call)),
                       METH_FASTCALL, "A sys.monitoring callback that counts its calls per (code, offset)."};

// counting_callback(target) -> (callback, counts): callback(code, offset, ...) adds one to
// counts[(code, offset)] and returns target(code, offset, ...).
Result<Ref> counting_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("counting_callback", {"target"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    Ref counts = Ref::steal(PyDict_New());
    if (!counts) return PyError::fetch();
    Ref self = Ref::steal(PyTuple_Pack(2, (*parsed)[0], counts.get()));
    if (!self) return PyError::fetch();
    Ref callback = Ref::steal(PyCFunction_New(&COUNTED, self.get()));
    if (!callback) return PyError::fetch();
    return py::checked(PyTuple_Pack(2, callback.get(), counts.get()));
}

thread_local std::uintptr_t SAVED_FLOOR = 0;

// set_stack_remaining(size): from here on this thread's stack ends `size` bytes below the caller.
Result<Ref> set_stack_remaining(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("set_stack_remaining", {"size"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto size = py::u64_argument("set_stack_remaining", "size", (*parsed)[0]);
    if (!size) return std::move(size).error();
    if (SAVED_FLOOR == 0) SAVED_FLOOR = diagnostics::STACK_STATE.floor;
    diagnostics::override_stack_floor(QUIB_STACK_POSITION() - size.value());
    return Ref::none();
}

// restore_stack_floor(): undoes set_stack_remaining.
Result<Ref> restore_stack_floor(PyObject*) {
    if (SAVED_FLOOR != 0) diagnostics::override_stack_floor(SAVED_FLOOR);
    SAVED_FLOOR = 0;
    return Ref::none();
}

// pending_assignments(monitor) -> (pending store?, waiting stores) of the calling thread.
Result<Ref> pending_assignments(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("pending_assignments", {"monitor"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    PyTypeObject* type = monitoring::quib_monitor_type();
    if (type == nullptr) return PyError::fetch();
    if (!PyObject_TypeCheck((*parsed)[0], type)) return py::argument_type_error("pending_assignments", "monitor", "QuibMonitor", (*parsed)[0]);
    monitoring::MonitorThread* slot = monitoring::monitor_state((*parsed)[0]).threads.find();
    bool pending = slot != nullptr && slot->stores.pending.has_value();
    std::size_t waiting = slot != nullptr ? slot->stores.waiting.size() : 0;
    return py::checked(Py_BuildValue("(On)", pending ? Py_True : Py_False, static_cast<Py_ssize_t>(waiting)));
}

// instruction_cache_size(monitor): code objects whose stores the monitor has learnt.
Result<Ref> instruction_cache_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("instruction_cache_size", {"monitor"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    PyTypeObject* type = monitoring::quib_monitor_type();
    if (type == nullptr) return PyError::fetch();
    if (!PyObject_TypeCheck((*parsed)[0], type)) return py::argument_type_error("instruction_cache_size", "monitor", "QuibMonitor", (*parsed)[0]);
    return py::checked(PyLong_FromSize_t(monitoring::monitor_state((*parsed)[0]).instructions.size()));
}

}  // namespace

QUIB_TESTING_FUNCTION(py::fast_method<counting_callback>(
    "counting_callback", "counting_callback(target)\n--\n\n(callback, counts): callback counts its calls per "
                         "(code, offset) in counts and forwards them to target."));
QUIB_TESTING_FUNCTION(py::fast_method<set_stack_remaining>(
    "set_stack_remaining", "set_stack_remaining(size)\n--\n\nLet this thread's stack end size bytes below here."));
QUIB_TESTING_FUNCTION(py::noargs_method<restore_stack_floor>(
    "restore_stack_floor", "restore_stack_floor()\n--\n\nUndo set_stack_remaining."));
QUIB_TESTING_FUNCTION(py::fast_method<pending_assignments>(
    "pending_assignments", "pending_assignments(monitor)\n--\n\n(pending store?, waiting stores) of this thread."));
QUIB_TESTING_FUNCTION(py::fast_method<instruction_cache_size>(
    "instruction_cache_size", "instruction_cache_size(monitor)\n--\n\nCode objects whose stores are known."));
