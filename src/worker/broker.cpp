#include "worker/broker.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include "httpc/httpc.h"
#include "storage/agent.h"
#include "version/version.h"
#include "wire/json.h"
#include "worker/media.h"

namespace vostrel::worker {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string str(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.get(k);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string statusError(const char* what, const BrokerReply& r) {
  return std::string(what) + " status " + std::to_string(r.status) + ": " + ReadErr(r.body);
}
}  // namespace

BrokerIdentity LocalIdentity(const transcode::Encoder& enc) {
  BrokerIdentity id;
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host) == 0) id.Hostname = host;
  struct utsname u {};
  id.OS = uname(&u) == 0 ? lower(u.sysname) : "linux";
  id.Version = version::Version();
  id.EncoderLabel = enc.Label;
  id.GPU = enc.Kind != "cpu";
  return id;
}

std::string ReadErr(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Result<BrokerClaim> DecodeClaim(std::string_view body) {
  auto j = wire::Parse(body);
  if (!j) return Wrap(j.error(), "decode claim");
  if (!j->is_object()) return Fail("decode claim: answer is not an object");
  BrokerClaim c;
  c.JobID = str(*j, "job_id");
  c.EntryID = str(*j, "entry_id");
  c.TenantID = str(*j, "tenant_id");
  c.AssetID = str(*j, "asset_id");
  c.SourceKey = str(*j, "source_key");
  c.OutputPrefix = str(*j, "output_prefix");
  if (const auto* d = j->get("duration_secs"); d && d->is_number()) c.DurationSecs = d->as_double();
  if (const auto* p = j->get("pertitle"); p && p->is_bool()) c.PerTitle = p->as_bool();
  c.KeyHex = str(*j, "key_hex");
  c.IVHex = str(*j, "iv_hex");
  if (const auto* l = j->get("ladder"); l && l->is_object()) {
    if (const auto* rs = l->get("renditions"); rs && rs->is_array()) {
      auto rungs = transcode::ParseRenditions(rs->Dump());
      if (!rungs) return Wrap(rungs.error(), "decode claim");
      c.Ladder.Renditions = std::move(*rungs);
    }
  }
  if (const auto* d = j->get("rendition_downloads"); d && d->is_bool()) c.RenditionDownloads = d->as_bool();
  c.StorageURL = str(*j, "storage_url");
  c.StorageToken = str(*j, "storage_token");
  return c;
}

std::string CompletionJSON(const BrokerClaim& c, const ComputeResult& res) {
  auto rs = wire::Json::Array();
  for (const auto& r : res.Renditions) {
    auto o = wire::Json::Object({{"name", r.Name}, {"height", r.Height}, {"bytes", r.Bytes}, {"codec", r.Codec}});
    if (!r.MP4File.empty()) o.add("mp4_file", r.MP4File);
    rs.push(std::move(o));
  }
  auto dim = [](int v) { return v > 0 ? wire::Json(static_cast<int32_t>(v)) : wire::Json(nullptr); };
  return wire::Json::Object({{"entry_id", c.EntryID},
                             {"renditions", std::move(rs)},
                             {"poster_key", res.PosterKey},
                             {"sprite_key", res.SpriteKey},
                             {"vtt_key", res.VTTKey},
                             {"mp4_key", res.MP4Key},
                             {"total_bytes", res.TotalBytes},
                             {"duration_secs", res.DurationSecs > 0 ? res.DurationSecs : c.DurationSecs},
                             {"width", dim(res.Width)},
                             {"height", dim(res.Height)},
                             {"video_codec", res.VideoCodec},
                             {"audio_codec", res.AudioCodec}})
      .Dump();
}

BrokerClient::BrokerClient(std::string base_url, std::string token, BrokerIdentity id)
    : base_(std::move(base_url)), token_(std::move(token)), id_(std::move(id)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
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
  req.headers.Set("X-Worker-Hostname", id_.Hostname);
  req.headers.Set("X-Worker-OS", id_.OS);
  req.headers.Set("X-Worker-Version", id_.Version);
  req.headers.Set("X-Worker-Encoder", id_.EncoderLabel);
  if (id_.GPU) req.headers.Set("X-Worker-GPU", "1");
  VOSTREL_ASSIGN(auto resp, http_->Do(ctx, req));
  return BrokerReply{resp.status, std::move(resp.body)};
}

Result<std::optional<BrokerClaim>> BrokerClient::Claim(const Context& ctx) const {
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/claim", nullptr));
  if (r.status == 204) return std::optional<BrokerClaim>{};
  if (r.status != 200) return vostrel::Fail(statusError("claim", r));
  VOSTREL_ASSIGN(auto c, DecodeClaim(r.body));
  return std::optional<BrokerClaim>{std::move(c)};
}

Status BrokerClient::Progress(const Context& ctx, const std::string& job, int percent) const {
  std::string body = wire::Json::Object({{"percent", percent}}).Dump();
  VOSTREL_TRY(Post(ctx, "/v1/broker/jobs/" + job + "/progress", &body));
  return Ok();
}

Status BrokerClient::Complete(const Context& ctx, const BrokerClaim& c, const ComputeResult& res) const {
  std::string body = CompletionJSON(c, res);
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/jobs/" + c.JobID + "/complete", &body));
  if (r.status != 200) return vostrel::Fail(statusError("complete", r));
  return Ok();
}

Status BrokerClient::Fail(const Context& ctx, const BrokerClaim& c, const std::string& message) const {
  std::string body = wire::Json::Object({{"entry_id", c.EntryID}, {"error", message}}).Dump();
  VOSTREL_ASSIGN(auto r, Post(ctx, "/v1/broker/jobs/" + c.JobID + "/fail", &body));
  if (r.status != 200) return vostrel::Fail(statusError("fail", r));
  return Ok();
}

BrokerRunner::BrokerRunner(logging::Logger log, const BrokerClient* client, BrokerRunnerOptions o)
    : log_(std::move(log)), client_(client), o_(std::move(o)) {}

void BrokerRunner::Run(const Context& ctx) const {
  log_.Info("worker ready (REMOTE broker mode)", {{"broker", client_->base_url()}, {"encoder", o_.Encoder.Label}});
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
    return ctx.Sleep(o_.ErrorWait);
  }
  if (*claim) {
    RunJob(ctx, **claim);
    return !ctx.Done();
  }
  if (o_.OtherWork) {
    auto other = o_.OtherWork(ctx);
    if (!other) {
      if (ctx.Done()) return false;
      log_.Warn("broker migrate claim failed", {{"err", other.error()}});
      return ctx.Sleep(o_.ErrorWait);
    }
    if (*other) return !ctx.Done();
  }
  return ctx.Sleep(o_.IdleWait);
}

void BrokerRunner::RunJob(const Context& ctx, const BrokerClaim& c) const {
  log_.Info("broker job claimed", {{"job", c.JobID}, {"asset", c.AssetID}});
  auto report_fail = [&](const std::string& msg) {
    if (auto st = client_->Fail(ctx, c, msg); !st)
      log_.Warn("broker fail post failed", {{"job", c.JobID}, {"err", st.error()}});
  };
  auto be = o_.OpenStorage ? o_.OpenStorage(c.StorageURL, c.StorageToken)
                           : storage::NewScopedClient(c.StorageURL, c.StorageToken);
  if (!be) {
    log_.Error("broker job: scoped storage client", {{"job", c.JobID}, {"err", be.error()}});
    return report_fail("scoped storage client: " + be.error().message());
  }

  ComputeInput in;
  in.Encoder = o_.Encoder;
  in.SourceKey = c.SourceKey;
  in.OutputKey = c.OutputPrefix;
  in.AssetPrefix = c.OutputPrefix;
  if (in.AssetPrefix.size() > 3 && in.AssetPrefix.ends_with("/hls"))
    in.AssetPrefix.resize(in.AssetPrefix.size() - 4);
  in.Ladder = c.Ladder;
  in.DurationSecs = c.DurationSecs;
  in.PerTitle = c.PerTitle;
  in.Encoders = o_.Encoders ? o_.Encoders(ctx, c.Ladder) : JobEncoders(ctx, c.Ladder, o_.EncoderWant, o_.EncoderDevice);
  in.KeyHex = c.KeyHex;
  in.RenditionDownloads = c.RenditionDownloads;
  in.PackagerBin = o_.PackagerBin;
  // Only rising percents are posted; each post also keeps the lease alive.
  std::optional<int> last;
  in.OnProgress = [&](int pct) {
    if (last && pct <= *last) return;
    last = pct;
    if (auto st = client_->Progress(ctx, c.JobID, pct); !st)
      log_.Debug("broker progress post failed", {{"job", c.JobID}, {"err", st.error()}});
  };

  auto res = o_.Compute ? o_.Compute(ctx, **be, in) : Compute(ctx, **be, in);
  if (!res) {
    log_.Error("broker job failed", {{"job", c.JobID}, {"err", res.error()}});
    return report_fail(res.error().message());
  }
  if (auto st = client_->Complete(ctx, c, *res); !st) {
    log_.Error("broker complete post failed", {{"job", c.JobID}, {"err", st.error()}});
    return;
  }
  log_.Info("broker job done", {{"job", c.JobID}});
}

}  // namespace vostrel::worker
