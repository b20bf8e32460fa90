#include "values/type_facts.hpp"

#include "py/ref.hpp"
#include "values/byte_buffer.hpp"
#include "values/ext_types.hpp"
#include "values/msgpack_writer.hpp"
#include "values/type_names.hpp"

#include <structmember.h>

#include <cstring>
#include <memory>

namespace quib::values {

namespace {

// Object members: the slots of a class, the object fields of a native type. Dunder members
// (a namespace's "__dict__") stand for what is written anyway.
bool is_object_member(const PyMemberDef& member) noexcept {
    if (member.type != T_OBJECT_EX && member.type != T_OBJECT) return false;
    const std::size_t length = std::strlen(member.name);
    return !(length > 4 && member.name[0] == '_' && member.name[1] == '_' && member.name[length - 1] == '_' &&
             member.name[length - 2] == '_');
}

void learn(PyTypeObject* type, TypeFacts& facts) {
    // Held: the __module__ look-up may run a key's __eq__, which may free the class.
    py::Ref held = py::Ref::take(reinterpret_cast<PyObject*>(type));
    facts.type = type;
    facts.name = type_full_name(type);
    ByteBuffer payload;
    msgpack::write_array_header(payload, 1);
    msgpack::write_str_header(payload, facts.name.size());
    payload.append(facts.name.data(), facts.name.size());
    ByteBuffer named;
    msgpack::write_ext_unchecked(named, ext::OBJECT, payload.data(), payload.size());
    facts.named_only.assign(named.view());
    facts.members.clear();
    PyObject* mro = type->tp_mro;
    const Py_ssize_t bases = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = bases - 1; i >= 0; --i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        const PyMemberDef* member = reinterpret_cast<PyTypeObject*>(base)->tp_members;
        for (; member != nullptr && member->name != nullptr; ++member) {
            if (is_object_member(*member)) facts.members.push_back({member->offset, member->name});
        }
    }
    facts.safe = TypeFacts::Safe::Unknown;
    facts.found_for = {};
}

struct Slot {
    PyTypeObject* type = nullptr;  // compared only: the version tells a new type at the same address
    unsigned int version = 0;
    // A class's qualified name is replaced without a new version tag on some interpreters (a
    // descriptor of the metatype sets it): the name object is compared too (compared only).
    PyObject* qualname = nullptr;
    TypeFacts facts;
};

// Direct-mapped by the type's address: a program describes a few dozen classes, and a collision
// only costs learning the facts again.
constexpr std::size_t SLOTS = 256;
constinit thread_local std::array<Slot, SLOTS>* CACHE = nullptr;  // read without a guard
// Frees the thread's cache when the thread ends.
struct CacheOwner {
    std::unique_ptr<std::array<Slot, SLOTS>> cache;
    ~CacheOwner() { CACHE = nullptr; }
};
thread_local CacheOwner CACHE_OWNER;

Slot* slot_for(PyTypeObject* type) {
    const unsigned int version = py::compat::type_version(type);
    if (version == 0) return nullptr;
    if (CACHE == nullptr) {
        CACHE_OWNER.cache = std::make_unique<std::array<Slot, SLOTS>>();
        CACHE = CACHE_OWNER.cache.get();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(type);
    Slot& slot = (*CACHE)[((address >> 4) * 0x9E3779B97F4A7C15ull) >> 56];
    PyObject* qualname = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)
                             ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname
                             : nullptr;
    if (slot.type == type && slot.version == version && slot.qualname == qualname) return &slot;
    if (slot.facts.users != 0) return nullptr;
    slot.type = type;
    slot.version = version;
    slot.qualname = qualname;
    learn(type, slot.facts);
    return &slot;
}

}  // namespace

const TypeFacts& type_facts(PyTypeObject* type, std::optional<TypeFacts>& own) {
    if (Slot* slot = slot_for(type)) return slot->facts;
    own.emplace();
    learn(type, *own);
    return *own;
}

TypeFacts* cached_type_facts(PyTypeObject* type) {
    Slot* slot = slot_for(type);
    return slot != nullptr ? &slot->facts : nullptr;
}

FactsInUse::FactsInUse(const TypeFacts& facts) noexcept : facts_(facts) { ++facts_.users; }

FactsInUse::~FactsInUse() { --facts_.users; }

}  // namespace quib::values
