/*
 * Gives each thread a small pooled index and a token that is never reused, and sends the index
 * back to the pool from a thread_local destructor when the thread exits.
 */
#include "runtime/per_thread.hpp"

#include <mutex>
#include <vector>

namespace quib::runtime {

namespace {

std::atomic<std::uint64_t> NEXT_TOKEN{1};

struct IndexPool {
    std::mutex mutex;
    std::vector<std::uint32_t> free;
    std::uint32_t next = 0;
};

IndexPool& pool() {
    static IndexPool* instance = new IndexPool();  // outlives every thread-exit destructor
    return *instance;
}

// Returns the index when the thread exits. Only constructed once the thread asked for an identity.
struct IndexReturn {
    ~IndexReturn() {
        IndexPool& indices = pool();
        std::lock_guard lock(indices.mutex);
        indices.free.push_back(IDENTITY.index);
        IDENTITY = ThreadIdentity{0, 0};
    }
};

}  // namespace

constinit thread_local ThreadIdentity IDENTITY{0, 0};

ThreadIdentity assign_identity() {
    static thread_local IndexReturn index_return;
    (void)index_return;
    IndexPool& indices = pool();
    std::uint32_t index;
    {
        std::lock_guard lock(indices.mutex);
        // Freed indexes are reused last-in first-out, and the counter grows only when none is
        // free, which keeps indexes small.
        if (!indices.free.empty()) {
            index = indices.free.back();
            indices.free.pop_back();
        } else {
            index = indices.next++;
        }
    }
    // Because the token is fresh, a PerThread slot inherited through a recycled index is seen as
    // belonging to another thread and is reset.
    IDENTITY = ThreadIdentity{index, NEXT_TOKEN.fetch_add(1, std::memory_order_relaxed)};
    return IDENTITY;
}

}  // namespace quib::runtime
