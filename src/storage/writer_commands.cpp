/*
 * Carries commands from producers to the writer thread through an unbounded deque guarded by one
 * mutex and a condition variable. Closing is sticky, keeps the first reason given, and lets the
 * writer still drain what was queued before it.
 */
#include "storage/writer_commands.hpp"

#include "storage/detach.hpp"

namespace quib::storage {

bool CommandChannel::send(Command command) {
    {
        lock_storage(mutex_);
        // lock_storage acquires the mutex, and the guard adopts it so that it is released when the
        // scope ends.
        std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
        if (closed_) return false;
        queue_.push_back(std::move(command));
    }
    // Notified after the lock is released, so the woken writer does not block on it at once.
    ready_.notify_one();
    return true;
}

std::optional<Command> CommandChannel::receive() {
    // Only the writer thread receives; it never holds the interpreter lock.
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    // Commands queued before close are still delivered; nothing is returned only when the channel
    // is both closed and empty.
    if (queue_.empty()) return std::nullopt;
    Command command = std::move(queue_.front());
    queue_.pop_front();
    return command;
}

std::optional<Command> CommandChannel::try_receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Command command = std::move(queue_.front());
    queue_.pop_front();
    return command;
}

void CommandChannel::close(std::optional<IoError> reason) {
    {
        lock_storage(mutex_);
        std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
        closed_ = true;
        // A later reason never replaces the first.
        if (reason && !reason_) reason_ = std::move(reason);
    }
    ready_.notify_all();
}

std::optional<IoError> CommandChannel::reason() {
    lock_storage(mutex_);
    std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
    return reason_;
}

}  // namespace quib::storage
