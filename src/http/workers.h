#pragma once
// The server's worker pool: threads with small stacks, started on demand up
// to a bound, leaving after a minute without work. Submit may be called from
// any thread; the destructor waits until every worker has left.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vostrel::http {

class WorkerPool {
 public:
  WorkerPool(int max, size_t stack);
  ~WorkerPool();

  void Submit(std::function<void()> f);
  size_t Threads() const;

 private:
  bool Spawn();
  static void* Main(void* arg);
  void Loop();

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> tasks_;
  int max_;
  size_t stack_;
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // spawned, not yet waiting for work
  bool stop_ = false;
};

}  // namespace vostrel::http
