/*
 * Keeps a byte budget for data queued to writer threads, plus a circuit breaker for when the
 * writers stop making progress. reserve charges each request plus a fixed overhead against
 * RESIDENT_LIMIT, and while the budget is full it waits without the interpreter lock. The
 * ResidentReservation it returns gives the bytes back through release when it is destroyed, and a
 * completed item counts as progress. If no progress arrives within the stall timeout, the circuit
 * opens and later reserve calls fail at once. One shared process runtime is made on first use and
 * reset in a forked child.
 */
#include "storage/writer_runtime.hpp"

#include "runtime/arithmetic.hpp"
#include "storage/detach.hpp"
#include "storage/process_identity.hpp"

#include <new>

namespace quib::storage {

// Set by each runtime created with marks_process when its circuit opens, so a trip anywhere in the
// process can be seen from one place.
std::atomic<bool> PROCESS_WRITER_CIRCUIT_OPEN{false};

namespace {

// Locks from a thread that may hold the interpreter lock.
std::unique_lock<std::mutex> lock_budget(std::mutex& mutex) {
    lock_storage(mutex);
    return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

}  // namespace

// The error a failed reserve returns, whether the circuit was already open or this call tripped
// it.
IoError stalled_queue_error() { return IoError::make(IoErrorKind::TimedOut, STALLED_QUEUE_MESSAGE); }

// Moving the shared_ptr leaves other empty, so its destructor's release does nothing and the bytes
// are given back only once.
ResidentReservation::ResidentReservation(ResidentReservation&& other) noexcept
    : runtime_(std::move(other.runtime_)),
      bytes_(other.bytes_),
      generation_(other.generation_),
      completed_(other.completed_) {}

ResidentReservation& ResidentReservation::operator=(ResidentReservation&& other) noexcept {
    if (this != &other) {
        // Gives back whatever this reservation held before it takes over other's.
        release();
        runtime_ = std::move(other.runtime_);
        bytes_ = other.bytes_;
        generation_ = other.generation_;
        completed_ = other.completed_;
    }
    return *this;
}

ResidentReservation::~ResidentReservation() { release(); }

void ResidentReservation::release() noexcept {
    if (!runtime_) return;
    runtime_->release(bytes_, generation_, completed_);
    // After the reset, a second release (or the destructor after an explicit one) does nothing.
    runtime_.reset();
}

const std::shared_ptr<WriterRuntime>& WriterRuntime::process() {
    // Never destroyed: writer threads may still use it while the process exits.
    static auto* runtime = [] {
        auto* made = new std::shared_ptr<WriterRuntime>(std::make_shared<WriterRuntime>(STALL_TIMEOUT, true));
        // Registers the child-side reset once, when the runtime is first made.
        run_in_fork_child(&WriterRuntime::reset_process_runtime_in_child);
        return made;
    }();
    return *runtime;
}

std::shared_ptr<WriterRuntime> WriterRuntime::create(std::chrono::nanoseconds stall_timeout, bool marks_process) {
    return std::make_shared<WriterRuntime>(stall_timeout, marks_process);
}

void WriterRuntime::reset_process_runtime_in_child() {
    // Only this thread exists now. Reservations the parent's queues held will never be written
    // here; the child starts with an empty budget and fresh synchronisation objects.
    WriterRuntime& runtime = *process();
    new (&runtime.mutex_) std::mutex();
    new (&runtime.changed_) std::condition_variable();
    runtime.reserved_ = 0;
    // Bumping the generation makes release ignore the bytes of reservations made before the fork,
    // so they cannot drive the fresh budget down.
    runtime.generation_ += 1;
}

void WriterRuntime::open_circuit() noexcept {
    {
        auto lock = lock_budget(mutex_);
        circuit_open_.store(true, std::memory_order_release);
        if (marks_process_) PROCESS_WRITER_CIRCUIT_OPEN.store(true, std::memory_order_release);
        wakeups_ += 1;
    }
    changed_.notify_all();
}

void WriterRuntime::wake() noexcept {
    {
        auto lock = lock_budget(mutex_);
        wakeups_ += 1;
    }
    changed_.notify_all();
}

IoResult<ResidentReservation> WriterRuntime::reserve(std::uint64_t bytes) {
    // Saturating, so a huge request becomes the maximum value instead of wrapping round to a small
    // cost.
    const std::uint64_t cost = runtime::saturating_add(bytes, RESERVATION_OVERHEAD);
    // An empty budget admits any cost, so a single request larger than RESIDENT_LIMIT is still
    // granted instead of waiting forever.
    auto fits = [&] { return reserved_ == 0 || runtime::saturating_add(reserved_, cost) <= RESIDENT_LIMIT; };
    auto grant = [&] {
        reserved_ += cost;
        return ResidentReservation(shared_from_this(), cost, generation_);
    };
    {
        // Fast path under the interpreter-aware lock; the thread detaches and blocks only when the
        // request does not fit.
        auto lock = lock_budget(mutex_);
        if (circuit_open()) return stalled_queue_error();
        if (fits()) return grant();
    }
    // The queue is full: wait for the writers, without the interpreter lock.
    DetachedFromInterpreter detached;
    // The budget is checked again under this lock, since it may have changed between the two
    // locks.
    std::unique_lock<std::mutex> lock(mutex_);
    auto stall = [&] { return std::chrono::nanoseconds(stall_ns_.load()); };
    std::uint64_t seen_progress = progress_;
    // Example: with a 5 s stall and one item completing every 3 s, the deadline keeps moving and
    // the waiter never trips the breaker; with no completion for 5 s, it opens the circuit.
    auto deadline = std::chrono::steady_clock::now() + stall();
    for (;;) {
        if (circuit_open()) return stalled_queue_error();
        if (fits()) return grant();
        auto now = std::chrono::steady_clock::now();
        if (progress_ != seen_progress) {
            // A writer that keeps completing items never trips the breaker.
            seen_progress = progress_;
            deadline = now + stall();
        } else if (now >= deadline) {
            // Trips the breaker inline because mutex_ is already held here, and open_circuit would
            // lock it again.
            circuit_open_.store(true, std::memory_order_release);
            if (marks_process_) PROCESS_WRITER_CIRCUIT_OPEN.store(true, std::memory_order_release);
            wakeups_ += 1;
            // Unlocked before notifying, so woken waiters need not block on the mutex.
            lock.unlock();
            changed_.notify_all();
            return stalled_queue_error();
        }
        // Woken by release, wake or open_circuit, or at the deadline; each wake checks every
        // condition again.
        changed_.wait_until(lock, deadline);
    }
}

void WriterRuntime::release(std::uint64_t bytes, std::uint64_t generation, bool completed) noexcept {
    {
        auto lock = lock_budget(mutex_);
        // Bytes from another generation (a pre-fork reservation) are not subtracted, and the
        // subtraction stops at zero.
        if (generation == generation_) reserved_ = reserved_ > bytes ? reserved_ - bytes : 0;
        // Only completed items count as progress, and progress is what pushes back a waiting
        // reserve's stall deadline.
        if (completed) progress_ += 1;
        wakeups_ += 1;
    }
    changed_.notify_all();
}

void WriterRuntime::wait_until_done(bool (*done)(void*), void* context) {
    // Checked first without detaching, so a job that has already finished never releases the
    // interpreter lock.
    if (done(context) || circuit_open()) return;
    DetachedFromInterpreter detached;
    std::unique_lock<std::mutex> lock(mutex_);
    // done runs with mutex_ held, so it must not call methods of this runtime that lock mutex_,
    // such as reserved or progress.
    changed_.wait(lock, [&] { return done(context) || circuit_open(); });
}

std::uint64_t WriterRuntime::reserved() const {
    auto lock = lock_budget(mutex_);
    return reserved_;
}

std::uint64_t WriterRuntime::progress() const {
    auto lock = lock_budget(mutex_);
    return progress_;
}

}  // namespace quib::storage
