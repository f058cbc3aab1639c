/*
 * Keeps deadlines, cancellation and values in a chain of shared states, where a child owns its
 * parent and the parent reaches the child only through weak pointers. An end travels down the
 * chain: finish marks a state, wakes its sleepers and runs its callbacks, some of which finish the
 * states below. Value contexts read their ancestors' state instead, until a sleep or a callback
 * makes them register. One detached thread calls finish when deadlines pass.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vostrel {

struct Context::ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  std::optional<Clock::time_point> deadline;
  std::optional<std::pair<std::type_index, std::any>> kv;
  // A value context ends with its parent, but registers with it only once
  // something waits on it (link): until then Done and Err look up the chain
  // of value contexts. Requests add values to every call; few wait on them.
  bool follows_parent = false;
  std::once_flag linked;
  // The background context cannot end: what waits on it registers nothing,
  // so the threads that share it never meet on its lock.
  bool endless = false;

  // Guards err, next_id and callbacks. done is set under it but may be read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  const ErrorKind* err = nullptr;
  // Starts at 1 because id 0 marks a Registration that holds nothing.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Goes away with this state and takes its callback out of the parent, so a long-lived parent
  // does not collect entries for dead children.
  Registration parent_reg;

  // The first caller decides the cause; later calls return without touching err. Callbacks are
  // swapped out and run after the lock is released, since one may come back to this state through
  // OnDone or Reset, which lock mu.
  void finish(const ErrorKind* why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [_, f] : cbs) f();
  }
  // The state that ended, of this one and the value contexts it follows.
  ContextState* ended() {
    for (auto* s = this; s; s = s->parent.get()) {
      if (s->done.load()) return s;
      // A state that does not follow its parent is finished by callback, so the walk can stop
      // here. For two value contexts on top of a cancelable one it looks at three states at most.
      if (!s->follows_parent) break;
    }
    return nullptr;
  }
  // Finishes this one when its parent ends (at once when it already has).
  void follow(Registration& reg);
  void link();
};

namespace {

// One thread fires every deadline; contexts without one never touch it.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives all contexts
    return *w;
  }
  void add(Context::Clock::time_point t, std::weak_ptr<Context::ContextState> s) {
    {
      std::lock_guard lk(mu_);
      // The weak pointer lets a context die before its deadline; its item stays queued until that
      // time and is then dropped.
      q_.push(Item{t, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // Wakes the thread to look at the top again: if it waits for a deadline 10 s away and one 2 s
    // away arrives, it must now wait for the nearer.
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point t;
    std::weak_ptr<Context::ContextState> s;
    // Used through std::greater, this puts the earliest deadline on top.
    bool operator>(const Item& o) const { return t > o.t; }
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A copy, because add may reorder the queue while the wait has the lock released.
      auto t = q_.top().t;
      if (Context::Clock::now() < t) {
        cv_.wait_until(lk, t);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // finish runs callbacks, and one that creates a deadline would lock mu_ again in add.
        lk.unlock();
        s->finish(&kDeadlineExceeded);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<ContextState> kBg = [] {
    auto s = std::make_shared<ContextState>();
    s->endless = true;
    return s;
  }();
  return Context(kBg);
}

static std::shared_ptr<Context::ContextState> ChildOf(const std::shared_ptr<Context::ContextState>& p) {
  auto c = std::make_shared<Context::ContextState>();
  c->parent = p;
  // Copied down, so Deadline reads one state without walking the chain.
  c->deadline = p ? p->deadline : std::nullopt;
  return c;
}

// Passes the parent's cause on, so a child of an expired context also reports the deadline. Both
// captures are weak: the callback is stored in the parent, and a strong pointer to the parent
// would be a cycle.
void Context::ContextState::follow(Registration& reg) {
  std::weak_ptr<ContextState> wc = shared_from_this();
  reg = Context(parent).OnDone([wc, p = std::weak_ptr<ContextState>(parent)] {
    auto cs = wc.lock();
    auto ps = p.lock();
    if (cs) cs->finish(ps ? ps->err : &kCanceled);
  });
}

// Call it without mu held: if the parent has already ended, follow calls finish at once, which
// locks mu. Threads that arrive together register once, and each goes on only after that is done.
void Context::ContextState::link() {
  if (!follows_parent) return;
  std::call_once(linked, [this] { follow(parent_reg); });
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto c = ChildOf(s_);
  if (s_) c->follow(c->parent_reg);
  std::weak_ptr<ContextState> w = c;
  return {Context(c), [w] {
            if (auto s = w.lock()) s->finish(&kCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point t) const {
  auto [ctx, cancel] = WithCancel();
  auto& st = ctx.s_;
  // Only an earlier deadline counts. With a parent due in 5 s, asking for 10 s keeps the 5 s and
  // queues nothing, as the parent's end finishes this context.
  if (!st->deadline || t < *st->deadline) {
    st->deadline = t;
    if (Clock::now() >= t) {
      st->finish(&kDeadlineExceeded);
    } else {
      DeadlineWatcher::get().add(t, st);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(Clock::now() + d);
}

Context Context::with_value(std::type_index k, std::any v) const {
  // A value context shares cancellation with its parent: a child whose done
  // state follows the parent's.
  auto c = ChildOf(s_);
  c->follows_parent = s_ != nullptr;
  c->kv.emplace(k, std::move(v));
  return Context(std::move(c));
}

// The nearest state wins, so a child's value hides its parent's under the same key. The pointer
// stays valid while a context on the chain below that state lives.
const std::any* Context::value(std::type_index k) const {
  for (auto* s = s_.get(); s; s = s->parent.get()) {
    if (s->kv && s->kv->first == k) return &s->kv->second;
  }
  return nullptr;
}

bool Context::Done() const { return s_ && s_->ended(); }

std::optional<Error> Context::Err() const {
  auto* e = s_ ? s_->ended() : nullptr;
  if (!e) return std::nullopt;
  std::lock_guard lk(e->mu);
  return Error(e->err ? e->err->name : kCanceled.name, e->err ? e->err : &kCanceled);
}

Error Context::ErrOr() const {
  auto e = Err();
  return e ? *e : Error(kCanceled.name, &kCanceled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_ ? s_->deadline : std::nullopt; }

Context::Clock::duration Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::chrono::hours(24 * 365);
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Sleep(Clock::duration d) const {
  if (!s_ || s_->endless) {
    std::this_thread::sleep_for(d);
    return true;
  }
  s_->link();
  std::unique_lock lk(s_->mu);
  // wait_for returns the last answer of the predicate, so a context found done when the time runs
  // out still gives false.
  return !s_->cv.wait_for(lk, d, [&] { return s_->done.load(); });
}

Context::Registration Context::OnDone(std::function<void()> f) const {
  Registration r;
  if (!s_ || s_->endless) return r;
  s_->link();
  {
    // finish takes the callbacks under this same lock, so f is either stored before that or sees
    // done and runs below, on the caller's thread.
    std::lock_guard lk(s_->mu);
    if (!s_->done.load()) {
      r.state_ = s_;
      r.id_ = s_->next_id++;
      s_->callbacks.emplace(r.id_, std::move(f));
      return r;
    }
  }
  f();
  return r;
}

void Context::Cancel() const {
  // The background state has no parent and is left alone. On a value context this ends it and its
  // children, not the parent.
  if (s_ && s_->parent) s_->finish(&kCanceled);
}

// The source gives up its id, so only one handle unregisters.
Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }
// Locks the state's mu, so the caller must not hold it. Erasing an id that finish has already
// taken does nothing.
void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

}  // namespace vostrel
