// Test entries for the profile-hook tracer: internal views and a way to provoke an internal failure.
#include "registry.hpp"

#include "profiler/profiler_object.hpp"
#include "py/args.hpp"

#include <stdexcept>

namespace {

using namespace quib;
using py::PyError;
using py::Ref;
using py::Result;

Result<profiler::ProfilerState*> state_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                const char* function) {
    // Exactly one argument is required, given by position or by the keyword native_profiler.
    auto parsed = py::parse<1>(function, {"native_profiler"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    profiler::ProfilerState* state = profiler::state_of((*parsed)[0]);
    // A null state is taken to mean that state_of has set a Python exception, which fetch turns
    // into the error result.
    if (state == nullptr) return PyError::fetch();
    return state;
}

// Poisons the frame-stores mutex, as a C++ exception unwinding through it would: the next
// recorded event then meets an internal failure.
Result<Ref> profiler_poison_stores(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto state = state_argument(args, nargs, kwnames, "profiler_poison_stores");
    if (!state) return std::move(state).error();
    try {
        // The lock guard exists only inside the try block, so the throw unwinds through it while
        // the lock is held. The empty catch swallows the exception, so the call itself still
        // returns None.
        auto stores = state.value()->core.stores.lock();
        throw std::runtime_error("unwinding through the lock");
    } catch (const std::runtime_error&) {
    }
    return Ref::none();
}

// {"excluded_cached": n, "low_water": bytes, "stores": {thread id: frame count}}
Result<Ref> profiler_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto state = state_argument(args, nargs, kwnames, "profiler_view");
    if (!state) return std::move(state).error();
    // The result dict is made before the lock is taken, so no allocation failure can happen while
    // the stores are held.
    Ref stores = Ref::steal(PyDict_New());
    if (!stores) return PyError::fetch();
    {
        // The inner block bounds the lock to the walk over the stores. An error return from inside
        // the loop leaves the block and ends the lock with it.
        auto locked = state.value()->core.stores.lock();
        for (const auto& [key, store] : locked->stores) {
            Ref count = Ref::steal(PyLong_FromUnsignedLongLong(store.total_frames()));
            if (!count || PyDict_SetItemString(stores.get(), key.c_str(), count.get()) < 0) return PyError::fetch();
        }
    }
    // "n" needs a Py_ssize_t and "K" needs an unsigned long long, which is why the casts are
    // there. "O" takes its own reference to stores, so the local Ref can still release its own.
    return py::checked(Py_BuildValue("{s:n,s:K,s:O}", "excluded_cached",
                                     static_cast<Py_ssize_t>(state.value()->core.code_metadata.excluded_count()),
                                     "low_water", static_cast<unsigned long long>(state.value()->core.flush_low_water_bytes),
                                     "stores", stores.get()));
}

QUIB_TESTING_FUNCTION(py::fast_method<profiler_poison_stores>("profiler_poison_stores",
                                                              "profiler_poison_stores(native_profiler)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<profiler_view>("profiler_view", "profiler_view(native_profiler)\n--\n\n"));

}  // namespace
