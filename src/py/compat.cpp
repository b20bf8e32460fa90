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

#if QUIB_PY_AT_LEAST(3, 11) && !defined(Py_GIL_DISABLED)
namespace {

// The head of the interpreter's keys object (PyDictKeysObject) as 3.11 to 3.13 lay it out; the
// index table follows it, then the entries: (name, value) pairs for keys of str only.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
};
static_assert(sizeof(void*) != 8 || sizeof(KeysHead) == 32, "the index table starts where CPython's does");
constexpr std::uint8_t SPLIT_KEYS = 2;  // keys shared by the instances of a class

}  // namespace
#endif

InstanceAttributes::InstanceAttributes(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
#if QUIB_PY_AT_LEAST(3, 11)
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
#if defined(Py_GIL_DISABLED)
        readable_ = false;
#else
        // The object's dict, when it has one, sits three pointers before it.
        PyObject* const dict = reinterpret_cast<PyObject**>(object)[-3];
#if QUIB_PY_AT_LEAST(3, 13)
        // Right after the object's head: capacity, count, two flags (embedded, valid), then the
        // values and after them the insertion order, one byte each. Values that are no longer
        // valid have moved into the dict.
        const auto* head = reinterpret_cast<const std::uint8_t*>(object) + sizeof(PyObject);
        if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) || head[3] == 0) {
            dict_ = dict;
            return;
        }
        values_ = reinterpret_cast<PyObject* const*>(head + sizeof(PyObject*));
        count_ = head[1];
        order_ = reinterpret_cast<const std::uint8_t*>(values_ + head[0]);
        step_ = 1;
#else
        // 3.12: the dict pointer or, tagged with its lowest bit, the values; 3.11: the values
        // pointer in the word before it. The bytes before the values hold the count, then the
        // insertion order downwards.
#if QUIB_PY_AT_LEAST(3, 12)
        const auto tagged = reinterpret_cast<std::uintptr_t>(dict);
        if ((tagged & 1) == 0) {
            dict_ = dict;
            return;
        }
        values_ = reinterpret_cast<PyObject* const*>(tagged + 1);
#else
        values_ = reinterpret_cast<PyObject* const* const*>(object)[-4];
        if (values_ == nullptr) {
            dict_ = dict;
            return;
        }
#endif
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(values_);
        count_ = bytes[-2];
        order_ = bytes - 3;
        step_ = -1;
#endif
        // The names are the class's shared keys. Anything unexpected, and the caller asks for the
        // dict instead.
        const KeysHead* keys = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)
                                   ? reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys)
                                   : nullptr;
        if (keys == nullptr || keys->kind != SPLIT_KEYS) {
            readable_ = false;
            count_ = 0;
            return;
        }
        names_ = reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(keys) + sizeof(KeysHead) +
                                                    (std::size_t{1} << keys->log2_index_bytes));
        for (std::size_t i = 0; i < count_; ++i) {
            const std::size_t at = index(i);
            if (static_cast<Py_ssize_t>(at) >= keys->entries || names_[2 * at] == nullptr ||
                !PyUnicode_Check(names_[2 * at]) || values_[at] == nullptr) {
                readable_ = false;
                count_ = 0;
                return;
            }
        }
#endif
        return;
    }
#endif
    if (type->tp_dictoffset == 0) return;
    // Computed from the offset: nothing is made for an object without a dict yet.
    PyObject** slot = _PyObject_GetDictPtr(object);
    if (slot != nullptr) dict_ = *slot;
}

}  // namespace quib::py::compat
