// Test entries for the per-thread WAITING list and the suspension guard.
#include "registry.hpp"

#include "py/args.hpp"
#include "runtime/thread_hooks.hpp"

#include <map>

namespace {

using namespace quib;
using py::Ref;
using py::Result;

// Owners made by tests, by number; they live until retired and dropped by the test.
std::map<std::uint64_t, runtime::AssignmentOwner>& owners() {
    // The table is a function-local static, so it is built on first use and shared by every call
    // on every thread. Nothing in this file erases an entry, so a retired owner can still be found
    // by its number.
    static std::map<std::uint64_t, runtime::AssignmentOwner> table;
    return table;
}

// Creates an owner, files it under its own number and returns that number as a Python int. The
// other entries take this int as their "owner" argument.
Result<Ref> owner_new(PyObject*) {
    runtime::AssignmentOwner owner = runtime::AssignmentOwner::create();
    // The number is copied out before the move, because `owner` must not be read after it has been
    // moved into the table.
    std::uint64_t number = owner.number;
    owners().emplace(number, std::move(owner));
    return py::checked(PyLong_FromUnsignedLongLong(number));
}

// Turns the argument into an unsigned 64-bit number, with errors naming `function` and "owner",
// and then returns a pointer into the table. The pointer stays valid while other owners are added,
// because std::map never relocates its nodes.
Result<const runtime::AssignmentOwner*> find_owner(const char* function, PyObject* value) {
    Result<std::uint64_t> number = py::u64_argument(function, "owner", value);
    if (!number) return std::move(number).error();
    auto found = owners().find(number.value());
    if (found == owners().end()) return py::PyError::make(PyExc_KeyError, "no such owner");
    return &found->second;
}

// Takes exactly one required argument. `retire()` acts on the stored owner in place, and the table
// entry remains afterwards.
Result<Ref> owner_retire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("owner_retire", {"owner"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto owner = find_owner("owner_retire", (*parsed)[0]);
    if (!owner) return std::move(owner).error();
    owner.value()->retire();
    return Ref::none();
}

// All three arguments are required. The owner's alive flag and number are both passed, so the
// entry on this thread can report the owner's liveness later.
Result<Ref> set_assignment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* function = "set_assignment";
    auto parsed = py::parse<3>(function, {"owner", "bits", "set"}, 3, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto owner = find_owner(function, (*parsed)[0]);
    if (!owner) return std::move(owner).error();
    Result<std::uint64_t> bits = py::u64_argument(function, "bits", (*parsed)[1]);
    if (!bits) return std::move(bits).error();
    Result<bool> set = py::bool_argument(function, "set", (*parsed)[2]);
    if (!set) return std::move(set).error();
    // Only the low 8 bits of `bits` survive the cast. For example, 0x1FF is passed as 0xFF.
    runtime::set_assignment(owner.value()->alive, owner.value()->number, static_cast<std::uint8_t>(bits.value()),
                          set.value());
    return Ref::none();
}

Result<Ref> drop_dead_assignments(PyObject*) {
    runtime::drop_dead_assignments();
    return Ref::none();
}

// Builds a new list from a snapshot of this thread's entries, one (number, alive, bits) tuple per
// entry. On any failure the function returns at once, and the partly filled list is released
// through its Ref.
Result<Ref> waiting(PyObject*) {
    Result<Ref> list = py::checked(PyList_New(0));
    if (!list) return list;
    for (const runtime::WaitingEntryView& entry : runtime::waiting_snapshot()) {
        // "K" takes the number as unsigned long long, and "O" adds its own reference to Py_True or
        // Py_False.
        Result<Ref> row = py::checked(Py_BuildValue("(KOi)", static_cast<unsigned long long>(entry.number),
                                                    entry.alive ? Py_True : Py_False, entry.bits));
        if (!row) return row;
        // PyList_Append does not steal `row`, so the row's Ref still drops its own reference at
        // the end of each iteration.
        if (PyList_Append(list->get(), row->get()) < 0) return py::PyError::fetch();
    }
    return list;
}

// Calls `function()` with recording suspended on this thread and returns its result.
Result<Ref> suspended_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("suspended_call", {"function"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    // The guard's scope covers exactly the call below. Its destructor runs when the function
    // returns, whether the call returned a value or raised.
    runtime::Suspension suspension;
    return py::checked(PyObject_CallNoArgs((*parsed)[0]));
}

// Each QUIB_TESTING_FUNCTION registers one entry. noargs_method wraps entries that take no
// arguments, and fast_method wraps those with the (args, nargs, kwnames) signature. In each
// docstring, the text before "\n--\n\n" gives the Python signature.
QUIB_TESTING_FUNCTION(py::noargs_method<owner_new>("owner_new", "owner_new()\n--\n\nA new assignment owner's number."));
QUIB_TESTING_FUNCTION(py::fast_method<owner_retire>(
    "owner_retire", "owner_retire(owner)\n--\n\nMark the owner as gone (its alive flag turns false)."));
QUIB_TESTING_FUNCTION(py::fast_method<set_assignment>(
    "set_assignment", "set_assignment(owner, bits, set)\n--\n\nSet or clear bits of the owner's entry on this thread."));
QUIB_TESTING_FUNCTION(py::noargs_method<drop_dead_assignments>(
    "drop_dead_assignments", "drop_dead_assignments()\n--\n\nRemove this thread's entries of retired owners."));
QUIB_TESTING_FUNCTION(py::noargs_method<waiting>(
    "waiting", "waiting()\n--\n\nThis thread's WAITING list as [(owner, alive, bits)]."));
QUIB_TESTING_FUNCTION(py::fast_method<suspended_call>(
    "suspended_call", "suspended_call(function)\n--\n\nCall function() with recording suspended on this thread."));

}  // namespace
