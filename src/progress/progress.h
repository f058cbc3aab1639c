/*
 * Splits job progress into three small interfaces, one to publish, one to follow a single job and
 * one to follow all jobs, so a caller can depend on just the part it uses. One Redis-backed class
 * implements the three over a shared client. Subscribers read updates from a channel instead of
 * through callbacks.
 */
#pragma once
// Job progress over Redis publish/subscribe: "vostrel:progress:<job id>",
// payload {"p":<percent>,"s":"<status>"}.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::progress {

inline constexpr const char* kPrefix = "vostrel:progress:";

struct Update {
  std::string job_id;
  int percent = 0;
  std::string status;
};

// Both calls return void, so a caller cannot learn from them whether an update went out.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(const Context& ctx, const std::string& job_id, int percent) = 0;
  virtual void PublishStatus(const Context& ctx, const std::string& job_id, int percent, const std::string& status) = 0;
};
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The channel closes when ctx ends or the subscription's stream ends.
  virtual Result<ChanPtr<Update>> Subscribe(const Context& ctx, const std::string& job_id) = 0;
};
class MultiSubscriber {
 public:
  virtual ~MultiSubscriber() = default;
  virtual Result<ChanPtr<Update>> SubscribeAll(const Context& ctx) = 0;
};

// Shares ownership of the client, so the client lives at least as long as this object.
class RedisSubscriber : public Publisher, public Subscriber, public MultiSubscriber {
 public:
  explicit RedisSubscriber(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}
  void Publish(const Context& ctx, const std::string& job_id, int percent) override;
  void PublishStatus(const Context& ctx, const std::string& job_id, int percent, const std::string& status) override;
  Result<ChanPtr<Update>> Subscribe(const Context& ctx, const std::string& job_id) override;
  Result<ChanPtr<Update>> SubscribeAll(const Context& ctx) override;

 private:
  std::shared_ptr<redis::Client> rdb_;
};

std::string EncodeFrame(int percent, std::string_view status);
// nullopt when the payload is unreadable.
std::optional<std::pair<int, std::string>> DecodeFrame(std::string_view payload);

}  // namespace vostrel::progress
