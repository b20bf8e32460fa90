/*
 * Decides, for each trace event, whether the thread has enough stack left to record it.
 * check_stack_remaining takes a fast path when plenty of stack is left and nothing is tracked.
 * Otherwise it borrows the thread's lazily created StackGuard and runs decide, which keeps a stack
 * of entries for frames entered near the stack's end plus a boundary index; entries above the
 * boundary belong to skipped frames. A RecordWithoutValues result sets omitting_values, and the
 * returned OmittingValues remembers the earlier flag so that restore() can put it back. Every
 * state change ends in refresh_fast_limit.
 */
#include "diagnostics/stack_guard.hpp"

#include "py/error.hpp"
#include "runtime/arithmetic.hpp"

#include <algorithm>

namespace quib::diagnostics {

// constinit makes it zero-initialised with no dynamic setup; a floor of 0 means the floor has not
// been computed yet.
constinit thread_local ThreadStackState STACK_STATE{};

namespace {

// Releases the thread's entry stack when the thread exits. Touched only when the entry stack is
// first allocated, so threads that never come near their stack's end never register it.
struct GuardReaper {
    bool armed = false;
    ~GuardReaper() {
        delete STACK_STATE.guard;
        STACK_STATE.guard = nullptr;
        STACK_STATE.gone = true;
        STACK_STATE.fast_limit = UINTPTR_MAX;  // every later check reaches the teardown test
    }
};
thread_local GuardReaper REAPER;

// The limit is queried once per thread and then cached.
std::uintptr_t known_floor(ThreadStackState& state) noexcept {
    if (state.floor == 0) {
        std::uintptr_t limit = stack_limit_of_this_thread();
        // 0 means "not computed yet", so a (theoretical) limit at address 0 is stored as 1.
        state.floor = limit == UNKNOWN_STACK_LIMIT ? UNKNOWN_STACK_LIMIT : std::max<std::uintptr_t>(1, limit);
    }
    return state.floor;
}

bool entries_empty(const ThreadStackState& state) noexcept {
    return state.guard == nullptr || state.guard->entries.empty();
}

// Re-arms the fast path when the thread has nothing tracked and is not omitting values.
void refresh_fast_limit(ThreadStackState& state) noexcept {
    // fast_limit is UINTPTR_MAX whenever the slow path is needed: during teardown, before the
    // floor is known, while values are omitted, or while entries are tracked. It is 0 for an
    // unknown floor.
    if (state.gone || state.floor == 0 || state.omitting_values || !entries_empty(state)) {
        state.fast_limit = UINTPTR_MAX;
    } else if (state.floor == UNKNOWN_STACK_LIMIT) {
        state.fast_limit = 0;
    } else {
        state.fast_limit = state.floor + FAST_PATH;
    }
}

// Exclusive use of the thread's guard, created on first need.
class GuardBorrow {
public:
    explicit GuardBorrow(ThreadStackState& state) : state_(state) {
        // Both checks throw instead of handing out a guard that is in use or that no reaper would
        // free.
        if (state.gone) throw py::InternalFailure("stack guard used during thread teardown");
        if (state.borrowed) throw py::InternalFailure("stack guard already borrowed");
        if (state.guard == nullptr) {
            REAPER.armed = true;
            state.guard = new StackGuard();
        }
        state.borrowed = true;
    }
    ~GuardBorrow() { state_.borrowed = false; }
    GuardBorrow(const GuardBorrow&) = delete;
    GuardBorrow& operator=(const GuardBorrow&) = delete;
    StackGuard& guard() const noexcept { return *state_.guard; }

private:
    ThreadStackState& state_;
};

}  // namespace

// The order of rules decides the result. Inside a skipped region, or below ENTER_SKIP, an entry is
// pushed and the event skipped. Within TRACKING_ZONE an entry is pushed and the boundary raised to
// include it. Higher up the event is recorded without tracking.
StackDecision decide(StackGuard& guard, StackEvent event, std::uintptr_t key, std::uint64_t remaining) {
    std::vector<StackEntry>& entries = guard.entries;
    // Frames whose exit was never seen (a longjmp-like unwind, a tracer installed mid-call) leave
    // entries behind; once the stack is clearly shallower than where they were made, drop them.
    while (!entries.empty() && runtime::saturating_add(entries.back().remaining, STALE_SLACK) < remaining) entries.pop_back();
    // Popping stale entries may leave the boundary past the end, so it is pulled back.
    guard.boundary = std::min(guard.boundary, entries.size());

    switch (event) {
    case StackEvent::Enter:
        if (entries.size() > guard.boundary || remaining < ENTER_SKIP) {
            entries.push_back({key, remaining});
            return StackDecision::Skip;
        }
        if (remaining < TRACKING_ZONE) {
            entries.push_back({key, remaining});
            guard.boundary = entries.size();
        }
        return StackDecision::Record;
    case StackEvent::Exit: {
        // Searched from the top, because the most recent entry with the key is the one that
        // belongs to this exit.
        auto found = std::find_if(entries.rbegin(), entries.rend(),
                                  [key](const StackEntry& entry) { return entry.key == key; });
        if (found != entries.rend()) {
            // The entry's index is counted from the front, and resize drops it together with
            // everything above it. With 5 entries and the match at rbegin()+1, the index is 4 - 1
            // = 3, so 3 entries remain.
            std::size_t index = static_cast<std::size_t>(entries.rend() - found) - 1;
            entries.resize(index);
            std::size_t old_boundary = guard.boundary;
            guard.boundary = std::min(index, old_boundary);
            // An entry at or above the old boundary had its enter skipped, so its exit is skipped
            // too.
            if (index >= old_boundary) return StackDecision::Skip;
        } else if (entries.size() > guard.boundary) {
            return StackDecision::Skip;
        }
        // The thresholds for exit are in order: at or above EXIT_WITHOUT_VALUES the exit is
        // recorded, below EXIT_SKIP it is skipped, and in between it is recorded without values.
        if (remaining >= EXIT_WITHOUT_VALUES) return StackDecision::Record;
        if (remaining < EXIT_SKIP) return StackDecision::Skip;
        return StackDecision::RecordWithoutValues;
    }
    case StackEvent::Within:
        // Events inside a frame push nothing and follow the same skip test as Enter.
        if (entries.size() > guard.boundary || remaining < ENTER_SKIP) return StackDecision::Skip;
        return StackDecision::Record;
    }
    return StackDecision::Skip;
}

void OmittingValues::restore() const noexcept {
    ThreadStackState& state = STACK_STATE;
    state.omitting_values = previous;
    refresh_fast_limit(state);
}

std::uint64_t remaining_stack_at(std::uintptr_t position) noexcept {
    std::uintptr_t floor = known_floor(STACK_STATE);
    if (floor == UNKNOWN_STACK_LIMIT) return REMAINING_UNKNOWN;
    return position > floor ? position - floor : 0;
}

std::uint64_t remaining_stack() noexcept { return remaining_stack_at(QUIB_STACK_POSITION()); }

StackCheck check_stack_at(StackEvent event, std::uintptr_t key, std::uintptr_t position) {
    return check_stack_remaining(event, key, remaining_stack_at(position));
}

StackCheck check_stack_remaining(StackEvent event, std::uintptr_t key, std::uint64_t remaining) {
    ThreadStackState& state = STACK_STATE;
    (void)known_floor(state);
    if (remaining >= FAST_PATH && !state.omitting_values && entries_empty(state) && !state.gone) {
        refresh_fast_limit(state);
        return StackCheck{key, StackDecision::Record, std::nullopt};
    }
    StackDecision decision;
    {
        // The borrow ends inside this block, so the borrowed flag is already clear when
        // refresh_fast_limit runs.
        GuardBorrow borrow(state);
        decision = decide(borrow.guard(), event, key, remaining);
    }
    std::optional<OmittingValues> restore;
    if (decision == StackDecision::RecordWithoutValues) {
        restore = OmittingValues{state.omitting_values};
        state.omitting_values = true;
    } else if (decision == StackDecision::Record && state.omitting_values) {
        restore = OmittingValues{true};
        state.omitting_values = false;
    }
    refresh_fast_limit(state);
    return StackCheck{key, decision, restore};
}

// Only pops the topmost entry, and only when it is tracked (not above the boundary) and has this
// key. It does nothing while a check holds the borrow.
void forget_entry(std::uintptr_t key) noexcept {
    ThreadStackState& state = STACK_STATE;
    if (state.guard == nullptr || state.borrowed) return;
    StackGuard& guard = *state.guard;
    if (guard.entries.empty() || guard.entries.size() > guard.boundary || guard.entries.back().key != key) return;
    guard.entries.pop_back();
    guard.boundary = guard.entries.size();
    refresh_fast_limit(state);
}

// The same threshold below which exits lose their values.
bool room_to_flush() noexcept { return remaining_stack() >= EXIT_WITHOUT_VALUES; }

// A floor of 0 makes known_floor compute it again on the next call.
void override_stack_floor(std::uintptr_t floor) noexcept {
    ThreadStackState& state = STACK_STATE;
    state.floor = floor;
    refresh_fast_limit(state);
}

}  // namespace quib::diagnostics
