// Test entries for frame stores and in-memory container building.
#include "storage_support.hpp"

#include "storage/container_build.hpp"

#include <vector>

namespace {

using namespace quib;
using namespace quib::testing::storage_support;

// The first argument is the number of a registered capture, looked up in tables().captures. The
// second argument is the thread token.
Result<Ref> store_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_new", args, nargs, kwnames);
    // arity yields an error when the number of arguments is outside the given range, here two to
    // three, and yields nothing otherwise.
    if (auto bad = arity(a, 2, 3)) return std::move(*bad);
    auto capture = a.find(tables().captures, 0);
    if (!capture) return std::move(capture).error();
    auto token = a.u64(1);
    if (!token) return std::move(token).error();
    std::uint64_t threshold = SEAL_THRESHOLD;
    // An optional third argument replaces SEAL_THRESHOLD for this store only.
    if (a.given(2)) {
        auto given = a.u64(2);
        if (!given) return std::move(given).error();
        threshold = given.value();
    }
    // static_cast narrows the token to 32 bits, so only the low bits are kept. For example,
    // 4294967297 becomes 1.
    auto store = std::make_shared<FrameStore>(static_cast<std::uint32_t>(token.value()), capture.value(), threshold);
    // The new store is registered in tables().stores. The number returned is what the other
    // store_* entries take as their first argument.
    return unsigned_int(keep(tables().stores, std::move(store)));
}

// Turns an append outcome into the tuple (first, end, bytes_added), or into the mapped I/O error.
// It is shared by the three append entries.
Result<Ref> append_result(IoResult<AppendResult> appended) {
    if (!appended) return to_python(appended.error());
    return py::checked(Py_BuildValue("(KKK)", static_cast<unsigned long long>(appended->first),
                                     static_cast<unsigned long long>(appended->end),
                                     static_cast<unsigned long long>(appended->bytes_added)));
}

Result<Ref> store_append(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_append", args, nargs, kwnames);
    if (auto bad = arity(a, 2, 2)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto frame = a.bytes(1);
    if (!frame) return std::move(frame).error();
    return append_result(store.value()->append_serialized(frame.value()));
}

Result<Ref> store_append_many(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_append_many", args, nargs, kwnames);
    if (auto bad = arity(a, 2, 2)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    // PySequence_List copies any iterable into a new list, which is what allows the unchecked
    // GET_SIZE and GET_ITEM macros below.
    Ref list = Ref::steal(PySequence_List(a.object(1)));
    if (!list) return PyError::fetch();
    // The spans borrow the buffers of the bytes objects. list keeps those objects alive until the
    // function returns, which is after append_many has run.
    std::vector<std::span<const std::uint8_t>> frames;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        // A single non-bytes item fails the whole call before anything is appended.
        if (!PyBytes_Check(item)) return py::argument_type_error("store_append_many", "frames", "bytes", item);
        frames.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
    }
    return append_result(store.value()->append_many(frames));
}

// The encoder writes the frame; with `error` given it writes part of it and then fails with that
// exception, as an encoder that hits a bad value does.
Result<Ref> store_append_encoded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_append_encoded", args, nargs, kwnames);
    if (auto bad = arity(a, 2, 3)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto frame = a.bytes(1);
    if (!frame) return std::move(frame).error();
    // error is borrowed from the argument array and is non-null only when the third argument was
    // given.
    PyObject* error = a.given(2) ? a.object(2) : nullptr;
    return append_result(store.value()->append_encoded([&](Bytes& out) -> py::Status {
        if (error != nullptr) {
            // In the failing case, only the first half of the frame is written, using integer
            // division. For a 5-byte frame that is 2 bytes.
            out.insert(out.end(), frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(frame->size() / 2));
            // The exception instance becomes the encoder's failure status, so append_encoded sees
            // a partial write followed by an error.
            return PyError::from_instance(Ref::take(error));
        }
        // In the normal case the whole frame is copied, and the empty status that follows means
        // success.
        out.insert(out.end(), frame->begin(), frame->end());
        return {};
    }));
}

Result<Ref> store_insert_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_insert_frame", args, nargs, kwnames);
    if (auto bad = arity(a, 3, 3)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto index = a.u64(1);
    if (!index) return std::move(index).error();
    auto frame = a.bytes(2);
    if (!frame) return std::move(frame).error();
    // Errors from insert_frame are mapped to Python exceptions by to_python.
    IoStatus inserted = store.value()->insert_frame(index.value(), frame.value());
    if (!inserted) return to_python(inserted.error());
    return Ref::none();
}

Result<Ref> store_drain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_drain", args, nargs, kwnames);
    if (auto bad = arity(a, 3, 3)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto lo = a.u64(1);
    if (!lo) return std::move(lo).error();
    auto hi = a.u64(2);
    if (!hi) return std::move(hi).error();
    // drain returns a separate FrameStore for the range from lo to hi.
    IoResult<FrameStore> range = store.value()->drain(lo.value(), hi.value());
    if (!range) return to_python(range.error());
    // The drained range is registered as a store of its own, so every other store_* entry can
    // inspect it by its number.
    return unsigned_int(keep(tables().stores, std::make_shared<FrameStore>(std::move(range).value())));
}

Result<Ref> store_insert_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_insert_store", args, nargs, kwnames);
    if (auto bad = arity(a, 3, 3)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto at = a.u64(1);
    if (!at) return std::move(at).error();
    auto other = a.find(tables().stores, 2);
    if (!other) return std::move(other).error();
    // The other store is moved into this one. Its table entry stays, holding the moved-from
    // object, until store_drop erases it.
    IoStatus inserted = store.value()->insert_store(at.value(), std::move(*other.value()));
    if (!inserted) return to_python(inserted.error());
    return Ref::none();
}

// The layout is returned as (thread_token, [(chunk_sequence, offset, count), ...]).
Result<Ref> layout_object(const ThreadLayout& layout) {
    Ref spans = Ref::steal(PyList_New(0));
    if (!spans) return PyError::fetch();
    for (const LayoutSpan& span : layout.spans) {
        Ref row = Ref::steal(Py_BuildValue("(KII)", static_cast<unsigned long long>(span.chunk_sequence), span.offset,
                                           span.count));
        if (!row || PyList_Append(spans.get(), row.get()) < 0) return PyError::fetch();
    }
    return py::checked(Py_BuildValue("(IO)", layout.thread_token, spans.get()));
}

Result<Ref> store_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_layout", args, nargs, kwnames);
    if (auto bad = arity(a, 1, 1)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    IoResult<ThreadLayout> layout = store.value()->layout();
    if (!layout) return to_python(layout.error());
    return layout_object(layout.value());
}

Result<Ref> store_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_frame", args, nargs, kwnames);
    if (auto bad = arity(a, 2, 2)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto index = a.u64(1);
    if (!index) return std::move(index).error();
    // scratch is declared in this scope so that it outlives the conversion to bytes below, because
    // the span that frame() returns may refer into it.
    Bytes scratch;
    IoResult<std::span<const std::uint8_t>> frame = store.value()->frame(index.value(), scratch);
    if (!frame) return to_python(frame.error());
    return bytes_object(frame.value());
}

Result<Ref> store_frame_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_frame_len", args, nargs, kwnames);
    if (auto bad = arity(a, 2, 2)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto index = a.u64(1);
    if (!index) return std::move(index).error();
    IoResult<std::uint64_t> length = store.value()->frame_len(index.value());
    if (!length) return to_python(length.error());
    return unsigned_int(length.value());
}

// An absent index is reported as None. Each observation becomes a row (frame, kind, a, b), and "z"
// turns a null b into None.
Result<Ref> name_index_object(const OptionalNameIndex& index) {
    if (!index) return Ref::none();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return PyError::fetch();
    for (const TraceNameObservation& observation : index->observations) {
        Ref row;
        auto frame = static_cast<unsigned long long>(observation.frame_index);
        if (const auto* test = std::get_if<TestObservation>(&observation.fact)) {
            row = Ref::steal(Py_BuildValue("(Kssz)", frame, "test", test->name.c_str(),
                                           test->test_class ? test->test_class->c_str() : nullptr));
        } else if (const auto* request = std::get_if<RequestObservation>(&observation.fact)) {
            row = Ref::steal(Py_BuildValue("(Ksss)", frame, "request", request->method.c_str(), request->path.c_str()));
        } else {
            const auto& response = std::get<ResponseObservation>(observation.fact);
            // A response row carries only its status, so its last field is always None.
            row = Ref::steal(Py_BuildValue("(Kssz)", frame, "response", response.status.c_str(), nullptr));
        }
        if (!row || PyList_Append(list.get(), row.get()) < 0) return PyError::fetch();
    }
    return list;
}

Result<Ref> store_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_info", args, nargs, kwnames);
    if (auto bad = arity(a, 1, 1)) return std::move(*bad);
    auto found = a.find(tables().stores, 0);
    if (!found) return std::move(found).error();
    const FrameStore& store = *found.value();
    Ref spans = Ref::steal(PyList_New(0));
    if (!spans) return PyError::fetch();
    // Each span row is (chunk sequence, offset, count, first frame index, chunk written position,
    // holds_ends).
    for (const FrameSpan& span : store.spans()) {
        Ref row = Ref::steal(Py_BuildValue("(KIIKKO)", static_cast<unsigned long long>(span.chunk->sequence()),
                                           span.offset, span.count, static_cast<unsigned long long>(span.first),
                                           static_cast<unsigned long long>(span.chunk->written_position()),
                                           span.chunk->holds_ends() ? Py_True : Py_False));
        if (!row || PyList_Append(spans.get(), row.get()) < 0) return PyError::fetch();
    }
    // The name index is converted before the final dict is built, so an error there returns before
    // any further building.
    auto names = name_index_object(found.value()->name_index());
    if (!names) return names;
    // "retired" is not read from a flag. It is True exactly when store.capture() tests false.
    return py::checked(Py_BuildValue(
        "{s:K,s:K,s:K,s:O,s:O,s:O,s:I,s:O,s:O}", "sealed", static_cast<unsigned long long>(store.sealed_frame_count()),
        "total", static_cast<unsigned long long>(store.total_frames()), "byte_total",
        static_cast<unsigned long long>(store.byte_total()), "failed", store.failed() ? Py_True : Py_False, "detached",
        store.detached() ? Py_True : Py_False, "retired", store.capture() ? Py_False : Py_True, "token",
        store.thread_token(), "spans", spans.get(), "name_index", names->get()));
}

// Adds a naming observation to the store's index (as the monitoring tracer's push does); False when
// the index is absent or full.
Result<Ref> store_observe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_observe", args, nargs, kwnames);
    if (auto bad = arity(a, 4, 5)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    auto frame = a.u64(1);
    if (!frame) return std::move(frame).error();
    auto kind = a.text(2);
    if (!kind) return std::move(kind).error();
    auto first = a.text(3);
    if (!first) return std::move(first).error();
    std::optional<std::string> second;
    if (a.given(4)) {
        auto text = a.text(4);
        if (!text) return std::move(text).error();
        second = text.value();
    }
    // The fact starts out as a ResponseObservation. Only the kinds "test" and "request" replace
    // it, so any other kind string also records a response.
    TraceNameObservation observation{frame.value(), ResponseObservation{first.value()}};
    // For "test" the optional second value is kept as the test class. For "request" a missing
    // second value becomes an empty path.
    if (kind.value() == "test") observation.fact = TestObservation{first.value(), second};
    if (kind.value() == "request") observation.fact = RequestObservation{first.value(), second.value_or("")};
    OptionalNameIndex& index = store.value()->name_index();
    // The && short-circuits, so add is never called when the store has no index.
    return Ref::boolean(index && index->add(std::move(observation)));
}

Result<Ref> store_retire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_retire", args, nargs, kwnames);
    if (auto bad = arity(a, 1, 1)) return std::move(*bad);
    auto store = a.find(tables().stores, 0);
    if (!store) return std::move(store).error();
    // The store keeps its number in the table after it is retired, so it can still be inspected
    // with store_info.
    store.value()->retire();
    return Ref::none();
}

Result<Ref> store_drop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("store_drop", args, nargs, kwnames);
    if (auto bad = arity(a, 1, 1)) return std::move(*bad);
    // The argument is read as a plain number and is not looked up in the table as the other
    // entries do.
    auto number = a.u64(0);
    if (!number) return std::move(number).error();
    tables().stores.erase(number.value());
    return Ref::none();
}

// build_container(trace_id, timestamp, [(key, store)], {key: token}, [(token, bytes)], bytes, [(id, bytes)])
Result<Ref> build_container(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a("build_container", args, nargs, kwnames);
    if (auto bad = arity(a, 7, 7)) return std::move(*bad);
    auto trace_id = a.text(0);
    if (!trace_id) return std::move(trace_id).error();
    auto timestamp = a.real(1);
    if (!timestamp) return std::move(timestamp).error();
    // Each item of the third argument must be a (str, int) tuple that pairs a key with a store
    // number.
    Ref pairs = Ref::steal(PySequence_List(a.object(2)));
    if (!pairs) return PyError::fetch();
    std::vector<std::string> keys;
    std::vector<StoreRef> stores;
    // The entries of stores are built from keys.back(), so keys must not reallocate while the loop
    // runs. Reserving exactly the number of pairs ensures that.
    keys.reserve(static_cast<std::size_t>(PyList_GET_SIZE(pairs.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        const char* key = nullptr;
        unsigned long long number = 0;
        // "s" gives a pointer into the str, and it is copied into keys right after. A non-tuple
        // item fails with the error from PyArg_ParseTuple.
        if (!PyArg_ParseTuple(PyList_GET_ITEM(pairs.get(), i), "sK", &key, &number)) return PyError::fetch();
        auto found = tables().stores.find(number);
        if (found == tables().stores.end()) return PyError::make(PyExc_KeyError, "no such store");
        keys.emplace_back(key);
        // stores holds a raw pointer to the registered FrameStore, and the table keeps that store
        // for the length of the call.
        stores.push_back({keys.back(), found->second.get()});
    }
    PyObject* tokens = a.object(3);
    auto metadata = thread_metadata_list(a.object(4));
    if (!metadata) return std::move(metadata).error();
    auto trace_metadata = a.bytes(5);
    if (!trace_metadata) return std::move(trace_metadata).error();
    auto published = published_values(a.object(6));
    if (!published) return std::move(published).error();
    std::vector<PublishedValue>& values = published.value();
    // token_of looks up a store key in the tokens dict. A missing key, or any failure during the
    // lookup, yields nullopt with the Python error cleared.
    TokenLookup token_of = [tokens](std::string_view key) -> std::optional<std::uint32_t> {
        Ref name = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        PyObject* token = name ? PyDict_GetItemWithError(tokens, name.get()) : nullptr;
        if (token == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        // The looked-up value is narrowed to 32 bits.
        return static_cast<std::uint32_t>(PyLong_AsUnsignedLong(token));
    };
    // build_container_bytes calls token_of as it needs each store's token, so tokens must remain a
    // dict for the whole build.
    IoResult<Bytes> built = build_container_bytes(trace_id.value(), timestamp.value(), stores, token_of,
                                                  metadata.value(), trace_metadata.value(), values);
    if (!built) return to_python(built.error());
    return bytes_object(built.value());
}

QUIB_TESTING_FUNCTION(py::fast_method<store_new>("store_new", "store_new(capture, token, threshold=None)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_append>("store_append", "store_append(store, frame)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_append_many>("store_append_many",
                                                         "store_append_many(store, frames)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_append_encoded>(
    "store_append_encoded", "store_append_encoded(store, frame, error=None)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_insert_frame>("store_insert_frame",
                                                          "store_insert_frame(store, index, frame)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_drain>("store_drain", "store_drain(store, lo, hi)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_insert_store>("store_insert_store",
                                                          "store_insert_store(store, at, other)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_layout>("store_layout", "store_layout(store)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_frame>("store_frame", "store_frame(store, index)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_frame_len>("store_frame_len", "store_frame_len(store, index)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_info>("store_info", "store_info(store)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_observe>(
    "store_observe", "store_observe(store, frame_index, kind, first, second=None)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_retire>("store_retire", "store_retire(store)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<store_drop>("store_drop", "store_drop(store)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<build_container>(
    "build_container",
    "build_container(trace_id, timestamp, stores, tokens, thread_metadata, trace_metadata, values)\n--\n\n"));

}  // namespace
