/*
 * Decides whether an asset may be played and spreads notice of changes over Redis. Notifier raises
 * a counter and publishes its new value; Listener holds a subscription on its own thread and runs
 * a callback for each notice. Published messages are not replayed, so the callback also runs when
 * a subscription is lost and when it is regained.
 */
#include "playgate/playgate.h"

#include <charconv>

#include "redis/redis.h"

namespace vostrel::playgate {

// The order picks the answer: a missing asset gives 404 even under a suspended tenant.
Verdict Decide(const State& s) {
  if (!s.found) return {404, "not found"};
  if (s.tenant_status != "active") return {403, "tenant suspended"};
  // A takedown switches the asset off too; either refuses.
  if (s.taken_down || !s.enabled) return {403, "asset is disabled"};
  return {};
}

void Notifier::Changed(std::string_view what) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
  // Raised before publishing, so whoever reads Epoch on hearing the notice finds at least this
  // value.
  auto epoch = rdb_->Incr(ctx, kEpochKey);
  if (!epoch) {
    log_.Warn("playback notice failed", {{"change", std::string(what)}, {"err", epoch.error().message()}});
    cancel();
    return;
  }
  if (auto n = rdb_->Publish(ctx, kChannel, std::to_string(*epoch)); !n)
    log_.Warn("playback notice failed", {{"change", std::string(what)}, {"err", n.error().message()}});
  cancel();
}

Result<int64_t> Notifier::Epoch(const Context& ctx) {
  VOSTREL_ASSIGN(auto v, rdb_->Get(ctx, kEpochKey));
  if (!v) return int64_t{0};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Parsing stops at the first non-digit, so the end is compared too and "12x" is refused.
  if (ec != std::errc() || end != v->data() + v->size()) return Fail("playgate: bad epoch " + *v);
  return n;
}

Listener::Listener(std::shared_ptr<redis::Client> rdb, std::function<void()> on_notice, logging::Logger log)
    : rdb_(std::move(rdb)),
      on_notice_(std::move(on_notice)),
      log_(std::move(log)),
      life_(Context::Background().WithCancel()) {
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  // Cancel before joining: run returns only once its context is done.
  life_.second();
  if (thread_.joinable()) thread_.join();
}

void Listener::run() {
  const Context& ctx = life_.first;
  bool lost = false;
  while (!ctx.Done()) {
    auto sub = rdb_->Subscribe(ctx, {std::string(kChannel)});
    if (!sub) {
      // Warns once per outage, not on every one-second retry.
      if (!lost) log_.Warn("playback notices unavailable", {{"err", sub.error().message()}});
      lost = true;
      ctx.Sleep(std::chrono::seconds(1));
      continue;
    }
    // Subscribed again after a loss: what changed meanwhile was not heard.
    if (lost) {
      log_.Info("playback notices resumed", {});
      on_notice_();
    }
    lost = false;
    while (!ctx.Done()) {
      auto m = (*sub)->Receive(ctx);
      if (!m) {
        if (!ctx.Done()) {
          log_.Warn("playback notices unavailable", {{"err", m.error().message()}});
          lost = true;
          on_notice_();
        }
        break;
      }
      on_notice_();
    }
    (*sub)->Close();
    if (lost) ctx.Sleep(std::chrono::seconds(1));
  }
}

}  // namespace vostrel::playgate
