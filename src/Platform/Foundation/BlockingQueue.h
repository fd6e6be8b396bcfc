#pragma once

// A bounded first-in first-out queue between threads (decoder -> renderer -> writer). push()
// blocks while the queue is full, pop() while it is empty; both wake at once when the queue is
// closed. close() ends the stream normally: later pushes are refused, pops drain what is left and
// then report the end. abort() ends it on failure or cancellation: what is queued is dropped too.
// Tie a queue to a cancellation flag with closeOnCancel() so blocked threads wake when a task is
// cancelled.

#include "Platform/Foundation/Task.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo {

template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // False (and `value` dropped) when the queue was closed or aborted.
    bool push(T value) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // The next item; none once the queue is closed and drained, or aborted.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return value;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    void abort() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            aborted_ = true;
            dropped.swap(items_);
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool wasAborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

    // Aborts the queue when `state` is cancelled, for as long as the registration lives.
    [[nodiscard]] CancellationRegistration closeOnCancel(const std::shared_ptr<CancellationState>& state) {
        return CancellationRegistration(state, [this] { abort(); });
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
    bool aborted_ = false;
};

}  // namespace kivo
