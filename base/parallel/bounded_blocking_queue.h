#pragma once

// Bounded first-in first-out hand-off between threads. Producers block while it is full, consumers
// while it is empty. close() lets consumers drain what is left; cancel() (also called by the
// group's dispatcher on the first failure) stops everything at once and discards queued items.
// Blocked time is summed per side, counting only calls that really had to wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/rassert.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::base::parallel {

template <class T>
class BoundedBlockingQueue final : public ExceptionCancellationTarget {
 public:
  BoundedBlockingQueue(ExceptionDispatcher& dispatcher, std::uint64_t capacity)
      : dispatcher_(dispatcher), capacity_(capacity) {
    RASSERT(capacity_ > 0U, 0x51bc93be63087624ULL, capacity_);
    dispatcher_.addTarget(this);
  }

  BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
  BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;

  ~BoundedBlockingQueue() override { dispatcher_.removeTarget(this); }

  // True if the item was queued; false if the queue is closed or cancelled (the item is not taken).
  bool push(T item) {
    std::unique_lock lock(mutex_);
    const bool will_wait = items_.size() >= capacity_ && !closed_ && !cancelled_;
    const auto started = std::chrono::steady_clock::now();
    not_full_.wait(lock, [this] { return items_.size() < capacity_ || closed_ || cancelled_; });
    if (will_wait) {
      push_wait_seconds_ += time::secondsSince(started);
    }
    if (closed_ || cancelled_) {
      return false;
    }
    items_.push_back(std::move(item));
    ++push_count_;
    if (items_.size() > max_depth_) {
      max_depth_ = items_.size();
    }
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // An item, or nothing when the queue was cancelled, or closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    const bool will_wait = items_.empty() && !closed_ && !cancelled_;
    const auto started = std::chrono::steady_clock::now();
    not_empty_.wait(lock, [this] { return !items_.empty() || closed_ || cancelled_; });
    if (will_wait) {
      pop_wait_seconds_ += time::secondsSince(started);
    }
    return takeFrontLocked(lock);
  }

  // Like pop() but never waits: nothing when the queue is cancelled or empty.
  std::optional<T> tryPop() {
    std::unique_lock lock(mutex_);
    return takeFrontLocked(lock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void cancel() noexcept override {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cancelled_ = true;
      discarded.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t pushCount() const { return locked(push_count_); }
  std::uint64_t popCount() const { return locked(pop_count_); }
  std::uint64_t maxDepth() const { return locked(max_depth_); }
  double pushWaitSeconds() const { return locked(push_wait_seconds_); }
  double popWaitSeconds() const { return locked(pop_wait_seconds_); }
  bool closed() const { return locked(closed_); }
  bool cancelled() const { return locked(cancelled_); }

 private:
  std::optional<T> takeFrontLocked(std::unique_lock<std::mutex>& lock) {
    if (cancelled_ || items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++pop_count_;
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  template <class V>
  V locked(const V& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  ExceptionDispatcher& dispatcher_;
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::uint64_t push_count_ = 0;
  std::uint64_t pop_count_ = 0;
  std::uint64_t max_depth_ = 0;
  double push_wait_seconds_ = 0.0;
  double pop_wait_seconds_ = 0.0;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace halvestra::base::parallel
