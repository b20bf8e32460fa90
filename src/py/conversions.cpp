/*
 * Turns Python str, bool and int values into C++ string views, strings, bools and 64-bit unsigned
 * ints, and returns every failure as a fetched PyError instead of leaving it set.
 */
#include "py/conversions.hpp"

#include <cstring>

namespace quib::py {

Result<std::string_view> utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // PyUnicode_AsUTF8AndSize returns null with an exception set for a str it cannot encode, so
    // that error is fetched and carried as a value.
    if (data == nullptr) return PyError::fetch();
    return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string> utf8_string(PyObject* text) {
    auto view = utf8_view(text);
    if (!view) return std::move(view).error();
    return std::string(view.value());
}

PyError conversion_error(PyObject* value, const char* target) {
    return PyError::format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(value)->tp_name,
                           target);
}

namespace {

// numpy's boolean scalar, recognised by name so that numpy is never imported for it.
bool is_numpy_bool(PyObject* value) {
    const char* name = Py_TYPE(value)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

Result<bool> to_bool(PyObject* value) {
    // The identity checks against the two singletons handle real bools without calling any Python
    // code.
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    if (is_numpy_bool(value)) {
        // PyObject_IsTrue may run code and returns -1 when it fails, hence the check below.
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return PyError::fetch();
        return truth != 0;
    }
    // Every other object is refused, ints such as 0 and 1 included.
    return conversion_error(value, "PyBool");
}

Result<std::uint64_t> to_u64(PyObject* value) {
    // PyNumber_Index accepts ints and objects with __index__; a float fails here with TypeError.
    Result<Ref> index = checked(PyNumber_Index(value));
    if (!index) return std::move(index).error();
    unsigned long long converted = PyLong_AsUnsignedLongLong(index->get());
    // 2**64 - 1 also converts to the all-ones value, so only PyErr_Occurred tells it apart from a
    // failure such as -1, which raises OverflowError.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
    return static_cast<std::uint64_t>(converted);
}

}  // namespace quib::py
