/*
 * Runs the server's life cycle, from building the I/O loops through start and waiting to shutdown.
 * Start gives each loop one thread and begins accepting; Shutdown closes the listeners, drains or
 * aborts connections, then stops and joins those threads. The flags, listeners and connection set
 * are guarded by mu, and cv wakes waiters when they change. A stopped server cannot be started
 * again.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <iostream>

#include "http/server_impl.h"

namespace vostrel::http {

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(std::move(o)), pool(opts.max_workers, opts.worker_stack_bytes) {
  if (!opts.log) opts.log = [](std::string_view s) { std::cerr << "http: " << s << std::endl; };
  if (opts.io_threads < 1) opts.io_threads = 1;
  // Each loop is run by a single thread, which the hint of 1 tells asio.
  for (int i = 0; i < opts.io_threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  loads = std::make_unique<LoopLoad[]>(iocs.size());
}

Server::Server(Handler h, ServerOptions o) : impl_(std::make_shared<Impl>(std::move(h), std::move(o))) {}

Server::~Server() {
  // The flags are read in their own scope because Shutdown takes the same lock.
  bool need;
  {
    std::lock_guard lk(impl_->mu);
    need = impl_->running && !impl_->stopped;
  }
  if (need) (void)Shutdown(std::chrono::milliseconds(0));  // a destructor has nobody to tell
}

Status Server::Start() {
  // Many open connections need many descriptors: raise the soft limit to the
  // hard one, as servers commonly do.
  rlimit rl;
  // Failure here is ignored: the server then runs with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->running) return Fail("http: server already started");
  if (impl_->stopped) return Fail("http: server closed");
  impl_->running = true;
  // Without a guard, run() would return as soon as a loop had nothing pending, ending its thread.
  for (auto& c : impl_->iocs) impl_->work.push_back(asio::make_work_guard(*c));
  for (auto& l : impl_->listeners) impl_->StartAccept(l);
  for (auto& c : impl_->iocs) {
    impl_->io_threads.emplace_back([s = impl_.get(), loop = c.get()] {
      // An exception from a callback leaves run(), so it is logged and the loop entered again; a
      // normal return ends the thread.
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          s->Log(std::string("io: ") + e.what());
        }
      }
    });
  }
  return Ok();
}

void Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->stopped || !impl_->running; });
}

Status Server::WaitFailure(const Context& ctx) {
  auto s = impl_;
  // Registered before taking the lock: it runs at once when ctx is already done.
  auto reg = ctx.OnDone([s] {
    // Taking the lock keeps the wake-up from falling between the waiter's check of ctx and its
    // sleep, where it would be lost.
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->failure.has_value() || ctx.Done(); });
  // A recorded failure wins even when ctx has ended too.
  if (s->failure) return Fail(*s->failure);
  return Ok();
}

Status Server::Err() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->failure) return Fail(*impl_->failure);
  return Ok();
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return Ok();
    s.shutting_down = true;
    // Each descriptor closes on its own loop, where its accept waits.
    for (auto& l : s.listeners) {
      for (auto& a : l->acceptors) {
        asio::post(a->get_executor(), [l, acc = a.get()] {
          error_code ig;
          acc->close(ig);
        });
      }
    }
    // The shared pointers are copied so the connections can be called without holding mu, and stay
    // alive meanwhile.
    live.assign(s.conns.begin(), s.conns.end());
  }
  for (auto& c : live) c->OnShutdown();
  live.clear();
  bool forced = false;
  size_t left = 0;
  {
    std::unique_lock lk(s.mu);
    auto deadline = Clock::now() + grace;
    // With a grace of zero this only checks once: any connection still open is aborted below.
    if (!s.cv.wait_until(lk, deadline, [&] { return s.conns.empty(); })) {
      forced = true;
      left = s.conns.size();
      live.assign(s.conns.begin(), s.conns.end());
    }
  }
  for (auto& c : live) c->Abort();
  live.clear();
  {
    // Closed transports end every wait of the handlers; give them time to return.
    std::unique_lock lk(s.mu);
    // This wait has no time limit, so a connection that stays registered holds Shutdown here.
    // Accepts in progress must end too.
    s.cv.wait(lk, [&] { return s.conns.empty() && s.accepting == 0; });
  }
  // Threads are joined before the listeners are released, so no loop can still be using one.
  s.work.clear();
  for (auto& c : s.iocs) c->stop();
  for (auto& t : s.io_threads)
    if (t.joinable()) t.join();
  s.io_threads.clear();
  {
    std::lock_guard lk(s.mu);
    s.listeners.clear();
    s.stopped = true;
    s.running = false;
    s.cv.notify_all();
  }
  // Everything is closed by now; the error only reports that some connections were cut off.
  if (forced)
    return Fail("http: shutdown: grace period expired with " + std::to_string(left) + " connections open",
                &kDeadlineExceeded);
  return Ok();
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

size_t Server::WorkerThreads() const { return impl_->pool.Threads(); }

Server::Counts Server::Served() const {
  // The two counters are loaded separately, so under traffic they may reflect slightly different
  // moments.
  return {impl_->requests.load(std::memory_order_relaxed), impl_->handoffs.load(std::memory_order_relaxed)};
}

}  // namespace vostrel::http
