/*
 * Keeps the calling thread's hook byte and its list of owners' pending bits. Every list operation
 * goes through WaitingBorrow, which refuses access while the list is already in use or destroyed,
 * so a re-entrant call, or one made during thread exit, quietly does nothing. After each change
 * that reached the list, ASSIGNMENTS_PENDING is recomputed from the entries, so callbacks can test
 * one byte instead of scanning the list.
 */
#include "runtime/thread_hooks.hpp"

#include <algorithm>

namespace quib::runtime {

constinit thread_local std::uint8_t HOOK_STATE = 0;

namespace {

std::atomic<std::uint64_t> NEXT_OWNER{1};

struct WaitingEntry {
    std::uint64_t number;
    AliveFlag alive;
    std::uint8_t bits;
};

// Set by the list's destructor at thread exit: from then on nothing may touch the list, and every
// operation quietly does nothing.
constinit thread_local bool WAITING_GONE = false;

struct WaitingList {
    std::vector<WaitingEntry> entries;
    bool borrowed = false;
    ~WaitingList() { WAITING_GONE = true; }
};

// Touched only on threads and events with pending work, so its lazy initialisation costs the hot
// path nothing.
thread_local WaitingList WAITING;

// Exclusive access to the list, or nothing when it is gone or already borrowed (a re-entrant call).
class WaitingBorrow {
public:
    WaitingBorrow() noexcept {
        if (WAITING_GONE || WAITING.borrowed) return;
        list_ = &WAITING;
        list_->borrowed = true;
    }
    ~WaitingBorrow() {
        if (list_ != nullptr) list_->borrowed = false;
    }
    WaitingBorrow(const WaitingBorrow&) = delete;
    WaitingBorrow& operator=(const WaitingBorrow&) = delete;
    WaitingList* get() const noexcept { return list_; }

private:
    WaitingList* list_ = nullptr;
};

// The acquire load pairs with the release store in AssignmentOwner::retire.
bool is_alive(const WaitingEntry& entry) noexcept { return entry.alive->load(std::memory_order_acquire); }

void remove_dead(WaitingList& list) {
    std::erase_if(list.entries, [](const WaitingEntry& entry) { return !is_alive(entry); });
}

void recompute_pending_bit(const WaitingList& list) noexcept {
    bool pending = std::any_of(list.entries.begin(), list.entries.end(),
                               [](const WaitingEntry& entry) { return entry.bits != 0; });
    if (pending) {
        HOOK_STATE |= ASSIGNMENTS_PENDING;
    } else {
        HOOK_STATE &= static_cast<std::uint8_t>(~ASSIGNMENTS_PENDING);
    }
}

}  // namespace

bool set_worker_mark(bool value) noexcept {
    // The old mark is returned so that a caller can put it back afterwards.
    bool previous = (HOOK_STATE & WORKER_MARK) != 0;
    if (value) {
        HOOK_STATE |= WORKER_MARK;
    } else {
        HOOK_STATE &= static_cast<std::uint8_t>(~WORKER_MARK);
    }
    return previous;
}

bool reset_after_fork() noexcept {
    bool previous = (HOOK_STATE & WORKER_MARK) != 0;
    HOOK_STATE &= static_cast<std::uint8_t>(~HOOKS_OFF);
    return previous;
}

AssignmentOwner AssignmentOwner::create() {
    return AssignmentOwner{std::make_shared<std::atomic<bool>>(true),
                           NEXT_OWNER.fetch_add(1, std::memory_order_relaxed)};
}

void set_assignment(const AliveFlag& alive, std::uint64_t number, std::uint8_t bits, bool set) {
    WaitingBorrow borrow;
    WaitingList* list = borrow.get();
    if (list == nullptr) return;
    auto found = std::find_if(list->entries.begin(), list->entries.end(),
                              [number](const WaitingEntry& entry) { return entry.number == number; });
    if (found != list->entries.end()) {
        // Clearing keeps the entry even when its bits reach 0; the entry then stops counting
        // towards ASSIGNMENTS_PENDING and is removed once its owner retires.
        found->bits = set ? static_cast<std::uint8_t>(found->bits | bits)
                          : static_cast<std::uint8_t>(found->bits & ~bits);
    } else if (set) {
        // Dead owners' entries are pruned only when the list is about to grow, so the list stays
        // bounded by the owners still alive.
        remove_dead(*list);
        list->entries.push_back(WaitingEntry{number, alive, bits});
    }
    // For example, if an owner's bits go from 3 to 0 and no other entry has bits,
    // ASSIGNMENTS_PENDING is cleared here.
    recompute_pending_bit(*list);
}

void drop_dead_assignments() {
    WaitingBorrow borrow;
    WaitingList* list = borrow.get();
    if (list == nullptr) return;
    remove_dead(*list);
    recompute_pending_bit(*list);
}

std::uint8_t assignment_bits(std::uint64_t number) {
    WaitingBorrow borrow;
    WaitingList* list = borrow.get();
    // A list that is gone or already borrowed reads as no bits.
    if (list == nullptr) return 0;
    for (const WaitingEntry& entry : list->entries) {
        if (entry.number == number) return entry.bits;
    }
    return 0;
}

std::vector<WaitingEntryView> waiting_snapshot() {
    std::vector<WaitingEntryView> copy;
    WaitingBorrow borrow;
    // A re-entrant call, or one made after the list was destroyed, gets an empty copy.
    if (WaitingList* list = borrow.get()) {
        for (const WaitingEntry& entry : list->entries) copy.push_back({entry.number, is_alive(entry), entry.bits});
    }
    return copy;
}

}  // namespace quib::runtime
