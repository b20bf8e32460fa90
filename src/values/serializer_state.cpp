/*
 * Builds, once per process, the state the encoder reads: it imports quib.serialize and msgpack,
 * keeps the host module's dict and three msgpack attributes, works out msgpack's nesting limit,
 * and records interpreter internals used to classify types without running Python code.
 * Serializer::shared publishes that state through an atomic pointer, with a mutex and a second
 * check so that only one thread builds it; the built state is released into a raw pointer and
 * never freed. A thread-local flag turns a request from the thread already building it into a
 * RuntimeError. global, set_global and lookup_on_type then read dicts found through that state.
 */
#include "values/serializer_state.hpp"

#include "py/gil_mutex.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace quib::values {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// Stored with release and loaded with acquire, so a thread that sees a non-null pointer also sees
// every field make_state filled in.
std::atomic<const SerializerState*> SERIALIZER{nullptr};
std::mutex SERIALIZER_MAKING;
// Set while this thread makes the state: the imports run Python code, which may (through a tracer)
// ask for the state again on the same thread; that must fail rather than wait for itself.
constinit thread_local bool MAKING_HERE = false;

py::InternedName EXT_TYPE{"ExtType"};
py::InternedName TIMESTAMP{"Timestamp"};
py::InternedName PACKB{"packb"};
py::InternedName VERSION{"version"};
py::InternedName CLASS{"__class__"};

// The interned name may be missing (its creation failed), in which case the error already set is
// returned.
Result<Ref> attribute(PyObject* object, py::InternedName& name) {
    PyObject* key = name.get();
    if (key == nullptr) return PyError::fetch();
    return py::checked(PyObject_GetAttr(object, key));
}

// Compares msgpack.version with (1, 2): (1, 2, 0) gives 1024, (1, 1, 0) fails that test, its first
// item 1 is not above 1, and the result is 511.
Result<int> nest_limit_of(PyObject* msgpack_module) {
    Result<Ref> version = attribute(msgpack_module, VERSION);
    if (!version) return std::move(version).error();
    Result<Ref> one_two = py::checked(Py_BuildValue("(ii)", 1, 2));
    if (!one_two) return std::move(one_two).error();
    int at_least = PyObject_RichCompareBool(version->get(), one_two->get(), Py_GE);
    if (at_least < 0) return PyError::fetch();
    if (at_least == 0) {
        Result<Ref> first = py::checked(PySequence_GetItem(version->get(), 0));
        if (!first) return std::move(first).error();
        Result<Ref> one = py::checked(PyLong_FromLong(1));
        if (!one) return std::move(one).error();
        at_least = PyObject_RichCompareBool(first->get(), one->get(), Py_GT);
        if (at_least < 0) return PyError::fetch();
    }
    return at_least != 0 ? 1024 : 511;
}

Result<std::unique_ptr<SerializerState>> make_state() {
    auto state = std::make_unique<SerializerState>();
    Result<Ref> host = py::checked(PyImport_ImportModule("quib.serialize"));
    if (!host) return std::move(host).error();
    // PyModule_GetDict returns a borrowed dict, so it is taken with a reference of the state's
    // own.
    state->globals = Ref::take(PyModule_GetDict(host->get()));
    PyObject* getter = PyDict_GetItemString(state->globals.get(), "_get_queryset_class");  // borrowed
    // The getter is optional: when the module lacks it the Ref stays empty and no error is raised.
    if (getter != nullptr) state->queryset_getter = Ref::take(getter);
    Result<Ref> msgpack = py::checked(PyImport_ImportModule("msgpack"));
    if (!msgpack) return std::move(msgpack).error();
    // The first missing attribute returns its error; the unique_ptr then discards the partly built
    // state.
    for (auto [slot, name] : {std::pair{&state->ext_type, &EXT_TYPE}, std::pair{&state->timestamp, &TIMESTAMP},
                              std::pair{&state->packb, &PACKB}}) {
        Result<Ref> found = attribute(msgpack->get(), *name);
        if (!found) return std::move(found).error();
        *slot = std::move(found).value();
    }
    Result<int> limit = nest_limit_of(msgpack->get());
    if (!limit) return std::move(limit).error();
    state->nest_limit = limit.value();
    Result<Ref> strict = py::checked(Py_BuildValue("(s)", "strict_types"));
    if (!strict) return std::move(strict).error();
    state->strict_types = std::move(strict).value();
    Result<Ref> signed_keyword = py::checked(Py_BuildValue("(s)", "signed"));
    if (!signed_keyword) return std::move(signed_keyword).error();
    state->signed_keyword = std::move(signed_keyword).value();
    PyObject* class_name = CLASS.get();
    if (class_name == nullptr) return PyError::fetch();
    // The Ref returned by lookup_on_type is dropped at the end of this statement; the raw pointer
    // stays valid because object's dict holds the value.
    state->object_class = lookup_on_type(&PyBaseObject_Type, class_name).get();  // object's dict keeps it
    state->object_getattribute = PyBaseObject_Type.tp_getattro;
    if (state->object_class == nullptr || state->object_getattribute == nullptr) {
        throw py::InternalFailure("assertion failed: object_class != 0 && object_getattribute != 0");
    }
    // Calls type("QuibProbe", (), {}) to make a class the way a class statement does; "N" hands
    // the new dict over to the call.
    Result<Ref> probe = py::checked(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                          "QuibProbe", PyDict_New()));
    if (!probe) return std::move(probe).error();
    state->python_class_dealloc = reinterpret_cast<PyTypeObject*>(probe->get())->tp_dealloc;
    state->probe_class = std::move(probe).value();
    // None.__str__ is a bound slot wrapper, so its type is the method-wrapper type.
    Result<Ref> bound = py::checked(PyObject_GetAttrString(Py_None, "__str__"));
    if (!bound) return std::move(bound).error();
    state->method_wrapper_type = Py_TYPE(bound->get());
    for (auto [slot, name] : {std::pair{&state->int_bit_length, "bit_length"}, std::pair{&state->int_to_bytes, "to_bytes"}}) {
        Result<Ref> text = py::checked(PyUnicode_InternFromString(name));
        if (!text) return std::move(text).error();
        *slot = lookup_on_type(&PyLong_Type, text->get()).get();  // int's dict keeps it
        if (*slot == nullptr) throw py::InternalFailure("int has bit_length and to_bytes");
    }
    return state;
}

}  // namespace

// PyDict_GetItemWithError returns null both when the key is absent and when the lookup fails;
// PyErr_Occurred tells the two apart, and only absence becomes NameError. A found value is
// borrowed, so it is taken with a new reference.
Result<Ref> SerializerState::global(py::InternedName& name) const {
    PyObject* key = name.get();
    if (key == nullptr) return PyError::fetch();
    PyObject* found = PyDict_GetItemWithError(globals.get(), key);
    if (found == nullptr) {
        if (PyErr_Occurred()) return PyError::fetch();
        return PyError::format(PyExc_NameError, "name '%s' is not defined", name.text());
    }
    return Ref::take(found);
}

py::Status SerializerState::set_global(py::InternedName& name, PyObject* value) const {
    PyObject* key = name.get();
    if (key == nullptr) return PyError::fetch();
    return py::checked_status(PyDict_SetItem(globals.get(), key, value));
}

Result<Serializer> Serializer::shared() {
    if (const SerializerState* state = SERIALIZER.load(std::memory_order_acquire)) return Serializer(state);
    if (MAKING_HERE) {
        return PyError::make(PyExc_RuntimeError, "Quib's value serializer is still being set up on this thread");
    }
    // Waits for the mutex without holding the interpreter lock; adopt_lock then hands the already
    // locked mutex to unique_lock, which unlocks it on every return.
    py::lock_attached(SERIALIZER_MAKING);
    std::unique_lock<std::mutex> held(SERIALIZER_MAKING, std::adopt_lock);
    // Another thread may have finished building while this one waited.
    if (const SerializerState* state = SERIALIZER.load(std::memory_order_acquire)) return Serializer(state);
    struct Making {
        Making() noexcept { MAKING_HERE = true; }
        ~Making() { MAKING_HERE = false; }
    };
    // The guard clears the flag on every exit from make_state, including a thrown InternalFailure.
    auto made = [] {
        Making making;
        return make_state();
    }();
    // Nothing is stored on failure, so the next call tries again.
    if (!made) return std::move(made).error();
    const SerializerState* state = made.value().release();  // lives until the process ends
    SERIALIZER.store(state, std::memory_order_release);
    return Serializer(state);
}

// Walks the MRO in order and returns the first hit; a failed dict read or lookup is cleared and
// that base skipped, and non-type entries are skipped too.
Ref lookup_on_type(PyTypeObject* type, PyObject* name) {
    Ref mro = Ref::take(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) continue;
        Ref dict = Ref::steal(py::compat::type_dict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) {
            PyErr_Clear();
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) return Ref::take(found);
        if (PyErr_Occurred()) PyErr_Clear();
    }
    return Ref();
}

}  // namespace quib::values
