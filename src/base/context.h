#pragma once
// Context: deadline, cancellation and request-scoped values, passed explicitly
// to every operation that may block. Copies share state; children see their
// parent's cancellation.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "base/error.h"

namespace vostrel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;
  struct ContextState;

  // A context that is never canceled and has no deadline.
  static Context Background();

  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point t) const;

  // Values keyed by type: one slot per key type, looked up through parents.
  template <class Key, class V>
  Context WithValue(V v) const {
    return with_value(std::type_index(typeid(Key)), std::any(std::move(v)));
  }
  template <class Key, class V>
  const V* Value() const {
    const std::any* a = value(std::type_index(typeid(Key)));
    return a ? std::any_cast<V>(a) : nullptr;
  }

  bool Done() const;
  // Nothing while live; kCanceled or kDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // Error for the caller: "context canceled" / "context deadline exceeded".
  Error ErrOr() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (a large value when there is none).
  Clock::duration Remaining() const;

  // Sleeps for d or until done; true when the full time passed.
  bool Sleep(Clock::duration d) const;

  // Runs f once when the context ends (at once when it already has). The
  // returned handle unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

  // Cancels this context (and its children) if it was made by WithCancel.
  void Cancel() const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  Context with_value(std::type_index k, std::any v) const;
  const std::any* value(std::type_index k) const;
  std::shared_ptr<ContextState> s_;
};

}  // namespace vostrel
