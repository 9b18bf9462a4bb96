#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace kavro::base {

/// A first-in first-out queue between tasks with a fixed capacity. Capacity 0 is a hand-over:
/// a send returns only once a receiver has taken the value. Values travel by move, so a channel
/// of large records should carry them by value (moved, never copied) or as batches; pipelines
/// pick the element type that keeps the number of hand-overs low, because every hand-over
/// between threads costs far more than the work done on one small record.
///
/// Contract: any number of senders and receivers; the producer side closes the channel once,
/// after its last send; nobody sends after Close. Receives do not watch cancellation: they end
/// when the channel is closed and drained, so every stage must close its output on every way
/// out.
///
/// A stage is a function `Output Stage(TaskGroup& g, Input input, settings...)`: it starts its
/// tasks in `g` and returns its output channel at once. The group is its only context: its
/// tasks watch the token Go hands them, which is the group's, and stop the run by returning an
/// error, which cancels the group. A stage takes no token of its own, so there is one way to
/// stop a pipeline (cancel its group) and no second context to keep in step with it.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }

  /// Waits for room (capacity > 0) or for a receiver to take the value (capacity 0), or for
  /// `stop` to be requested. Returns true when the value was delivered, false when cancellation
  /// came first (the value is dropped) or the channel was closed by mistake.
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (capacity_ > 0) {
      if (!waitForSender(lock, stop, [&] { return queue_.size() < capacity_ || closed_; })) {
        return false;
      }
      if (closed_) return false;
      queue_.push_back(std::move(value));
      if (receiversWaiting_ > 0) receiverCv_.notify_one();
      return true;
    }
    // Hand-over: one value at a time sits in the slot until a receiver takes it.
    if (!waitForSender(lock, stop, [&] { return !slot_.has_value() || closed_; })) return false;
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++offered_;
    if (receiversWaiting_ > 0) receiverCv_.notify_one();
    if (waitForSender(lock, stop, [&] { return taken_ >= ticket; })) return true;
    if (taken_ >= ticket) return true;
    // Cancelled while nobody took it: withdraw the value so no receiver sees a stale send.
    slot_.reset();
    --offered_;
    if (sendersWaiting_ > 0) senderCv_.notify_all();
    return false;
  }

  /// Sends the values in order, as many at a time as there is room for, and empties `values`.
  /// Meant for a receiver that drains the channel (a report sink): with capacity > 0 the sender
  /// sleeps until half the capacity is free rather than waking for every single free slot.
  /// Returns false when cancellation came first (the values not yet sent are dropped).
  bool SendAll(std::vector<T>& values, std::stop_token stop) {
    if (capacity_ == 0) {
      for (T& value : values) {
        if (!Send(std::move(value), stop)) return false;
      }
      values.clear();
      return true;
    }
    size_t next = 0;
    std::unique_lock lock(mutex_);
    while (next < values.size()) {
      const size_t want = std::min(values.size() - next, (capacity_ + 1) / 2);
      ++batchSendersWaiting_;
      const bool ok =
          waitForSender(lock, stop, [&] { return capacity_ - queue_.size() >= want || closed_; });
      --batchSendersWaiting_;
      if (!ok || closed_) return false;
      while (next < values.size() && queue_.size() < capacity_) {
        queue_.push_back(std::move(values[next++]));
      }
      if (receiversWaiting_ > 0) receiverCv_.notify_one();
    }
    values.clear();
    return true;
  }

  /// Takes the next value. Returns false once the channel is closed and drained.
  bool Recv(T& out) {
    std::unique_lock lock(mutex_);
    if (capacity_ > 0) {
      waitForReceiver(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return false;
      out = std::move(queue_.front());
      queue_.pop_front();
      // A single-value sender needs one free slot; batch senders are woken at half capacity.
      if (sendersWaiting_ > batchSendersWaiting_ ||
          (batchSendersWaiting_ > 0 && queue_.size() <= capacity_ / 2)) {
        senderCv_.notify_all();
      }
      return true;
    }
    waitForReceiver(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return false;
    out = std::move(*slot_);
    slot_.reset();
    ++taken_;
    // Both the sender waiting for its value to be taken and senders waiting for the free slot.
    if (sendersWaiting_ > 0) senderCv_.notify_all();
    return true;
  }

  /// Marks the end of the stream: receivers drain what is left, then see the end.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    receiverCv_.notify_all();
    senderCv_.notify_all();
  }

 private:
  template <typename Pred>
  bool waitForSender(std::unique_lock<std::mutex>& lock, std::stop_token& stop, Pred pred) {
    if (pred()) return true;
    ++sendersWaiting_;
    const bool ok = senderCv_.wait(lock, stop, pred);
    --sendersWaiting_;
    return ok;
  }

  template <typename Pred>
  void waitForReceiver(std::unique_lock<std::mutex>& lock, Pred pred) {
    if (pred()) return;
    ++receiversWaiting_;
    receiverCv_.wait(lock, pred);
    --receiversWaiting_;
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any senderCv_;
  std::condition_variable_any receiverCv_;
  int sendersWaiting_ = 0;
  int batchSendersWaiting_ = 0;  // of sendersWaiting_, those inside SendAll
  int receiversWaiting_ = 0;
  bool closed_ = false;
  std::deque<T> queue_;        // capacity > 0
  std::optional<T> slot_;      // capacity 0
  std::uint64_t offered_ = 0;  // capacity 0: values put into the slot so far
  std::uint64_t taken_ = 0;    // capacity 0: values taken out of the slot so far
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

/// Makes a channel to share between the tasks of a pipeline.
template <typename T>
ChannelPtr<T> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

/// Closes a channel when it goes out of scope, so a stage closes its output on every way out.
template <typename T>
class CloseOnExit {
 public:
  explicit CloseOnExit(ChannelPtr<T> channel) : channel_(std::move(channel)) {}
  ~CloseOnExit() { channel_->Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  ChannelPtr<T> channel_;
};

}  // namespace kavro::base
