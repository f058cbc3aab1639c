#include "worker/broker.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "httpc/httpc.h"
#include "storage/agent.h"
#include "version/version.h"
#include "wire/json.h"
#include "worker/media.h"

namespace vostrel::worker {

namespace {
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string StatusError(const char* what, const BrokerReply& r) {
  return std::string(what) + " status " + std::to_string(r.status) + ": " + ReadErr(r.body);
}

// Posts a running job's progress: each rising percent as the job reports it,
// and the last one again every period from a thread of its own. Each post is
// what renews the job's lease and its stream claim at the broker, and a job
// may report no rise for minutes (the download, packaging, upload, or an
// encoder starved of CPU); without the repeats another worker would reclaim
// the entry after 5 minutes and run the job a second time, and the broker
// would fail it after 15. The answers are how the worker hears that the job
// ended at the broker (canceled, taken down): the run is then stopped.
class ProgressKeeper {
 public:
  ProgressKeeper(const Context& ctx, const BrokerClient& client, const logging::Logger& log, std::string job,
                 std::chrono::milliseconds every, Context::CancelFunc stop)
      : ctx_(ctx), client_(client), log_(log), job_(std::move(job)), stop_job_(std::move(stop)) {
    th_ = std::thread([this, every] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, every, [this] { return stop_; })) {
        lk.unlock();
        {
          std::lock_guard p(post_mu_);
          post(last_.value_or(0));
        }
        lk.lock();
      }
    });
  }
  ~ProgressKeeper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // From the job: only a rise is posted.
  void Rise(int pct) {
    std::lock_guard p(post_mu_);
    if (last_ && pct <= *last_) return;
    last_ = pct;
    post(pct);
  }
  // Why the broker stopped the job ("canceled", ...); empty while it runs.
  std::string Ended() {
    std::lock_guard p(post_mu_);
    return ended_;
  }

 private:
  // REQUIRES: post_mu_ held, so no repeat of an older percent lands after a rise.
  void post(int pct) {
    if (!ended_.empty()) return;
    auto st = client_.Progress(ctx_, job_, pct);
    if (!st) {
      log_.Debug("broker progress post failed", {{"job", job_}, {"err", st.error()}});
      return;
    }
    if (st->empty()) return;
    ended_ = *st;
    log_.Info("broker job ended at the broker; stopping it", {{"job", job_}, {"state", ended_}});
    stop_job_();
  }
  const Context& ctx_;
  const BrokerClient& client_;
  const logging::Logger& log_;
  const std::string job_;
  Context::CancelFunc stop_job_;
  std::mutex post_mu_;  // guards last_ and ended_; held across each post
  std::optional<int> last_;
  std::string ended_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};
}  // namespace

BrokerIdentity LocalIdentity(const transcode::Encoder& enc) {
  BrokerIdentity id;
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host) == 0) id.hostname = host;
  struct utsname u {};
  id.os = uname(&u) == 0 ? Lower(u.sysname) : "linux";
  id.version = version::Version();
  id.encoder_label = enc.label;
  id.gpu = enc.kind != "cpu";
  return id;
}

std::string ReadErr(std::string_view body) { return std::string(TrimSpace(body.substr(0, 512))); }

jobs::Completion CompletionOf(const jobs::Claim& c, const ComputeResult& res) {
  jobs::Completion out;
  out.entry_id = c.entry_id;
  for (const auto& r : res.renditions) out.renditions.push_back({r.name, r.height, r.bytes, r.codec, r.m_p4_file});
  out.poster_key = res.poster_key;
  out.sprite_key = res.sprite_key;
  out.vtt_key = res.vtt_key;
  out.mp4_key = res.m_p4_key;
  out.total_bytes = res.total_bytes;
  out.duration_secs = res.duration_secs > 0 ? res.duration_secs : c.duration_secs;
  if (res.width > 0) out.width = res.width;
  if (res.height > 0) out.height = res.height;
  out.video_codec = res.video_codec;
  out.audio_codec = res.audio_codec;
  return out;
}

BrokerClient::BrokerClient(std::string base_url, std::string token, BrokerIdentity id)
    : base_(std::move(base_url)), token_(std::move(token)), id_(std::move(id)) {
  base_.resize(TrimSlashes(base_).size());
  httpc::Options o;
  o.header_timeout = std::chrono::seconds(60);
  o.no_proxy = true;
  http_ = std::make_unique<httpc::Client>(o);
}

BrokerClient::~BrokerClient() = default;

Result<BrokerReply> BrokerClient::Post(const Context& ctx, std::string_view path, const std::string* body) const {
  httpc::Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.headers.Set("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.Set("X-Worker-Hostname", id_.hostname);
  req.headers.Set("X-Worker-OS", id_.os);
  req.headers.Set("X-Worker-Version", id_.version);
  req.headers.Set("X-Worker-Encoder", id_.encoder_label);
  if (id_.gpu) req.headers.Set("X-Worker-GPU", "1");
  VOSTREL_ASSIGN(auto resp, http_->Do(ctx, req));
  return BrokerReply{resp.status, std::move(resp.body)};
}

Result<std::optional<jobs::Claim>> BrokerClient::Claim(const Context& ctx) const {
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/claim", nullptr));
  if (r.status == 204) return std::optional<jobs::Claim>{};
  if (r.status != 200) return vostrel::Fail(StatusError("claim", r));
  jobs::Claim c;
  if (auto st = wire::Unmarshal(r.body, c); !st) return Wrap(st.error(), "decode claim");
  return std::optional<jobs::Claim>{std::move(c)};
}

Result<std::string> BrokerClient::Progress(const Context& ctx, const std::string& job, int percent) const {
  std::string body = wire::Marshal(jobs::Progress{percent});
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/jobs/" + job + "/progress", &body));
  return EndedState(r);
}

std::string EndedState(const BrokerReply& r) {
  if (r.status == 403) return "no lease";  // a report would be refused: the job is no longer this worker's
  if (r.status != 409) return "";
  jobs::Ended e;
  if (!wire::Unmarshal(r.body, e) || e.status.empty()) return "ended";
  return e.status;
}

Status BrokerClient::Complete(const Context& ctx, const jobs::Claim& c, const ComputeResult& res) const {
  std::string body = wire::Marshal(CompletionOf(c, res));
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/jobs/" + c.job_id + "/complete", &body));
  if (r.status != 200) return vostrel::Fail(Error(StatusError("complete", r)).set_status(r.status));
  return Ok();
}

Status BrokerClient::Fail(const Context& ctx, const jobs::Claim& c, const std::string& message) const {
  std::string body = wire::Marshal(jobs::Failure{c.entry_id, message});
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/jobs/" + c.job_id + "/fail", &body));
  if (r.status != 200) return vostrel::Fail(StatusError("fail", r));
  return Ok();
}

BrokerRunner::BrokerRunner(logging::Logger log, const BrokerClient* client, BrokerRunnerOptions o)
    : log_(std::move(log)), client_(client), o_(std::move(o)) {}

void BrokerRunner::Run(const Context& ctx) const {
  log_.Info("worker ready (REMOTE broker mode)", {{"broker", client_->base_url()}, {"encoder", o_.encoder.label}});
  while (RunOnce(ctx)) {
  }
  log_.Info("worker shutting down");
}

bool BrokerRunner::RunOnce(const Context& ctx) const {
  if (ctx.Done()) return false;
  auto claim = client_->Claim(ctx);
  if (!claim) {
    if (ctx.Done()) return false;
    log_.Warn("broker claim failed", {{"err", claim.error()}});
    return ctx.Sleep(o_.error_wait);
  }
  if (*claim) {
    RunJob(ctx, **claim);
    return !ctx.Done();
  }
  if (o_.other_work) {
    auto other = o_.other_work(ctx);
    if (!other) {
      if (ctx.Done()) return false;
      log_.Warn("broker migrate claim failed", {{"err", other.error()}});
      return ctx.Sleep(o_.error_wait);
    }
    if (*other) return !ctx.Done();
  }
  return ctx.Sleep(o_.idle_wait);
}

void BrokerRunner::RunJob(const Context& ctx, const jobs::Claim& c) const {
  log_.Info("broker job claimed", {{"job", c.job_id}, {"asset", c.asset_id}});
  auto report_fail = [&](const std::string& msg) {
    if (auto st = client_->Fail(ctx, c, msg); !st)
      log_.Warn("broker fail post failed", {{"job", c.job_id}, {"err", st.error()}});
  };
  auto be = o_.open_storage ? o_.open_storage(c.storage_url, c.storage_token)
                            : storage::NewScopedClient(c.storage_url, c.storage_token);
  if (!be) {
    log_.Error("broker job: scoped storage client", {{"job", c.job_id}, {"err", be.error()}});
    return report_fail("scoped storage client: " + be.error().message());
  }

  ComputeInput in;
  in.encoder = o_.encoder;
  in.source_key = c.source_key;
  in.output_key = c.output_prefix;
  in.asset_prefix = c.output_prefix;
  if (in.asset_prefix.size() > 3 && in.asset_prefix.ends_with("/hls"))
    in.asset_prefix.resize(in.asset_prefix.size() - 4);
  in.ladder = transcode::Ladder{c.ladder.renditions.items};
  in.duration_secs = c.duration_secs;
  in.per_title = c.pertitle;
  in.encoders =
      o_.encoders ? o_.encoders(ctx, in.ladder) : JobEncoders(ctx, in.ladder, o_.encoder_want, o_.encoder_device);
  in.key_hex = c.key_hex;
  in.rendition_downloads = c.rendition_downloads;
  in.packager_bin = o_.packager_bin;
  std::string ended;
  auto res = [&] {
    auto [jctx, stop] = ctx.WithCancel();
    ProgressKeeper keep(ctx, *client_, log_, c.job_id, o_.keep_every, stop);
    in.on_progress = [&keep](int pct) { keep.Rise(pct); };
    auto r = o_.compute ? o_.compute(jctx, **be, in) : Compute(jctx, **be, in);
    ended = keep.Ended();
    stop();
    return r;
  }();
  if (!ended.empty()) {
    // The broker has settled the job; a failed run removed its own output,
    // and a finished one's is not recorded.
    if (res) RemoveOutput(**be, res->stored);
    log_.Info("broker job stopped: job ended at the broker", {{"job", c.job_id}, {"state", ended}});
    return;
  }
  if (!res) {
    log_.Error("broker job failed", {{"job", c.job_id}, {"err", res.error()}});
    return report_fail(res.error().message());
  }
  if (auto st = client_->Complete(ctx, c, *res); !st) {
    if (st.error().status() == 409) {
      // Canceled or taken down after the work was done: the output goes.
      RemoveOutput(**be, res->stored);
      log_.Info("broker job ended before its completion; output removed", {{"job", c.job_id}, {"err", st.error()}});
      return;
    }
    log_.Error("broker complete post failed", {{"job", c.job_id}, {"err", st.error()}});
    return;
  }
  log_.Info("broker job done", {{"job", c.job_id}});
}

}  // namespace vostrel::worker
