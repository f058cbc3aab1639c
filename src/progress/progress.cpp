/*
 * Carries job progress over Redis publish/subscribe, one channel per job, named by kPrefix and the
 * job id. Publishing encodes percent and status as a small JSON frame; subscribing starts a thread
 * that decodes frames and passes them into a bounded channel as Updates. The context given to a
 * subscribe call also governs that thread, so it must last as long as updates are wanted.
 */
#include "progress/progress.h"

#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "redis/redis.h"

namespace vostrel::progress {

std::string EncodeFrame(int percent, std::string_view status) {
  std::string s = "{\"p\":" + std::to_string(percent) + ",\"s\":\"";
  for (unsigned char c : status) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"}";
}

std::optional<std::pair<int, std::string>> DecodeFrame(std::string_view payload) {
  try {
    auto j = nlohmann::json::parse(payload);
    if (j.is_object()) {
      int p = 0;
      std::string s;
      // An absent or null field keeps its default, 0 or empty; a field of another type refuses the
      // whole frame.
      if (j.contains("p") && !j["p"].is_null()) {
        if (!j["p"].is_number_integer()) return std::nullopt;
        auto v = j["p"].get<int64_t>();
        if (v < INT_MIN || v > INT_MAX) return std::nullopt;
        p = static_cast<int>(v);
      }
      if (j.contains("s") && !j["s"].is_null()) {
        if (!j["s"].is_string()) return std::nullopt;
        s = j["s"].get<std::string>();
      }
      return std::make_pair(p, s);
    }
  } catch (const std::exception&) {
  }
  // Text that is not a JSON object may still be a bare percentage: "42" and "+42" give 42 with an
  // empty status, while "4.5" is refused because the number must fill the whole text.
  int v = 0;
  auto t = payload;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size()) return std::make_pair(v, std::string());
  return std::nullopt;
}

void RedisSubscriber::Publish(const Context& ctx, const std::string& job_id, int percent) {
  PublishStatus(ctx, job_id, percent, "");
}

void RedisSubscriber::PublishStatus(const Context& ctx, const std::string& job_id, int percent,
                                    const std::string& status) {
  // progress is advisory: the job row holds the outcome
  (void)rdb_->Publish(ctx, kPrefix + job_id, EncodeFrame(percent, status));
}

namespace {
// One forwarding thread per subscription: it alone writes and closes the channel.
ChanPtr<Update> Forward(const Context& ctx, std::unique_ptr<redis::Subscription> sub, size_t cap,
                        std::optional<std::string> fixed_job) {
  auto ch = std::make_shared<Chan<Update>>(cap);
  // The thread is detached and shares ownership of the channel, which therefore lasts while either
  // the thread or the reader holds it.
  std::thread([ctx, ch, fixed_job, s = std::shared_ptr<redis::Subscription>(std::move(sub))] {
    const size_t prefix = std::char_traits<char>::length(kPrefix);
    while (!ctx.Done()) {
      auto m = s->Receive(ctx);
      if (!m) break;  // context ended, or the subscription's stream closed
      auto f = DecodeFrame(m->payload);
      // A frame that does not decode is skipped and does not end the subscription.
      if (!f) continue;
      Update u;
      if (fixed_job) {
        u.job_id = *fixed_job;
      } else {
        // The pattern's "*" also matches nothing, so a channel that is only the prefix names no
        // job and is passed over.
        if (m->channel.size() <= prefix) continue;
        u.job_id = m->channel.substr(prefix);
      }
      u.percent = f->first;
      u.status = f->second;
      if (!ch->Send(ctx, std::move(u))) break;
    }
    // Reached from each way out of the loop, so the reader's channel is closed whatever ended it.
    s->Close();
    ch->Close();
  }).detach();
  return ch;
}
}  // namespace

Result<ChanPtr<Update>> RedisSubscriber::Subscribe(const Context& ctx, const std::string& job_id) {
  VOSTREL_ASSIGN(auto sub, rdb_->Subscribe(ctx, {kPrefix + job_id}));
  return Forward(ctx, std::move(sub), 8, job_id);
}

Result<ChanPtr<Update>> RedisSubscriber::SubscribeAll(const Context& ctx) {
  // The pattern covers the channels of all jobs, so no fixed id is passed and Forward takes it
  // from each message's channel name.
  VOSTREL_ASSIGN(auto sub, rdb_->PSubscribe(ctx, {std::string(kPrefix) + "*"}));
  return Forward(ctx, std::move(sub), 32, std::nullopt);
}

}  // namespace vostrel::progress
