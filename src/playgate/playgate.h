#pragma once
// Whether an asset may be played now, and the notice that tells the edges
// when the answer may have changed. The API's edge broker and a direct-mode
// edge apply the same rule to the same rows; the API raises the notice after
// every change that can end playback (a takedown or its revert, an asset's
// switch, a tenant's status, maintenance), so that links handed out before
// stop working at once rather than when their token expires.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "logging/logging.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::playgate {

// An asset's row as the rule reads it; found false when there is none.
struct State {
  bool found = false;
  bool enabled = false;
  bool taken_down = false;  // an active takedown
  std::string tenant_status;
};

// Allowed (status 0), or refused with the status and plain-text reason of
// the answer.
struct Verdict {
  int status = 0;
  std::string reason;
  bool allowed() const { return status == 0; }
  bool operator==(const Verdict&) const = default;
};

// Allowed when the asset exists, is enabled, is not taken down and its
// tenant is active.
Verdict Decide(const State& s);

// Published on this channel (with the client's channel prefix); the epoch
// key counts the notices, so that a broker-mode edge, which hears no Redis,
// sees a change as a new epoch.
inline constexpr std::string_view kChannel = "vostrel:playback";
inline constexpr std::string_view kEpochKey = "vostrel:playback:epoch";

// The API's side.
class Notifier {
 public:
  Notifier(std::shared_ptr<redis::Client> rdb, logging::Logger log) : rdb_(std::move(rdb)), log_(std::move(log)) {}
  // Raises the epoch and publishes it, within 2 s of its own (the change is
  // made: a viewer's request that ends now must not lose the notice). A
  // failure is logged and not returned; the edges keep a decision a few
  // seconds only.
  void Changed(std::string_view what);
  // The current epoch (0 before the first notice).
  Result<int64_t> Epoch(const Context& ctx);

 private:
  std::shared_ptr<redis::Client> rdb_;
  logging::Logger log_;
};

// A direct-mode edge's side: calls on_notice for every notice heard, on a
// thread of its own, from construction until destruction. A lost
// subscription is opened again after a second, and on_notice is called then
// too (a notice may have been missed meanwhile).
class Listener {
 public:
  Listener(std::shared_ptr<redis::Client> rdb, std::function<void()> on_notice, logging::Logger log);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  void run();

  std::shared_ptr<redis::Client> rdb_;
  std::function<void()> on_notice_;
  logging::Logger log_;
  std::pair<Context, Context::CancelFunc> life_;  // ends the thread's waits
  std::thread thread_;
};

}  // namespace vostrel::playgate
