// Every Python-version difference the engine cares about lives here, so the rest of the code reads
// as if there were one interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x03090000
#error "quib needs CPython 3.9 or newer"
#endif

#define QUIB_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

namespace quib::py::compat {

// Strong reference to the frame's globals / locals mapping, or nullptr with an error set.
PyObject* frame_globals(PyFrameObject* frame);
PyObject* frame_locals(PyFrameObject* frame);

// The index of the frame's last instruction in bytes, or a negative value before its first.
inline int frame_lasti(PyFrameObject* frame) noexcept {
#if QUIB_PY_AT_LEAST(3, 11)
    return PyFrame_GetLasti(frame);
#else
    return frame->f_lasti;
#endif
}

// The code's co_qualname (borrowed), or nullptr before 3.11, where code objects have none.
inline PyObject* code_qualname(PyCodeObject* code) noexcept {
#if QUIB_PY_AT_LEAST(3, 11)
    return code->co_qualname;
#else
    (void)code;
    return nullptr;
#endif
}

// The version of an exact dict: it changes whenever the dict is modified, and a new dict gets one
// no dict had before, so an equal version at the same address means the same, unchanged dict. The
// field is deprecated from 3.12 on but kept up to date through 3.13.
inline std::uint64_t dict_version(PyObject* exact_dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(exact_dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// Strong reference to a type's own attribute dict (static builtin types keep theirs per
// interpreter from 3.12 on, where tp_dict may be unset).
PyObject* type_dict(PyTypeObject* type);

// A tag that the interpreter renews whenever the type changes: an attribute of the class or of one
// of its bases is set (a new __name__, __qualname__ or __module__ included) or its bases are
// replaced. A type without one is given one now; 0 when it cannot have one. Tags are never
// reused, so a type and its tag identify what the type was when a fact about it was learnt.
unsigned int type_version(PyTypeObject* type) noexcept;

// Take the current exception (normalised, traceback attached) or nullptr when none is set; the
// error indicator is cleared.
PyObject* fetch_exception();
// Make exc (a reference that is stolen) the current exception.
void restore_exception(PyObject* exc);

// The value of an exact int as a long long; false when it does not fit (nothing is raised). Ints of
// one digit, nearly all of them, are read inline.
inline bool long_long_of(PyObject* exact_int, long long& value) noexcept {
#if QUIB_PY_AT_LEAST(3, 12)
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(exact_int))) {
        value = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(exact_int)));
        return true;
    }
#else
    const Py_ssize_t size = Py_SIZE(exact_int);
    if (size >= -1 && size <= 1) {
        value = static_cast<long long>(size) * static_cast<long long>(reinterpret_cast<PyLongObject*>(exact_int)->ob_digit[0]);
        return true;
    }
#endif
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    return overflow == 0;
}

// An instance's own attributes, read where they are without running code and without changing the
// object. From 3.11 on, an instance of a class statement's class keeps its attributes in an array
// of its own (their names in the class's shared keys) until something asks for its __dict__;
// asking (PyObject_GenericGetDict, _PyObject_GetDictPtr) makes the dict for good, and from then
// on the program's own attribute access to the object takes the slower dict path. Before 3.11,
// and for classes whose instances keep a dict, the dict is read where it is (none is made).
class InstanceAttributes {
public:
    explicit InstanceAttributes(PyObject* object) noexcept;

    // False when the object keeps its attributes in a way not read here (nothing else is set):
    // the caller asks for the dict instead.
    bool readable() const noexcept { return readable_; }
    // The instance's dict (borrowed), or nullptr when it has none: then its attributes, if any,
    // are the inline ones below.
    PyObject* dict() const noexcept { return dict_; }
    // The attributes held in the object, in the order its __dict__ would list them (borrowed; no
    // code may run between reading them and taking references).
    std::size_t inline_count() const noexcept { return count_; }
    PyObject* inline_name(std::size_t i) const noexcept { return names_[2 * index(i)]; }
    PyObject* inline_value(std::size_t i) const noexcept { return values_[index(i)]; }

private:
    std::size_t index(std::size_t i) const noexcept { return order_[step_ * static_cast<std::ptrdiff_t>(i)]; }

    PyObject* dict_ = nullptr;
    PyObject* const* values_ = nullptr;  // the object's values, by the index of their name
    PyObject* const* names_ = nullptr;   // the shared keys' entries: (name, unused) pairs
    const std::uint8_t* order_ = nullptr;  // indices in insertion order, `step_` bytes apart
    std::ptrdiff_t step_ = 1;
    std::size_t count_ = 0;
    bool readable_ = true;
};

}  // namespace quib::py::compat
