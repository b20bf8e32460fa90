// Which instructions of a code object store a variable, learnt once per code object from
// dis.get_instructions: the instruction events of every other location are switched off at their
// first report. A store of STORE_FAST, STORE_DEREF or STORE_GLOBAL (and the 3.13 pairs
// STORE_FAST_LOAD_FAST, STORE_FAST_STORE_FAST, read as fast stores) is kept with the names it
// stores; names the compiler made up (starting with "@") are never recorded.
//
// The cache is shared by a monitor's threads behind its own mutex, held for one lookup or one
// insertion; building an entry calls Python without it, so two threads may build the same entry
// and the first insertion wins. Each thread keeps a copy of the entries it met, so that a store
// executed again takes no lock. Entries hold their code object and are never removed.
#pragma once

#include "frames/line_frame.hpp"
#include "py/gil_mutex.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quib::monitoring {

// Where a stored value is read back from: the frame's globals, or its locals (fast locals and cells).
enum class Opname : std::uint8_t { StoreFast = 0, StoreGlobal = 1, StoreDeref = 2 };

struct StoredName {
    py::Ref name;      // the code's own str object: the key the value is read back with
    std::string text;  // its UTF-8 text, as records carry it
    int slot = -1;     // a local's or cell's index among the code's locals, -1 for a global
};
// Names the compiler made up for itself ("@..."): never recorded.
inline bool made_up(const StoredName& name) { return !name.text.empty() && name.text.front() == '@'; }

// The one or two names an instruction stores, in the order it stores them.
using StoredNames = std::vector<StoredName>;

struct CachedInstruction {
    std::shared_ptr<const StoredNames> names;
    Opname opname;
};

// Whether the code's stores are recorded: never, always, or judged at each store by the filters
// (code without a file name, whose verdict depends on who runs it).
enum class StoreDecision : std::uint8_t { Excluded = 0, Recorded = 1, AtEachStore = 2 };

struct CodeInstructionMetadata {
    py::Ref code;
    std::string co_filename;
    std::shared_ptr<frames::LineCode> line_code;  // path and names for the line records
    StoreDecision decision = StoreDecision::Excluded;
    std::unordered_map<std::uint64_t, CachedInstruction> stores;  // by instruction offset

    const CachedInstruction* store_at(std::uint64_t offset) const {
        auto found = stores.find(offset);
        return found == stores.end() ? nullptr : &found->second;
    }
    // Whether the instruction event at this offset must keep reporting.
    bool stays_enabled(std::uint64_t offset) const {
        return decision != StoreDecision::Excluded && store_at(offset) != nullptr;
    }
};

using InstructionMetadata = std::shared_ptr<const CodeInstructionMetadata>;

class InstructionCache {
public:
    // The entry of this code address, or null.
    InstructionMetadata find(std::uintptr_t code);
    // Inserts the entry unless another thread inserted one for the same code first; returns the
    // entry that is in the cache afterwards.
    InstructionMetadata insert(InstructionMetadata metadata);
    std::size_t size();

private:
    py::Guarded<std::unordered_map<std::uintptr_t, InstructionMetadata>> entries_{"instruction cache mutex poisoned"};
};

// The stores of `code` as `get_instructions` (dis.get_instructions) lists them. An instruction
// whose argval is not the str (or pair of str) its opname promises fails the build.
py::Result<std::unordered_map<std::uint64_t, CachedInstruction>> store_instructions(PyObject* get_instructions,
                                                                                    PyObject* code);

// The whole entry: the stores (none for excluded code) and the line facts, with `path` the code's
// path relative to the working directory.
py::Result<InstructionMetadata> build_instruction_metadata(PyObject* get_instructions, PyCodeObject* code,
                                                           std::string co_filename, std::string path,
                                                           StoreDecision decision);

}  // namespace quib::monitoring
