#include "py/compat.hpp"

namespace quib::py::compat {

#if !QUIB_PY_AT_LEAST(3, 11)
namespace {
PyObject* frame_attribute(PyFrameObject* frame, const char* name) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), name);
}
}  // namespace
#endif

PyObject* frame_globals(PyFrameObject* frame) {
#if QUIB_PY_AT_LEAST(3, 11)
    return PyFrame_GetGlobals(frame);
#else
    return frame_attribute(frame, "f_globals");
#endif
}

PyObject* frame_locals(PyFrameObject* frame) {
#if QUIB_PY_AT_LEAST(3, 11)
    return PyFrame_GetLocals(frame);
#else
    return frame_attribute(frame, "f_locals");
#endif
}

PyObject* type_dict(PyTypeObject* type) {
#if QUIB_PY_AT_LEAST(3, 12)
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

unsigned int type_version(PyTypeObject* type) noexcept {
#if QUIB_PY_AT_LEAST(3, 12)
    if (type->tp_version_tag == 0 && PyUnstable_Type_AssignVersionTag(type) == 0) return 0;
    return type->tp_version_tag;
#else
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // The method cache's look-up gives a ready type its tag (and runs no Python code).
        static PyObject* const NAME = PyUnicode_InternFromString("__module__");
        if (NAME == nullptr) {
            PyErr_Clear();
            return 0;
        }
        (void)_PyType_Lookup(type, NAME);
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    }
    return type->tp_version_tag;
#endif
}

PyObject* fetch_exception() {
#if QUIB_PY_AT_LEAST(3, 12)
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restore_exception(PyObject* exc) {
#if QUIB_PY_AT_LEAST(3, 12)
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace quib::py::compat
