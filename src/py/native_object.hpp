// Python objects whose native part is one heap-allocated C++ value held through a pointer field
// (the engine's QuibProfiler, QuibMonitor and IdleMonitor): made by the engine only, and freed with
// the interpreter lock held when the object goes.
#pragma once

#include "py/error.hpp"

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
    auto* object = reinterpret_cast<Object*>(self);
    delete (object->*Field);
    object->*Field = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// tp_new of a type whose objects only the engine makes.
inline PyObject* refuse_native_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "%s objects are made by the quib engine only", type->tp_name);
    return nullptr;
}

}  // namespace quib::py
