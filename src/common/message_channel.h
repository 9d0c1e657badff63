// A multi-producer, single-consumer channel between threads, bounded or not. `try_send` never
// waits: a full bounded channel refuses the value at once, so an audio callback can offer a
// buffer without ever stalling; `send` waits for room instead, for producers that must not lose a
// value and may be held back. The channel closes for the receiver when the last sender is gone,
// and for the senders when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn {

enum class SendResult { Sent, Full, Closed };

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a value was taken, or the receiver left
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver = true;
};

}  // namespace channel_detail

inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

// Copies are further senders of the same channel.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Offers `value` without waiting; on Full or Closed the value is dropped.
  SendResult try_send(T value) const {
    if (!state_) return SendResult::Closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return SendResult::Closed;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return SendResult::Sent;
  }

  // Waits until the channel has room for `value` (Closed, dropping it, once the receiver is gone).
  SendResult send(T value) const {
    if (!state_) return SendResult::Closed;
    {
      std::unique_lock lock(state_->mutex);
      state_->room.wait(
          lock, [&] { return !state_->receiver || state_->items.size() < state_->capacity; });
      if (!state_->receiver) return SendResult::Closed;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return SendResult::Sent;
  }

  // Lets go of the channel; the receiver sees it closed once every sender has.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  enum class Status { Item, Empty, Closed };
  struct Received {
    Status status = Status::Empty;
    std::optional<T> item;
  };

  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // Takes one value without waiting. Values sent before the last sender left are still handed
  // out; Closed only once none is left.
  Received try_recv() { return recv_until_locked(std::nullopt); }

  // Waits up to `timeout` for a value (Empty when none came).
  Received recv_for(std::chrono::nanoseconds timeout) {
    return recv_until_locked(std::chrono::steady_clock::now() + timeout);
  }

  // Waits for a value as long as a sender is left; nullopt once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  Received recv_until_locked(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    if (deadline) {
      state_->ready.wait_until(lock, *deadline,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
    }
    if (!state_->items.empty()) return {Status::Item, pop_locked()};
    return {state_->senders == 0 ? Status::Closed : Status::Empty, std::nullopt};
  }

  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->room.notify_all();
    return item;
  }

  void close() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      left.swap(state_->items);  // destroyed outside the lock
    }
    state_->room.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->capacity = capacity;
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace quarn
