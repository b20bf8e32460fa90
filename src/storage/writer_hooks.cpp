/*
 * Implements the two test gates as process-wide flags with a mutex and condition variable; callers
 * of wait block only while a test keeps the gate closed, and reopening wakes every waiter.
 */
#include "storage/writer_hooks.hpp"

#include "storage/detach.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quib::storage {

namespace {

struct Gate {
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable opened;

    void set(bool close) {
        {
            lock_storage(mutex);
            std::lock_guard<std::mutex> guard(mutex, std::adopt_lock);
            // The flag is stored under the mutex, so a waiter between checking the predicate and
            // sleeping cannot miss the notify.
            closed.store(close);
        }
        opened.notify_all();
    }

    void wait() {
        // Fast path: an open gate returns without taking the mutex.
        if (!closed.load(std::memory_order_relaxed)) return;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return !closed.load(); });
    }
};

Gate& commands_gate() {
    // The gate is allocated once and never destroyed, so it stays valid for threads still running
    // while statics are torn down.
    static Gate* made = new Gate();
    return *made;
}

Gate& parking_gate() {
    static Gate* made = new Gate();
    return *made;
}

}  // namespace

void set_writers_blocked(bool blocked) { commands_gate().set(blocked); }

void wait_while_writers_blocked() { commands_gate().wait(); }

void set_parking_held(bool held) { parking_gate().set(held); }

void wait_while_parking_held() { parking_gate().wait(); }

}  // namespace quib::storage
