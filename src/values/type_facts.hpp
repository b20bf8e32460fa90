// What the encoder learns about a type from the type object alone, kept per thread for as long as
// the type is unchanged (its version tag: the interpreter renews it whenever the class, one of its
// bases, its name or its module changes). An object-holding program describes the same few
// classes at every event; their names and members are read once, not once per object.
#pragma once

#include "py/compat.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quib::values {

// An object member (a slot of a class, an object field of a native type) that a description
// writes: where it sits in the instance, and its name.
struct ObjectMember {
    Py_ssize_t offset;
    std::string name;
};

struct TypeFacts {
    PyTypeObject* type = nullptr;       // compared only
    std::string name;                   // type_full_name: "module.QualName"
    std::vector<ObjectMember> members;  // bases' members first, as the MRO lists them
    // The whole encoding of an object that is named only (nested too deep, or met again inside its
    // own description): extension 13 around [name]. A node's list of a hundred nodes writes it a
    // hundred times.
    std::string named_only;

    // Under the safe policy, whether instances go straight to their description: no other rule
    // of the non-native path matches the type. Found against the host's classes in `found_for`
    // (datetime, date, time, Decimal, QuerySet), and only valid for those.
    enum class Safe : std::uint8_t { Unknown, Describe, Other };
    Safe safe = Safe::Unknown;
    std::array<PyObject*, 5> found_for{};  // compared only, never dereferenced

    mutable std::uint32_t users = 0;  // FactsInUse holding them
};

// The facts about `type`: this thread's cached ones, or, when they cannot be cached (the type has
// no version tag) or the cache's place for them is taken by facts in use, new ones in `own`.
// While a `FactsInUse` holds them, they stay as they are.
const TypeFacts& type_facts(PyTypeObject* type, std::optional<TypeFacts>& own);
// Cached facts only (nullptr when the type's cannot be cached), for the safe policy's verdict.
TypeFacts* cached_type_facts(PyTypeObject* type);

// Keeps the facts of one type from being replaced while a description uses them: writing its
// members describes other objects, whose types' facts may want the same place in the cache.
class FactsInUse {
public:
    explicit FactsInUse(const TypeFacts& facts) noexcept;
    ~FactsInUse();
    FactsInUse(const FactsInUse&) = delete;
    FactsInUse& operator=(const FactsInUse&) = delete;

private:
    const TypeFacts& facts_;
};

}  // namespace quib::values
