/*
 * Writes small plain values straight to MessagePack and returns false to hand anything else to the
 * full encoder. value and map reset the per-value container count and descend through item and
 * container with a shrinking level count. finish then applies the budget check. Since item and
 * container may leave partial bytes, any failure truncates the buffer back to where the value
 * began.
 */
#include "values/plain_values.hpp"


namespace quib::values {

bool PlainValues::item(PyObject* item, ByteBuffer& out, int levels) {
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyDict_Type || type == &PyList_Type) return levels > 0 && container(item, out, levels);
    return scalar(item, out);
}

bool PlainValues::container(PyObject* value, ByteBuffer& out, int levels) {
    // Counted before the size checks, so a 33rd container fails even when it is empty.
    if (++containers_ > MAX_CONTAINERS) return false;
    if (PyDict_CheckExact(value)) {
        const Py_ssize_t count = PyDict_GET_SIZE(value);
        // A fixmap holds at most 15 entries; 16 would spill into the fixarray marker range.
        if (count >= 16) return false;
        out.push(static_cast<std::uint8_t>(0x80 | count));
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* entry = nullptr;
        while (PyDict_Next(value, &position, &key, &entry)) {
            // Keys of an exact dict are hashable, so never lists or dicts.
            if (!scalar(key, out) || !item(entry, out, levels - 1)) return false;
        }
        return true;
    }
    const Py_ssize_t count = PyList_GET_SIZE(value);
    if (count >= 16) return false;
    out.push(static_cast<std::uint8_t>(0x90 | count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!item(PyList_GET_ITEM(value, i), out, levels - 1)) return false;
    }
    return true;
}

bool PlainValues::value(PyObject* value, ByteBuffer& out) {
    const std::size_t start = out.size();
    containers_ = 0;
    // With levels 0, any dict or list fails in item, leaving only scalars.
    if (!item(value, out, containers_allowed() ? MAX_LEVELS : 0)) {
        out.truncate(start);
        return false;
    }
    return finish(start, out);
}

bool PlainValues::map(std::span<const MapItem> items, ByteBuffer& out) {
    if (!containers_allowed() || items.size() >= 16) return false;
    const std::size_t start = out.size();
    // The map itself counts as one container, as an exact dict written by value would.
    containers_ = 1;
    out.push(static_cast<std::uint8_t>(0x80 | items.size()));
    for (const MapItem& entry : items) {
        if (!scalar(entry.key, out) || !item(entry.value, out, MAX_LEVELS - 1)) {
            out.truncate(start);
            return false;
        }
    }
    return finish(start, out);
}

bool PlainValues::finish(std::size_t start, ByteBuffer& out) {
    // The budget counts only the bytes of this value: with a budget of 10, a 12-byte value is cut
    // out.
    if (budget_ && out.size() - start > *budget_) {
        out.truncate(start);
        return false;
    }
    return true;
}

}  // namespace quib::values
