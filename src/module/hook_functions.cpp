// The Python face of the per-thread hook state.
#include "module/functions.hpp"
#include "py/args.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::module {

using py::Ref;
using py::Result;

// The single argument, named value, is parsed and then converted by py::bool_argument. A failure
// in either step returns before the mark changes. The returned bool is whatever set_worker_mark
// gives back.
Result<Ref> set_current_thread_quib_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* function = "set_current_thread_quib_worker";
    auto parsed = py::parse<1>(function, {"value"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    Result<bool> value = py::bool_argument(function, "value", (*parsed)[0]);
    if (!value) return std::move(value).error();
    return Ref::boolean(runtime::set_worker_mark(value.value()));
}

// The calling thread's state byte, returned as a Python int.
Result<Ref> current_thread_hook_state(PyObject*) { return py::checked(PyLong_FromLong(runtime::hook_state())); }

// Returns the bool that reset_after_fork gives back.
Result<Ref> reset_thread_hooks_after_fork(PyObject*) { return Ref::boolean(runtime::reset_after_fork()); }

}  // namespace quib::module
