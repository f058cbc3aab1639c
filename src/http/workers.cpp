#include "http/workers.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace vostrel::http {

WorkerPool::WorkerPool(int max, size_t stack) : max_(std::max(1, max)), stack_(stack) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  gone_.wait(lk, [&] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> f) {
  std::unique_lock lk(mu_);
  tasks_.push_back(std::move(f));
  // Every waiting task needs a worker of its own: an idle worker that has
  // not woken yet takes only one of them, and that one may be a stream
  // holding it for minutes.
  if (tasks_.size() > size_t(idle_ + starting_) && threads_ < max_) {
    if (Spawn()) {
      ++threads_;
      ++starting_;
    }
  }
  cv_.notify_one();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(threads_);
}

bool WorkerPool::Spawn() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = std::max<size_t>(stack_, PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &WorkerPool::Main, this);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void* WorkerPool::Main(void* arg) {
  static_cast<WorkerPool*>(arg)->Loop();
  return nullptr;
}

void WorkerPool::Loop() {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!tasks_.empty()) {
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
      continue;
    }
    if (stop_ || !woke) break;
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace vostrel::http
