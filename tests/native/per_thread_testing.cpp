// Test entries for per-thread slots and thread identities.
#include "registry.hpp"

#include "runtime/per_thread.hpp"

namespace {

using namespace quib;

runtime::PerThread<long>& counters() {
    static runtime::PerThread<long> table;
    return table;
}

// The counter is incremented before it is read, so the value returned is the slot's value after
// this call; per_thread_peek reads the same table.
py::Result<py::Ref> per_thread_increment(PyObject*) { return py::checked(PyLong_FromLong(++counters().get())); }

py::Result<py::Ref> per_thread_peek(PyObject*) {
    long* slot = counters().find();
    // find() gives null when the calling thread has no slot yet, and that case is reported as None
    // rather than as zero.
    if (slot == nullptr) return py::Ref::none();
    return py::checked(PyLong_FromLong(*slot));
}

py::Result<py::Ref> thread_identity(PyObject*) {
    runtime::ThreadIdentity identity = runtime::current_thread_identity();
    // "I" takes an unsigned int for the index, and the token is widened to unsigned long long to
    // match "K" whatever its own width.
    return py::checked(Py_BuildValue("(IK)", identity.index, static_cast<unsigned long long>(identity.token)));
}

QUIB_TESTING_FUNCTION(py::noargs_method<per_thread_increment>(
    "per_thread_increment", "per_thread_increment()\n--\n\nIncrement and return this thread's counter slot."));
QUIB_TESTING_FUNCTION(py::noargs_method<per_thread_peek>(
    "per_thread_peek", "per_thread_peek()\n--\n\nThis thread's counter slot, or None when it has none."));
QUIB_TESTING_FUNCTION(py::noargs_method<thread_identity>(
    "thread_identity", "thread_identity()\n--\n\n(index, token) of the calling thread."));

}  // namespace
