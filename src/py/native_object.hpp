// Python objects whose native part is one heap-allocated C++ value held through a pointer field
// (the engine's QuibProfiler, QuibMonitor and IdleMonitor): made by the engine only, and freed with
// the interpreter lock held when the object goes.
#pragma once

#include "py/error.hpp"

#include <utility>

namespace quib::py {

// A new object of `type` whose `Field` takes `value`.
template <class Object, auto Field, class Value>
Result<Ref> make_native_object(PyTypeObject* type, Value value) {
    if (type == nullptr) return PyError::fetch();
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object) return PyError::fetch();
    object.as<Object>()->*Field = new Value(std::move(value));
    return object;
}

// tp_dealloc: deletes the value (releasing the Python references it holds) and the object.
template <class Object, auto Field>
void dealloc_native_object(PyObject* self) noexcept {
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    auto* object = reinterpret_cast<Object*>(self);
    delete std::exchange(object->*Field, nullptr);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// For a type with Py_TPFLAGS_HAVE_GC, whose value may hold references that lead back to the object
// (a plug-in callable that refers to the host object that refers to this one):
// tp_traverse visits the type, then what `Visit(value, visit, arg)` reports; tp_clear deletes the
// value as deallocation does, which breaks the cycle.
template <class Object, auto Field, auto Visit>
int traverse_native_object(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    auto* value = reinterpret_cast<Object*>(self)->*Field;
    return value == nullptr ? 0 : Visit(*value, visit, arg);
}

template <class Object, auto Field>
int clear_native_object(PyObject* self) noexcept {
    auto* object = reinterpret_cast<Object*>(self);
    delete std::exchange(object->*Field, nullptr);
    return 0;
}

// tp_new of a type whose objects only the engine makes.
inline PyObject* refuse_native_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "%s objects are made by the quib engine only", type->tp_name);
    return nullptr;
}

}  // namespace quib::py
