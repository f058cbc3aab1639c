#pragma once
// A bounded channel between threads: senders wait while it is full, receivers
// while it is empty; Close wakes everyone and receivers drain what is left.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace vostrel {

template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap ? cap : 1) {}

  // False when the channel is closed or the context ended first.
  bool Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // nullopt when closed and drained, or when the context ended.
  std::optional<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (q_.empty() || (ctx.Done() && !closed_)) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Waits at most d; nullopt on timeout as well.
  std::optional<T> RecvFor(const Context& ctx, std::chrono::steady_clock::duration d) {
    auto reg = ctx.OnDone([this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

}  // namespace vostrel
