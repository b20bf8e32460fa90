// Test entries into the value encoder: budgets, several values per encoder, a pre-filled output
// buffer, reserved extension headers, the plug-in frame encoder and a stand-in interning hook.
#include "registry.hpp"

#include "py/args.hpp"
#include "values/dump_capped.hpp"
#include "values/encoder.hpp"
#include "values/ext_types.hpp"
#include "values/msgpack_writer.hpp"

#include <cstring>
#include <string>

namespace {

using namespace quib;
using py::PyError;
using py::Ref;
using py::Result;

Result<std::optional<std::uint64_t>> optional_budget(const char* function, PyObject* value) {
    // An omitted optional argument arrives as nullptr. Both nullptr and None mean "no budget",
    // which is returned as an empty optional.
    if (value == nullptr || value == Py_None) return std::optional<std::uint64_t>();
    Result<std::uint64_t> budget = py::u64_argument(function, "budget", value);
    if (!budget) return std::move(budget).error();
    return std::optional<std::uint64_t>(budget.value());
}

Result<bool> optional_flag(const char* function, const char* name, PyObject* value) {
    // Only an omitted flag defaults to false. Any value that was passed, None included, goes
    // through bool_argument.
    if (value == nullptr) return false;
    return py::bool_argument(function, name, value);
}

Ref bytes_of(const values::ByteBuffer& out) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                static_cast<Py_ssize_t>(out.size())));
}

// encode_values(values, budget=None, lightweight=False, prefix=b"", safe=False, record=False) ->
// (buffer, [truncated...],
// default_hook_used, placeholders, memoized_reprs); an encoding error is raised after checking
// that the buffer is back to where that value started (else AssertionError).
Result<Ref> encode_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* function = "encode_values";
    // Only `values` is required, since the minimum count is 1. The other five may be given by
    // position or by keyword.
    auto parsed = py::parse<6>(function, {"values", "budget", "lightweight", "prefix", "safe", "record"}, 1, args, nargs,
                               kwnames);
    if (!parsed) return std::move(parsed).error();
    auto budget = optional_budget(function, (*parsed)[1]);
    if (!budget) return std::move(budget).error();
    auto lightweight = optional_flag(function, "lightweight", (*parsed)[2]);
    if (!lightweight) return std::move(lightweight).error();
    Result<values::Serializer> serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    // PySequence_List copies any iterable into a fresh list. That makes the borrowed
    // PyList_GET_ITEM accesses in the loop valid.
    Ref items = Ref::steal(PySequence_List((*parsed)[0]));
    if (!items) return PyError::fetch();

    values::ByteBuffer out;
    // given(3) tells an omitted prefix apart from a passed one. The prefix bytes seed `out`, so a
    // 2-byte prefix makes `before` equal to 2 for the first value.
    if (parsed->given(3)) {
        PyObject* prefix = (*parsed)[3];
        if (!PyBytes_Check(prefix)) return PyError::make(PyExc_TypeError, "prefix must be bytes");
        out.append(PyBytes_AS_STRING(prefix), static_cast<std::size_t>(PyBytes_GET_SIZE(prefix)));
    }
    auto safe = optional_flag(function, "safe", (*parsed)[4]);
    if (!safe) return std::move(safe).error();
    // All the values share one encoder, so the hook flag and the placeholder and memo counts
    // reported at the end cover all of them.
    values::NativeMsgpackEncoder encoder(serializer.value(), budget.value(), lightweight.value());
    encoder.set_safe(safe.value());
    auto record = optional_flag(function, "record", (*parsed)[5]);  // as a record's values are
    if (!record) return std::move(record).error();
    Ref flags = Ref::steal(PyList_New(0));
    if (!flags) return PyError::fetch();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // Both the length and a full copy of the bytes are saved. This lets a failure be checked
        // for bytes that were appended as well as bytes that were overwritten.
        const std::size_t before = out.size();
        std::string before_bytes(reinterpret_cast<const char*>(out.data()), out.size());
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // When `record` is set, values go through encode_value_or_marker, the path used for a
        // record's values.
        values::EncodeResult result = record.value() ? encoder.encode_value_or_marker(item, out)
                                                     : encoder.encode_value(item, out);
        if (!result.ok()) {
            // For example, a 2-byte prefix followed by a 5-byte first value gives `before` = 7. A
            // failing second value must then leave exactly 7 bytes, equal to the saved copy.
            if (out.size() != before || (before != 0 && std::memcmp(out.data(), before_bytes.data(), before) != 0)) {
                return PyError::make(PyExc_AssertionError, "a failed value left output behind");
            }
            // The encoder's error becomes the Python exception only after the buffer check has
            // passed.
            return std::move(*result.error).into_pyerr();
        }
        // One truncation flag is appended per value that encoded successfully, in input order.
        if (PyList_Append(flags.get(), result.truncated ? Py_True : Py_False) < 0) return PyError::fetch();
    }
    // "N" steals the new bytes and "O" adds a reference to `flags`. The placeholder count is
    // passed as unsigned long long ("K") and the memo count as Py_ssize_t ("n").
    return py::checked(Py_BuildValue("(NOOKn)", bytes_of(out).release(), flags.get(),
                                     encoder.default_hook_used() ? Py_True : Py_False,
                                     static_cast<unsigned long long>(encoder.placeholders_written()),
                                     static_cast<Py_ssize_t>(encoder.memoized_reprs())));
}

// dump_capped(value, budget, lightweight=False) -> bytes
Result<Ref> dump_capped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* function = "dump_capped";
    // `value` and `budget` are both required, but `budget` may be None, meaning no cap.
    auto parsed = py::parse<3>(function, {"value", "budget", "lightweight"}, 2, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    auto budget = optional_budget(function, (*parsed)[1]);
    if (!budget) return std::move(budget).error();
    auto lightweight = optional_flag(function, "lightweight", (*parsed)[2]);
    if (!lightweight) return std::move(lightweight).error();
    Result<values::Serializer> serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    return values::dump_msgpack_capped(serializer.value(), (*parsed)[0], budget.value(), lightweight.value());
}

// reserved_extension(type, payload) -> bytes: the payload written after a reserved header.
Result<Ref> reserved_extension(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<2>("reserved_extension", {"type", "payload"}, 2, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    // PyLong_AsLong returns -1 both for a real -1 and on error, so PyErr_Occurred decides which
    // case applies.
    const long type = PyLong_AsLong((*parsed)[0]);
    if (type == -1 && PyErr_Occurred()) return PyError::fetch();
    PyObject* payload = (*parsed)[1];
    if (!PyBytes_Check(payload)) return PyError::make(PyExc_TypeError, "payload must be bytes");
    Result<values::Serializer> serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    values::NativeMsgpackEncoder encoder(serializer.value(), std::nullopt, false);
    values::ByteBuffer out;
    out.push(0xa5);  // something before, which must stay
    // The position returned by begin_reserved_extension is handed back to
    // finish_reserved_extension together with the type, once the payload has been appended.
    const std::size_t position = encoder.begin_reserved_extension(out);
    out.append(PyBytes_AS_STRING(payload), static_cast<std::size_t>(PyBytes_GET_SIZE(payload)));
    // The type is narrowed to 8 signed bits. For example, 200 arrives as -56.
    py::Status finished = encoder.finish_reserved_extension(out, position, static_cast<std::int8_t>(type));
    if (!finished) return std::move(finished).error();
    return bytes_of(out);
}

// A stand-in for value interning: answers every lookup the same way and counts the calls.
class ScriptedInterning final : public values::ValueInterningHook {
public:
    explicit ScriptedInterning(values::InternAnswer answer) : answer_(answer) {}
    // Every call counts as a lookup. For the reference answer, the hook writes a fixext4 INTERNED
    // entry with payload 7 into `out` itself. For the failed answer, it fills `message`. In all
    // cases it returns the answer fixed at construction.
    values::InternAnswer lookup_value(PyObject*, values::InternKind, std::string_view, values::ByteBuffer& out,
                                      std::string& message) override {
        ++lookups;
        if (answer_ == values::InternAnswer::ReferenceWritten) values::msgpack::write_fixext4(out, values::ext::INTERNED, 7);
        if (answer_ == values::InternAnswer::Failed) message = "Quib trace writer is stuck";
        return answer_;
    }
    void cache_current_value(PyObject*, values::InternKind, std::size_t, std::span<const std::uint8_t> encoded) override {
        // Each encoded span is appended, so `cached` holds the bytes of every call, one after
        // another.
        cached.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    }
    values::InternAnswer lookup_encoded(std::span<const std::uint8_t>, std::uint32_t&, std::string&) override {
        // Lookups by encoded bytes always get WriteNormally, whatever answer was scripted.
        return values::InternAnswer::WriteNormally;
    }
    long lookups = 0;
    std::string cached;

private:
    values::InternAnswer answer_;
};

// encode_interned(value, answer) -> (bytes, lookups, cached bytes); answer is "reference",
// "normal", "cache" or "fail".
Result<Ref> encode_interned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<2>("encode_interned", {"value", "answer"}, 2, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    // A non-str answer makes PyUnicode_AsUTF8 fail. Any text outside "reference", "cache" and
    // "fail", including "normal", leaves WriteNormally.
    const char* answer_text = PyUnicode_AsUTF8((*parsed)[1]);
    if (answer_text == nullptr) return PyError::fetch();
    const std::string answer_name(answer_text);
    values::InternAnswer answer = values::InternAnswer::WriteNormally;
    if (answer_name == "reference") answer = values::InternAnswer::ReferenceWritten;
    if (answer_name == "cache") answer = values::InternAnswer::WriteAndCache;
    if (answer_name == "fail") answer = values::InternAnswer::Failed;
    Result<values::Serializer> serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    // The hook is a local and the encoder holds only a pointer to it. Both go out of scope
    // together when the function returns.
    ScriptedInterning hook(answer);
    values::NativeMsgpackEncoder encoder(serializer.value(), std::nullopt, false, &hook);
    values::ByteBuffer out;
    values::EncodeResult result = encoder.encode_value((*parsed)[0], out);
    if (!result.ok()) return std::move(*result.error).into_pyerr();
    // The "l" format matches the long `lookups`, and "y#" builds bytes from `cached` with an
    // explicit length.
    return py::checked(Py_BuildValue("(Nly#)", bytes_of(out).release(), hook.lookups, hook.cached.data(),
                                     static_cast<Py_ssize_t>(hook.cached.size())));
}

// encode_values, dump_capped and reserved_extension are registered the same way as the entries
// above. encode_interned has only its required arguments.
QUIB_TESTING_FUNCTION(py::fast_method<encode_values>(
    "encode_values", "encode_values(values, budget=None, lightweight=False, prefix=b'', safe=False, record=False)\n--\n\n"
                     "Encode several values with one encoder into one buffer."));
QUIB_TESTING_FUNCTION(py::fast_method<dump_capped>(
    "dump_capped", "dump_capped(value, budget, lightweight=False)\n--\n\nThe plug-in frame encoder."));
QUIB_TESTING_FUNCTION(py::fast_method<reserved_extension>(
    "reserved_extension", "reserved_extension(type, payload)\n--\n\nA payload written behind a reserved header."));
QUIB_TESTING_FUNCTION(py::fast_method<encode_interned>(
    "encode_interned", "encode_interned(value, answer)\n--\n\nEncode with an interning hook that always answers the same."));

}  // namespace
