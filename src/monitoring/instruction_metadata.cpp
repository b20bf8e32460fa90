/*
 * Builds a code object's instruction entry by walking dis.get_instructions and keeping only the
 * variable stores, keyed by instruction offset. store_of reads each instruction's opname and
 * argval, turns them into one or two StoredNames, drops made-up names and resolves local slots.
 * store_instructions calls Python with recording suspended. build_instruction_metadata adds the
 * code reference, file name, decision and LineCode to the stores. InstructionCache maps code
 * addresses to finished entries under its mutex.
 */
#include "monitoring/instruction_metadata.hpp"

#include "frames/fast_locals.hpp"
#include "py/attributes.hpp"
#include "py/conversions.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// These are the attribute names read from each instruction object.
py::InternedName OPNAME{"opname"};
py::InternedName ARGVAL{"argval"};
py::InternedName OFFSET{"offset"};

Result<StoredName> stored_name(PyObject* value) {
    if (!PyUnicode_Check(value)) return py::conversion_error(value, "PyString");
    Result<std::string_view> text = py::utf8_view(value);
    if (!text) return std::move(text).error();
    // The str object is kept as the lookup key, alongside its UTF-8 copy.
    return StoredName{Ref::take(value), std::string(text.value())};
}

// The first `count` names of a pair of str.
Result<StoredNames> names_of_pair(PyObject* argval, std::size_t count) {
    // Both items are checked as str even when only the first is kept, so a malformed pair fails
    // the build.
    if (!PyTuple_Check(argval) || PyTuple_GET_SIZE(argval) != 2) return py::conversion_error(argval, "(PyString, PyString)");
    StoredNames names;
    for (std::size_t i = 0; i < 2; ++i) {
        Result<StoredName> name = stored_name(PyTuple_GET_ITEM(argval, static_cast<Py_ssize_t>(i)));
        if (!name) return std::move(name).error();
        if (i < count) names.push_back(std::move(name).value());
    }
    return names;
}

// The names and opname of one instruction, or nothing when it stores no variable.
Result<std::optional<CachedInstruction>> store_of(PyObject* instruction, PyCodeObject* code) {
    Result<Ref> opname = py::attribute(instruction, OPNAME);
    if (!opname) return std::move(opname).error();
    if (!PyUnicode_Check(opname->get())) return py::conversion_error(opname->get(), "PyString");
    Result<std::string_view> op = py::utf8_view(opname->get());
    if (!op) return std::move(op).error();
    // Non-store opcodes are the common case and leave here before argval is read.
    if (!op->starts_with("STORE_")) return std::optional<CachedInstruction>();
    const bool single = *op == "STORE_FAST" || *op == "STORE_DEREF" || *op == "STORE_GLOBAL";
    const bool pair = *op == "STORE_FAST_LOAD_FAST" || *op == "STORE_FAST_STORE_FAST";
    if (!single && !pair) return std::optional<CachedInstruction>();  // attributes, items, slices, module names

    Result<Ref> argval = py::attribute(instruction, ARGVAL);
    if (!argval) return std::move(argval).error();
    // STORE_FAST and both pair opcodes map to StoreFast; only StoreGlobal names skip the slot
    // lookup below.
    Opname kind = *op == "STORE_GLOBAL" ? Opname::StoreGlobal : *op == "STORE_DEREF" ? Opname::StoreDeref : Opname::StoreFast;
    StoredNames names;
    if (single) {
        Result<StoredName> name = stored_name(argval->get());
        if (!name) return std::move(name).error();
        names.push_back(std::move(name).value());
    } else {
        // STORE_FAST_LOAD_FAST stores its first name and loads the second.
        Result<StoredNames> pair_names = names_of_pair(argval->get(), *op == "STORE_FAST_STORE_FAST" ? 2 : 1);
        if (!pair_names) return std::move(pair_names).error();
        names = std::move(pair_names).value();
    }
    // A store is skipped only when every name it stores is made up. A pair with a made-up first
    // name and a real second name is still recorded.
    if (made_up(names.front()) && (names.size() == 1 || made_up(names.back()))) {
        return std::optional<CachedInstruction>();
    }
    if (kind != Opname::StoreGlobal) {
        for (StoredName& name : names) name.slot = frames::fast_local_index(code, name.name.get());
    }
    return std::optional<CachedInstruction>(
        CachedInstruction{std::make_shared<const StoredNames>(std::move(names)), kind});
}

}  // namespace

InstructionMetadata InstructionCache::find(std::uintptr_t code) {
    auto entries = entries_.lock();
    auto found = entries->find(code);
    // A shared_ptr copy is returned, so the entry stays alive for the caller after the lock is
    // released.
    return found == entries->end() ? nullptr : found->second;
}

InstructionMetadata InstructionCache::insert(InstructionMetadata metadata) {
    auto entries = entries_.lock();
    auto key = reinterpret_cast<std::uintptr_t>(metadata->code.get());
    // The key comes from the entry's own code reference, so it matches the address that find is
    // later called with.
    return entries->emplace(key, std::move(metadata)).first->second;
}

std::size_t InstructionCache::size() { return entries_.lock()->size(); }

Result<std::unordered_map<std::uint64_t, CachedInstruction>> store_instructions(PyObject* get_instructions,
                                                                                PyObject* code) {
    std::unordered_map<std::uint64_t, CachedInstruction> stores;
    // dis is Python code: nothing it runs is to be recorded.
    runtime::Suspension suspension;
    Ref instructions = Ref::steal(PyObject_CallOneArg(get_instructions, code));
    if (!instructions) return PyError::fetch();
    Ref iterator = Ref::steal(PyObject_GetIter(instructions.get()));
    if (!iterator) return PyError::fetch();
    while (Ref instruction = Ref::steal(PyIter_Next(iterator.get()))) {
        Result<std::optional<CachedInstruction>> store =
            store_of(instruction.get(), reinterpret_cast<PyCodeObject*>(code));
        if (!store) return std::move(store).error();
        if (!store.value()) continue;
        Result<Ref> offset = py::attribute(instruction.get(), OFFSET);
        if (!offset) return std::move(offset).error();
        // The offset is held as u64, the same type the callback passes to store_at.
        Result<std::uint64_t> at = py::to_u64(offset->get());
        if (!at) return std::move(at).error();
        // insert_or_assign keeps the last instruction listed at any given offset.
        stores.insert_or_assign(at.value(), std::move(*store.value()));
    }
    // PyIter_Next returns null both at the end and on error; this check tells the two apart.
    if (PyErr_Occurred()) return PyError::fetch();
    return stores;
}

Result<InstructionMetadata> build_instruction_metadata(PyObject* get_instructions, PyCodeObject* code,
                                                       std::string co_filename, std::string path,
                                                       StoreDecision decision) {
    auto metadata = std::make_shared<CodeInstructionMetadata>();
    auto* object = reinterpret_cast<PyObject*>(code);
    metadata->code = Ref::take(object);
    metadata->co_filename = std::move(co_filename);
    metadata->decision = decision;
    // Excluded code skips dis altogether and keeps an empty store map, so store_at finds nothing
    // at any offset.
    if (decision != StoreDecision::Excluded) {
        auto stores = store_instructions(get_instructions, object);
        if (!stores) return std::move(stores).error();
        metadata->stores = std::move(stores).value();
    }
    // The LineCode is built for every decision, excluded code included.
    auto line_code = frames::LineCode::create(object, std::move(path));
    if (!line_code) return std::move(line_code).error();
    metadata->line_code = std::move(line_code).value();
    return InstructionMetadata(std::move(metadata));
}

}  // namespace quib::monitoring
