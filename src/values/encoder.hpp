// The native MessagePack value encoder. One encoder serves one encoding job (a frame record, an
// assignment, a plug-in frame, a `_native_dump_msgpack` call) and is dropped after it; it needs the
// interpreter lock throughout, also when it is destroyed.
//
// `encode_value` appends exactly one MessagePack value, or nothing at all: on failure the buffer is
// cut back to where the value started, and a value over the budget is replaced as a whole by a
// truncation marker (extension 12). None, booleans, exact ints, floats, str, bytes, lists and
// dicts are written straight from the objects; everything else takes the non-native path
// (extensions for tuples, sets, dates, big ints, decimals; repr text for other objects).
//
// The internals follow one convention: a `bool` result, false on failure with the reason kept as
// the pending error, after which nothing more is written.
#pragma once

#include "values/byte_buffer.hpp"
#include "values/encode_error.hpp"
#include "values/encoder_stacks.hpp"
#include "values/plain_values.hpp"
#include "values/repr_memo.hpp"
#include "values/serializer_state.hpp"
#include "values/shared_containers.hpp"
#include "values/value_interning_hook.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quib::values {

// How many encoders on this thread hold the host profiler flag (`_native_encode_in_progress`).
extern constinit thread_local std::uint32_t NATIVE_ENCODES;

struct [[nodiscard]] EncodeResult {
    std::optional<EncodeError> error;
    bool truncated = false;  // a truncation marker was written in place of the value
    bool ok() const noexcept { return !error.has_value(); }
};

struct Payload;
struct TypeFacts;

// Tells an encoder whether an object may be under construction on the stack whose values it
// writes. A "no" answers the objects-under-construction check without asking the host for its
// list; without a probe the host is always asked.
class ConstructionProbe {
public:
    virtual bool may_be_constructing() = 0;

protected:
    ~ConstructionProbe() = default;
};

class NativeMsgpackEncoder {
public:
    NativeMsgpackEncoder(const Serializer& serializer, std::optional<std::uint64_t> budget, bool lightweight_repr,
                         ValueInterningHook* interning = nullptr) noexcept;
    ~NativeMsgpackEncoder();
    NativeMsgpackEncoder(const NativeMsgpackEncoder&) = delete;
    NativeMsgpackEncoder& operator=(const NativeMsgpackEncoder&) = delete;

    EncodeResult encode_value(PyObject* value, ByteBuffer& out);
    // For a value of a record, which is never dropped for its values: as encode_value, but a value
    // that fails with an Exception (nested too deep, a description that failed) is written as a
    // marker built without running Python code: a truncation marker for depth, else the type-name
    // extension. Exceptions that must reach the program, and the trace writer's failures, are
    // still returned.
    EncodeResult encode_value_or_marker(PyObject* value, ByteBuffer& out);

    std::optional<std::uint64_t> budget() const noexcept { return budget_; }
    void set_budget(std::optional<std::uint64_t> budget) noexcept { budget_ = budget; }
    bool lightweight_repr() const noexcept { return lightweight_; }
    // The safe value policy: no Python code of the program runs for a value. Objects of classes
    // written in Python are described by their type and their slots and instance dict, read
    // straight from the instance; native reprs are kept where they cannot reach such objects.
    // (lightweight_repr, when set, takes precedence.)
    void set_safe(bool safe) noexcept { safe_ = safe; }
    void set_construction_probe(ConstructionProbe* probe) noexcept { probe_ = probe; }
    bool safe() const noexcept { return safe_ && !lightweight_; }
    // Some value of this job needed the non-native path.
    bool default_hook_used() const noexcept { return default_hook_used_; }
    std::uint64_t placeholders_written() const noexcept { return placeholders_; }
    std::size_t memoized_reprs() const noexcept { return memo_.size(); }

    // An extension whose payload length is not known in advance: reserve six bytes (the largest
    // header), write the payload (the reservation is not charged to the budget meanwhile), then
    // finish with the smallest header, moving the payload down. Failure: "EXT data is too large".
    std::size_t begin_reserved_extension(ByteBuffer& out);
    py::Status finish_reserved_extension(ByteBuffer& out, std::size_t position, std::int8_t type);

private:
// The internals are called only from inside the engine library; hidden, so that those calls are
// direct instead of going through the library's symbol table.
#define QUIB_ENCODER_INTERNAL [[gnu::visibility("hidden")]]

    // encoder.cpp: entry, dispatch, budget, errors, profiler flag, truncation marker
    QUIB_ENCODER_INTERNAL bool pack(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_int(PyObject* value, ByteBuffer& out, int depth);
    bool within_budget(std::size_t current, std::size_t more) const noexcept {
        std::size_t projected = current + more;
        if (projected < current) projected = SIZE_MAX;
        projected = projected > credit_ ? projected - credit_ : 0;
        return projected <= deadline_;
    }
    bool check_budget(const ByteBuffer& out, std::size_t more) {
        return within_budget(out.size(), more) || over_budget();
    }
    QUIB_ENCODER_INTERNAL bool over_budget();
    QUIB_ENCODER_INTERNAL bool fail(py::PyError error);
    QUIB_ENCODER_INTERNAL bool fail_python();  // fetches the exception that is set
    QUIB_ENCODER_INTERNAL bool fail_text(PyObject* type, const char* text);
    // Each level of nesting takes native stack, as does the Python code a value may run: below
    // this position the value fails with a RecursionError instead of overrunning the thread's
    // stack (0: the stack's bounds are unknown, only the nesting limits apply).
    bool out_of_stack() const noexcept;
    QUIB_ENCODER_INTERNAL bool fail_out_of_stack();
    QUIB_ENCODER_INTERNAL bool set_profiler_flag();
    QUIB_ENCODER_INTERNAL py::Status reset_profiler_flag();
    // Fails, writing nothing, only with an exception that reaches the program: reading the type's
    // name may run a metaclass's code, where a Ctrl-C may land.
    QUIB_ENCODER_INTERNAL py::Status write_truncation_marker(PyObject* value, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool write_ext_checked(ByteBuffer& out, std::int8_t type, const void* payload, std::size_t length);

    // strings.cpp
    enum class Inert : std::uint8_t { Written, NotInert, Failed };
    Inert pack_inert(PyObject* item, ByteBuffer& out);  // inline, encoder_inline.hpp
    bool write_fixstr(const char* data, std::size_t length, ByteBuffer& out);  // inline
    QUIB_ENCODER_INTERNAL bool pack_str(PyObject* text, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_bytes(PyObject* bytes, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_bytearray(PyObject* bytes, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_unencodable_str(PyObject* text, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_binary(PyObject* object, InternKind kind, const char* data, std::size_t length, ByteBuffer& out,
                     bool is_str);
    // A large value just written from `from` that is new every time (a repr text, a bytearray's or
    // a memoryview's contents): the interning hook may recognise it by its bytes and have it
    // replaced by a reference.
    QUIB_ENCODER_INTERNAL bool intern_written(std::size_t from, ByteBuffer& out);

    // containers.cpp: lists and dicts, careful mode, shared references
    QUIB_ENCODER_INTERNAL bool pack_container(PyObject* container, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_list_items(PyObject* list, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_dict_items(PyObject* dict, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_snapshot(std::size_t from, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_dict_copy_tracked(PyObject* original, PyObject* copy, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool write_placeholder(const char* text, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL void start_shared_tracking();
    QUIB_ENCODER_INTERNAL void release_shared() noexcept;

    // uncommon.cpp: the non-native path
    QUIB_ENCODER_INTERNAL bool pack_uncommon(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool write_unsupported_leaf(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool unsupported_leaf_steps(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool pack_extension_items(PyObject* value, bool as_list, PyObject* items, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_reserved_items(PyObject* value, bool as_list, PyObject* items, std::int8_t type, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool pack_with_msgpack(PyObject* value, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool write_payload(Payload& payload, ByteBuffer& out);

    // leaf_payload.cpp
    enum class Plain : std::uint8_t { Unknown, Yes, No };
    QUIB_ENCODER_INTERNAL py::Result<bool> isinstance(PyObject* value, PyObject* cls, Plain& plain);
    QUIB_ENCODER_INTERNAL bool default_leaf_payload(PyObject* value, const ByteBuffer& out, Plain& plain, Payload& payload);
    QUIB_ENCODER_INTERNAL bool unmatched_leaf_payload(PyObject* value, Payload& payload);
    QUIB_ENCODER_INTERNAL py::Result<py::Ref> queryset_class();
    QUIB_ENCODER_INTERNAL py::Result<py::Ref> dated_class(std::size_t index);  // datetime, date, time
    QUIB_ENCODER_INTERNAL py::Result<py::Ref> decimal_class();
    // The five classes above for this job, from the process's cache when it still holds them.
    QUIB_ENCODER_INTERNAL void load_host_classes();
    QUIB_ENCODER_INTERNAL bool handle_default_error(PyObject* value, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL py::Status store_profiler_flag(PyObject* value);

    // describe.cpp: the safe policy's descriptions
    QUIB_ENCODER_INTERNAL bool describe(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool write_description(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool write_description(PyObject* value, const TypeFacts& facts, ByteBuffer& out, int depth);
    // Under the safe policy, the facts of the value's type when its instances go straight to their
    // description (nullptr: take the whole non-native path).
    QUIB_ENCODER_INTERNAL const TypeFacts* described_directly(PyObject* value);
    // Whether a description of `value` written here shows its attributes (else it is named only).
    QUIB_ENCODER_INTERNAL bool expands_here(PyObject* value, const ByteBuffer& out) const;
    // An object of the class described last (the caller has compared the types), at a place where
    // it is named only: written straight away (true, or false with the error pending), or nullopt
    // when it would show its attributes here.
    QUIB_ENCODER_INTERNAL std::optional<bool> pack_named_only(PyObject* value, ByteBuffer& out);
    QUIB_ENCODER_INTERNAL bool write_described_value(PyObject* value, ByteBuffer& out, int depth);
    QUIB_ENCODER_INTERNAL bool native_repr_is_safe(PyObject* value) const;
    QUIB_ENCODER_INTERNAL bool write_text(std::string_view text, ByteBuffer& out);

    // repr.cpp
    QUIB_ENCODER_INTERNAL py::Result<MemoText> repr(PyObject* object, bool top_level);
    QUIB_ENCODER_INTERNAL py::Result<MemoText> bound_method_repr(PyObject* method);

    // construction.cpp
    QUIB_ENCODER_INTERNAL bool construction_check_applies(PyObject* value) const;
    QUIB_ENCODER_INTERNAL bool construction_default(PyObject* value, Payload& payload, bool& applies);
    QUIB_ENCODER_INTERNAL py::Result<py::Ref> placeholder_if_under_construction(PyObject* value, PyObject* target, bool is_method);
    QUIB_ENCODER_INTERNAL py::Status load_construction_list();
    QUIB_ENCODER_INTERNAL bool listed_as_under_construction(PyObject* target) const;

#undef QUIB_ENCODER_INTERNAL

    const SerializerState& state_;
    std::optional<std::uint64_t> budget_;
    std::size_t deadline_ = SIZE_MAX;
    std::uintptr_t stack_limit_ = 0;
    std::size_t credit_ = 0;
    const bool lightweight_;
    bool safe_ = false;
    bool careful_ = false;
    bool default_hook_used_ = false;
    bool profiler_flag_held_ = false;
    std::optional<EncodeError> pending_;

    InProgressStack in_progress_;
    RefStack snapshot_;
    std::unique_ptr<SharedContainers> shared_;
    std::uint64_t plain_containers_ = 0;
    std::uint64_t placeholders_ = 0;
    std::uint32_t dict_copy_depth_ = 0;
    std::uint32_t extension_depth_ = 0;
    std::uint32_t object_depth_ = 0;  // object descriptions open (safe policy)
    std::size_t value_start_ = 0;     // where the value being encoded began in the output

    std::string scratch_;
    ReprMemo memo_;
    ValueInterningHook* interning_;
    std::optional<std::vector<std::uint64_t>> construction_;
    // Asked once per job: every object on the default path needs them, and one record may hold
    // hundreds of objects (the host's globals are looked up, and its QuerySet getter called).
    std::optional<py::Ref> queryset_;
    bool queryset_called_ = false;        // the host's getter answered (it may answer from anything)
    bool queryset_from_modules_ = false;  // Django's query module was not loaded
    py::Ref decimal_;
    py::Ref dated_[3];
    // The five classes above (borrowed from them) for the safe policy's verdicts on types; tried
    // once per job, empty when one could not be had (each value then reports why).
    std::optional<std::array<PyObject*, 5>> host_classes_;
    bool host_classes_tried_ = false;
    const TypeFacts* last_described_ = nullptr;  // the last type described directly, in its slot
    ConstructionProbe* probe_ = nullptr;
};

}  // namespace quib::values
