// A store seen through an instruction event whose value is still to be read. The event fires
// before the instruction runs, so the value is read back from the frame at the next callback on
// the same thread, once the store has happened.
#pragma once

#include "frames/line_frame.hpp"
#include "monitoring/instruction_metadata.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quib::monitoring {

struct PendingStore {
    frames::LineFrame line;  // captured at the event: path, line, names, frame id, time
    std::shared_ptr<const StoredNames> names;
    std::uint8_t first = 0;      // the names still to write are [first, first + remaining)
    std::uint8_t remaining = 0;  // 1 or 2
    py::Ref frame;
    PyCodeObject* code = nullptr;  // the frame's (which holds it)
    std::uint64_t offset = 0;
    Opname opname = Opname::StoreFast;
};

// Bits of the thread's WAITING entry for a monitor.
inline constexpr std::uint8_t PENDING_STORE = 1;     // `pending` holds a store
inline constexpr std::uint8_t WAITING_STORES = 2;    // `waiting` is not empty

// What one thread keeps for instruction events.
struct ThreadStores {
    std::optional<PendingStore> pending;
    // Second names of two-name stores whose frame was still inside the instruction when the first
    // name was written; newest last.
    std::vector<PendingStore> waiting;
    // The thread's copy of the instruction metadata it met, so that a store takes no lock.
    std::unordered_map<std::uintptr_t, InstructionMetadata> metadata;
};

}  // namespace quib::monitoring
