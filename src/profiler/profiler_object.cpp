/*
 * Defines the Python type _quib.QuibProfiler, a GC-tracked native object that holds a shared_ptr
 * to a ProfilerState. Getters and methods reach the state through state_of, which rejects objects
 * of another type and objects with no state, leaving a TypeError set that each body then fetches
 * and returns. register_threading_profiler installs profile_callback with this object on the
 * calling thread, so that a thread started through threading gets the native hook. Garbage
 * collection visits the state's references only when this object alone owns the state.
 */
#include "profiler/profiler_object.hpp"

#include "profiler/profile_callback.hpp"
#include "py/args.hpp"
#include "py/entry.hpp"
#include "py/module_builder.hpp"
#include "py/native_object.hpp"
#include "recording/saving.hpp"

#include <functional>

namespace quib::profiler {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

ProfilerState* checked_state(PyObject* self) { return state_of(self); }

Result<Ref> text(const std::string& value) {
    return py::checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Runs a getter body at the interpreter boundary.
template <Result<Ref> (*Body)(ProfilerState&)>
PyObject* getter(PyObject* self, void*) noexcept {
    return py::run_at_boundary([self]() -> Result<Ref> {
        ProfilerState* state = checked_state(self);
        // state_of leaves a Python error set on failure, and fetch turns it into the returned
        // error.
        if (state == nullptr) return PyError::fetch();
        return Body(*state);
    });
}

// The ids are copied under their locks into new str objects.
Result<Ref> get_trace_id(ProfilerState& state) { return text(*state.core.trace_id.lock()); }
Result<Ref> get_root_trace_id(ProfilerState& state) { return text(*state.core.root_trace_id.lock()); }
Result<Ref> get_panicked(ProfilerState& state) { return Ref::boolean(state.core.panicked.load()); }
Result<Ref> get_flush_subtree_bytes(ProfilerState& state) {
    // An unset flush_subtree_bytes reads as None.
    if (!state.core.flush_subtree_bytes) return Ref::none();
    return py::checked(PyLong_FromUnsignedLongLong(*state.core.flush_subtree_bytes));
}

Result<Ref> method_save(PyObject* self) {
    ProfilerState* state = checked_state(self);
    if (state == nullptr) return PyError::fetch();
    return recording::save(state->core);
}

Result<Ref> method_build_trace(PyObject* self) {
    ProfilerState* state = checked_state(self);
    if (state == nullptr) return PyError::fetch();
    return recording::build_trace(state->core);
}

Result<Ref> method_release_repr_reuse(PyObject* self) {
    if (checked_state(self) == nullptr) return PyError::fetch();
    // Only checks that the object has a state.
    return Ref::none();  // no repr texts are kept across events
}

Result<Ref> method_register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    // Exactly three arguments, the profile-function signature of frame, event and arg, are
    // required; their values are not used.
    auto parsed = py::parse<3>("register_threading_profiler", {"_frame", "_event", "_arg"}, 3, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    ProfilerState* state = checked_state(self);
    if (state == nullptr) return PyError::fetch();
    // After a panic, this thread's hook is cleared instead of installed.
    if (state->core.panicked.load(std::memory_order_acquire)) {
        PyEval_SetProfile(nullptr, nullptr);
    } else {
        PyEval_SetProfile(profile_callback, self);
    }
    return Ref::none();
}

// Every attribute is read-only: each setter is null.
PyGetSetDef GETTERS[] = {
    {"trace_id", getter<get_trace_id>, nullptr, "The current trace id.", nullptr},
    {"root_trace_id", getter<get_root_trace_id>, nullptr, "The root trace id.", nullptr},
    {"panicked", getter<get_panicked>, nullptr, "Whether a callback panicked and tracing stopped without a trace.",
     nullptr},
    {"flush_subtree_bytes", getter<get_flush_subtree_bytes>, nullptr,
     "Maximum buffered bytes before flushing a subtree. None means disabled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef METHODS[] = {
    py::noargs_method<method_save>("save", "save($self, /)\n--\n\nSave the current trace and start the next one."),
    py::noargs_method<method_release_repr_reuse>(
        "release_repr_reuse", "release_repr_reuse($self, /)\n--\n\nAccepted for compatibility; does nothing."),
    py::noargs_method<method_build_trace>(
        "build_trace", "build_trace($self, /)\n--\n\nThe current trace as container bytes; starts the next trace."),
    py::fast_method<method_register_threading_profiler>(
        "register_threading_profiler",
        "register_threading_profiler($self, /, _frame, _event, _arg)\n--\n\n"
        "The first profile event of a new thread: installs the native hook on it."),
    {nullptr, nullptr, 0, nullptr},
};

// A plug-in's callable may refer back to the host profiler, whose `native_profiler` is this
// object: the collector has to see the references the state holds to find such cycles. Only a
// state this object alone owns is visited (references of one shared with C++ code are not its own).
int visit_state(std::shared_ptr<ProfilerState>& holder, visitproc visit, void* arg) {
    // An empty holder, or a state that something else also owns (use count above 1), visits
    // nothing.
    if (!holder || holder.use_count() != 1) return 0;
    // std::identity passes the per-thread slots to the traversal unchanged.
    return recording::traverse_tracer(holder->core, holder->threads, std::identity(), visit, arg);
}

PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_native_object<QuibProfilerObject, &QuibProfilerObject::state>)},
    {Py_tp_traverse, reinterpret_cast<void*>(
                         &py::traverse_native_object<QuibProfilerObject, &QuibProfilerObject::state, &visit_state>)},
    {Py_tp_clear, reinterpret_cast<void*>(&py::clear_native_object<QuibProfilerObject, &QuibProfilerObject::state>)},
    {Py_tp_doc, const_cast<char*>("Native record of a profile-hook recording. It holds data while profiling; its "
                                  "attributes are protected by the interpreter lock, by mutexes, or by being "
                                  "per-thread.")},
    {Py_tp_getset, GETTERS},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC makes the interpreter call the traverse and clear slots above.
PyType_Spec DESCRIPTION = {"_quib.QuibProfiler", sizeof(QuibProfilerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, SLOTS};

py::LazyType TYPE{&DESCRIPTION};

}  // namespace

PyTypeObject* quib_profiler_type() { return TYPE.get(); }

ProfilerState* state_of(PyObject* object) {
    PyTypeObject* type = quib_profiler_type();
    // A null type means creating the type failed, with its error already set.
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'QuibProfiler'",
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }
    auto* holder = reinterpret_cast<QuibProfilerObject*>(object)->state;
    // An object of this type whose holder is null or empty is rejected like one of a foreign type.
    if (holder == nullptr || !*holder) {
        PyErr_SetString(PyExc_TypeError, "QuibProfiler objects are made by register_profiler");
        return nullptr;
    }
    return holder->get();
}

// The state is moved into the new object, which then shares ownership of it.
Result<Ref> make_profiler_object(std::shared_ptr<ProfilerState> state) {
    return py::make_native_object<QuibProfilerObject, &QuibProfilerObject::state>(quib_profiler_type(),
                                                                                   std::move(state));
}

}  // namespace quib::profiler
