/*
 * Turns a Python value into msgpack bytes with a NativeMsgpackEncoder and copies the finished
 * buffer into a Python bytes object. dump_msgpack starts from a 1024-byte stack buffer.
 * dump_msgpack_capped encodes once with the budget. If an exact dict comes back truncated, it
 * discards that output and rewrites the dict as a map from a snapshot of its items, switching the
 * encoder's budget off and on around each key and identity entry.
 */
#include "values/dump_capped.hpp"

#include "values/encoder.hpp"
#include "values/msgpack_writer.hpp"

#include <cstring>

namespace quib::values {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

constexpr const char* IDENTITY_KEYS[] = {"path",     "event",     "co_name",  "subtype",
                                         "qualname", "frame_id",  "timestamp", "user_code_call_site"};

// Matches only str keys whose UTF-8 bytes equal an identity name in both length and content. A key
// whose UTF-8 conversion fails has its error cleared and counts as not an identity key.
bool is_identity_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (const char* identity : IDENTITY_KEYS) {
        if (static_cast<std::size_t>(size) == std::strlen(identity) && std::memcmp(utf8, identity, size) == 0) {
            return true;
        }
    }
    return false;
}

Result<Ref> as_bytes(const ByteBuffer& out) {
    return py::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                 static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

Result<Ref> dump_msgpack(const Serializer& serializer, PyObject* value, std::optional<std::uint64_t> budget,
                         bool lightweight_repr) {
    NativeMsgpackEncoder encoder(serializer, budget, lightweight_repr);
    std::uint8_t storage[1024];
    ByteBuffer out(storage, sizeof storage);
    EncodeResult encoded = encoder.encode_value(value, out);
    if (!encoded.ok()) return std::move(*encoded.error).into_pyerr();
    return as_bytes(out);
}

Result<Ref> dump_msgpack_capped(const Serializer& serializer, PyObject* value, std::optional<std::uint64_t> budget,
                                bool lightweight_repr, bool safe) {
    NativeMsgpackEncoder encoder(serializer, budget, lightweight_repr);
    encoder.set_safe(safe);
    ByteBuffer out;
    EncodeResult encoded = encoder.encode_value(value, out);
    if (!encoded.ok()) return std::move(*encoded.error).into_pyerr();
    // A non-dict value, or an encoding that fit, is returned as written. A truncated dict at this
    // point is one marker standing for the whole dict.
    if (!encoded.truncated || !PyDict_CheckExact(value)) return as_bytes(out);

    Ref items = Ref::steal(PyDict_Items(value));  // taken once: item code may change the dict
    if (!items) return PyError::fetch();
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    if (static_cast<std::uint64_t>(count) > msgpack::MAX_LENGTH) {
        return PyError::make(PyExc_ValueError, "dict is too large");
    }
    // The buffer now holds only the marker, so it is dropped and the map is rebuilt entry by
    // entry. For example, 3 items give a 3-entry map header followed by 3 key/value pairs.
    out.clear();
    msgpack::write_map_header(out, static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* entry = PyTuple_GET_ITEM(item, 1);
        // Keys are never budgeted, so the map keeps every key even when its value becomes a
        // marker.
        encoder.set_budget(std::nullopt);
        EncodeResult key_written = encoder.encode_value(key, out);
        // The budget is restored right after each key and each entry, so only the current identity
        // entry ever escapes it.
        encoder.set_budget(budget);
        if (!key_written.ok()) return std::move(*key_written.error).into_pyerr();
        if (is_identity_key(key)) encoder.set_budget(std::nullopt);
        EncodeResult entry_written = encoder.encode_value(entry, out);
        encoder.set_budget(budget);
        if (!entry_written.ok()) return std::move(*entry_written.error).into_pyerr();
    }
    return as_bytes(out);
}

}  // namespace quib::values
