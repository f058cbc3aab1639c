/*
 * Talks to the edge broker over HTTP: lookups go out as POSTs and their JSON answers become
 * structs, two of the lookups keeping answers in memory for ttl_. Egress reports are summed per
 * key in two tables; a flush swaps each table out, posts it in chunks and puts back what could not
 * be delivered for now. mu_ guards the answer caches, egress_mu_ the tables and drop counts,
 * flush_mu_ the flusher thread and its stop flag, and none is held during a request. Close joins
 * the flusher, whose last act is a flush.
 */
#include "edge/broker.h"

#include <limits.h>
#include <unistd.h>

#include "edge/store.h"
#include "http/url.h"
#include "httpc/httpc.h"
#include "logging/logging.h"
#include "storage/agent.h"
#include "version/version.h"
#include "wire/json.h"

namespace vostrel::edge {

namespace {

// A missing field and one of another type both read as "", so callers cannot tell them apart from
// an empty string.
std::string Str(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.find(k);
  return v && v->is_string() ? v->as_string() : std::string();
}
// Only a JSON true counts: a missing field, the number 1 or the string "true" all read as false.
bool Bool(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.find(k);
  return v && v->is_bool() && v->as_bool();
}

// Items per egress post: well under the broker's limit on a report's body.
constexpr size_t kEgressChunk = 1000;

// Answers after which the same report may be taken later.
bool Retryable(int status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

// Only a body that is not a JSON object fails. Missing fields do not: "{}" decodes to empty
// strings, flags off and no tracks, so a caller that needs a key must check for it.
Result<Resolved> DecodeResolved(std::string_view body) {
  VOSTREL_ASSIGN(auto j, wire::Parse(body));
  if (!j.is_object()) return Fail("edge-broker: resolve answer is not an object");
  Resolved r;
  r.key_hex = Str(j, "key_hex");
  r.iv_hex = Str(j, "iv_hex");
  r.storage_url = Str(j, "storage_url");
  r.storage_token = Str(j, "storage_token");
  r.embed_enabled = Bool(j, "embed_enabled");
  r.embed_domains = Str(j, "embed_domains");
  if (const auto* d = j.find("duration_secs"); d && d->is_number()) r.duration_secs = d->as_double();
  if (const auto* s = j.find("subtitles"); s && s->is_array()) {
    for (const auto& e : s->items())
      r.subtitles.push_back({Str(e, "id"), Str(e, "lang"), Str(e, "label"), Str(e, "vtt_file")});
  }
  if (const auto* a = j.find("audio_tracks"); a && a->is_array()) {
    for (const auto& e : a->items()) r.audio_tracks.push_back({Str(e, "id"), Str(e, "lang"), Str(e, "label")});
  }
  r.ip_bound = Bool(j, "ip_bound");
  r.has_output = Bool(j, "has_output");
  r.rendition_downloads = Bool(j, "rendition_downloads");
  return r;
}

// If the host name cannot be read it stays empty, and post then leaves its header out. The buffer
// has room for the longest name and its terminating zero.
EdgeIdentity LocalEdgeIdentity(std::string public_url) {
  EdgeIdentity id;
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host) == 0) id.hostname = host;
  id.version = version::Version();
  id.public_url = std::move(public_url);
  return id;
}

// Without a clock from the caller, cache expiry runs on the steady clock, which changes to the
// system time do not move.
BrokerClient::BrokerClient(std::string base_url, std::string token, std::chrono::seconds ttl, Clock now,
                           size_t max_pending)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      ttl_(ttl),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      max_pending_(max_pending) {
  httpc::Options o;
  o.timeout = std::chrono::seconds(10);
  http_ = std::make_unique<httpc::Client>(o);
}

// The flusher thread captures this, so it must be joined before the members go.
BrokerClient::~BrokerClient() { Close(); }

// An error here means that the exchange itself failed. Any HTTP status, 500 included, comes back
// as a value, so each caller has to check it. A null body sends neither content nor a content
// type.
Result<std::pair<int, std::string>> BrokerClient::post(const Context& ctx, const std::string& route,
                                                       const std::string* body) {
  httpc::Request req;
  req.method = "POST";
  req.url = base_url_ + route;
  req.headers.Set("Authorization", "Bearer " + token_);
  if (!id_.hostname.empty()) req.headers.Set("X-Edge-Hostname", id_.hostname);
  if (!id_.version.empty()) req.headers.Set("X-Edge-Version", id_.version);
  if (!id_.public_url.empty()) req.headers.Set("X-Edge-Public-URL", id_.public_url);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  VOSTREL_ASSIGN(auto resp, http_->Do(ctx, req));
  return std::pair<int, std::string>{resp.status, std::move(resp.body)};
}

// The lock is let go during the request, so two callers that miss together both ask and the later
// answer stays. Failures are not cached. An answer stored at second 100 with a ttl_ of 30 is used
// up to, but not at, second 130.
Result<Resolved> BrokerClient::Resolve(const Context& ctx, const std::string& asset, const std::string& token) {
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(asset);
    if (it != cache_.end() && now_() < it->second.second) return it->second.first;
  }
  std::string body = "{\"playback_token\":" + wire::QuoteJson(token) + "}";
  VOSTREL_ASSIGN(auto resp, post(ctx, "/v1/edge-broker/asset/" + http::PathEscape(asset) + "/resolve", &body));
  if (resp.first != 200) {
    return Fail(Error("edge-broker: status " + std::to_string(resp.first) + ": " + resp.second, &kBrokerStatus)
                    .set_status(resp.first));
  }
  VOSTREL_ASSIGN(auto res, DecodeResolved(resp.second));
  std::lock_guard lk(mu_);
  cache_[asset] = {res, now_() + ttl_};
  return res;
}

// A 403 or 404 is the broker's decision and so a successful Result holding a refusal. Other
// statuses and failed requests are errors, which lets the caller tell "no" from "no answer".
// Nothing is cached, so each call asks.
Result<playgate::Verdict> BrokerClient::Playable(const Context& ctx, const std::string& asset) {
  VOSTREL_ASSIGN(auto resp, post(ctx, "/v1/edge-broker/asset/" + http::PathEscape(asset) + "/playable", nullptr));
  if (resp.first == 200) return playgate::Verdict{};
  if (resp.first == 403 || resp.first == 404) {
    auto j = wire::Parse(resp.second);
    // The body may not be JSON at all; the reason then falls back to a fixed word.
    std::string why = j && j->is_object() ? Str(*j, "error") : "";
    return playgate::Verdict{resp.first, why.empty() ? "forbidden" : why};
  }
  return Fail(Error("edge-broker: status " + std::to_string(resp.first) + ": " + resp.second, &kBrokerStatus)
                  .set_status(resp.first));
}

// The epoch is required, and an answer without an integer there fails as a whole. Maintenance is
// optional: without it the struct keeps its defaults.
Result<BrokerState> BrokerClient::State(const Context& ctx) {
  VOSTREL_ASSIGN(auto resp, post(ctx, "/v1/edge-broker/state", nullptr));
  if (resp.first != 200)
    return Fail(Error("edge-broker: status " + std::to_string(resp.first) + ": " + resp.second, &kBrokerStatus)
                    .set_status(resp.first));
  VOSTREL_ASSIGN(auto j, wire::Parse(resp.second));
  const wire::Json* epoch = j.is_object() ? j.find("epoch") : nullptr;
  auto n = epoch ? epoch->as_int() : std::nullopt;
  if (!n) return Fail("edge-broker: state answer without epoch");
  BrokerState st;
  st.epoch = *n;
  if (const auto* m = j.find("maintenance"); m && m->is_object()) {
    st.maintenance.enabled = Bool(*m, "enabled");
    st.maintenance.message = Str(*m, "message");
  }
  return st;
}

// Drops both kinds of cached answer, so the next lookup of an asset goes to the broker. Egress
// waiting to be reported is untouched.
void BrokerClient::Forget() {
  std::lock_guard lk(mu_);
  cache_.clear();
  pub_cache_.clear();
}

// Has no error to return: each failure gives an empty UnboundInfo, whose unbound flag the code
// below sets only after the broker confirmed it.
UnboundInfo BrokerClient::PublicResolve(const Context& ctx, const std::string& asset) {
  {
    std::lock_guard lk(mu_);
    auto it = pub_cache_.find(asset);
    if (it != pub_cache_.end() && now_() < it->second.second) return it->second.first;
  }
  auto resp = post(ctx, "/v1/edge-broker/asset/" + http::PathEscape(asset) + "/public-resolve", nullptr);
  // A failed request is not remembered, so the next call tries again.
  if (!resp) return {};
  if (resp->first != 200) {
    std::lock_guard lk(mu_);
    // A refusal is cached like an answer, so repeated requests for such an asset do not each cost
    // a round trip.
    pub_cache_[asset] = {UnboundInfo{}, now_() + ttl_};
    return {};
  }
  auto j = wire::Parse(resp->second);
  if (!j || !j->is_object() || !Bool(*j, "ip_unbound")) return {};
  UnboundInfo i;
  i.tenant_id = Str(*j, "tenant");
  i.key_hex = Str(*j, "key_hex");
  i.storage_url = Str(*j, "storage_url");
  i.storage_token = Str(*j, "storage_token");
  i.embed_enabled = Bool(*j, "embed_enabled");
  i.embed_domains = Str(*j, "embed_domains");
  i.unbound = true;
  std::lock_guard lk(mu_);
  pub_cache_[asset] = {i, now_() + ttl_};
  return i;
}

// Adds to the sum for this tenant and asset without any network work. The bound is on keys, not
// bytes: with a limit of 2 and two keys waiting, a third is counted as dropped, while more bytes
// for the first two are still added.
void BrokerClient::ReportEgress(const std::string& tenant, const std::string& asset, int64_t bytes) {
  if (bytes <= 0) return;
  std::string key = tenant + "|" + asset;
  std::lock_guard lk(egress_mu_);
  if (egress_.size() >= max_pending_ && !egress_.contains(key)) {
    ++dropped_.items;
    dropped_.bytes += bytes;
    return;
  }
  auto& e = egress_[key];
  e.tenant = tenant;
  e.asset = asset;
  e.bytes += bytes;
}

Result<storage::BackendPtr> BrokerClient::Scoped(const std::string& url, const std::string& token) {
  return storage::NewScopedClient(url, token);
}

// Not cached: each call asks the broker. The last piece of the body closes the object in both
// cases, with "owed" present only when it is set.
Result<StoreResolved> BrokerClient::StoreResolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                                 const std::string& ip) {
  std::string body = "{\"pt\":" + wire::QuoteJson(t.pt) + ",\"ct\":" + wire::QuoteJson(t.ct) +
                     ",\"dt\":" + wire::QuoteJson(t.dt) + ",\"client_ip\":" + wire::QuoteJson(ip) +
                     (t.owed ? ",\"owed\":true}" : "}");
  VOSTREL_ASSIGN(auto resp, post(ctx, "/v1/edge-broker/store/" + http::PathEscape(id) + "/resolve", &body));
  if (resp.first != 200) {
    return Fail(Error("edge-broker: status " + std::to_string(resp.first) + ": " + resp.second, &kBrokerStatus)
                    .set_status(resp.first));
  }
  return DecodeStoreResolved(resp.second);
}

// As ReportEgress, but summed per asset, country and device. Three reports of 100 bytes, one of
// them a real download, leave one item with 300 bytes and 1 download.
void BrokerClient::ReportStoreEgress(const std::string& asset, const std::string& country, const std::string& device,
                                     int64_t bytes, bool real_download) {
  if (bytes <= 0) return;
  std::string key = asset + "|" + country + "|" + device;
  std::lock_guard lk(egress_mu_);
  if (store_egress_.size() >= max_pending_ && !store_egress_.contains(key)) {
    ++dropped_.items;
    dropped_.bytes += bytes;
    return;
  }
  auto& e = store_egress_[key];
  e.asset = asset;
  e.country = country;
  e.device = device;
  e.bytes += bytes;
  if (real_download) ++e.downloads;
}

namespace {

// The item's shape is chosen at compile time: a type with a tenant member gets the tenant form,
// any other the store form. A new item type must fit one of the two.
std::string Encode(const auto& e) {
  if constexpr (requires { e.tenant; }) {
    return "{\"tenant_id\":" + wire::QuoteJson(e.tenant) + ",\"asset_id\":" + wire::QuoteJson(e.asset) +
           ",\"bytes\":" + std::to_string(e.bytes) + "}";
  } else {
    return "{\"asset_id\":" + wire::QuoteJson(e.asset) + ",\"bytes\":" + std::to_string(e.bytes) +
           ",\"real_download\":" + (e.downloads > 0 ? "true" : "false") + ",\"country\":" + wire::QuoteJson(e.country) +
           ",\"device\":" + wire::QuoteJson(e.device) + ",\"downloads\":" + std::to_string(e.downloads) + "}";
  }
}

// Both items come from the same key, so their names agree and only the counters are added.
void Merge(auto& into, const auto& from) {
  into.bytes += from.bytes;
  if constexpr (requires { into.downloads; }) into.downloads += from.downloads;
}

template <class It>
int64_t Bytes(It from, It to) {
  int64_t n = 0;
  for (; from != to; ++from) n += from->second.bytes;
  return n;
}

}  // namespace

// Puts undelivered items back into the live table, which may have filled up during the request. A
// key reported again meanwhile is summed, even at the bound; a new key needs room, or it is
// counted as dropped.
template <class Item>
void BrokerClient::GiveBack(std::map<std::string, Item>& table, std::map<std::string, Item> kept) {
  std::lock_guard lk(egress_mu_);
  for (auto& [k, e] : kept) {
    if (auto it = table.find(k); it != table.end()) {
      Merge(it->second, e);
    } else if (table.size() < max_pending_) {
      table.emplace(k, std::move(e));
    } else {
      ++dropped_.items;
      dropped_.bytes += e.bytes;
    }
  }
}

// Posts a batch that the caller has already taken out of the table, so new reports can go on
// during the requests. 2500 items make chunks of 1000, 1000 and 500; if the second gets a 503, the
// first stays delivered and the other 1500 go back.
template <class Item>
void BrokerClient::send(std::map<std::string, Item> batch, std::map<std::string, Item>& table,
                        const std::string& route) {
  auto log = logging::Default();
  for (auto it = batch.begin(); it != batch.end();) {
    auto first = it;
    std::string body = "{\"items\":[";
    for (size_t n = 0; it != batch.end() && n < kEgressChunk; ++it, ++n) {
      if (n > 0) body += ',';
      body += Encode(it->second);
    }
    body += "]}";
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    auto resp = post(ctx, route, &body);
    cancel();
    if (resp && resp->first == 200) continue;
    // A final refusal loses only this chunk; the loop goes on with the next one.
    if (resp && !Retryable(resp->first)) {
      // Sending it again would be refused again.
      int64_t items = std::distance(first, it), bytes = Bytes(first, it);
      {
        std::lock_guard lk(egress_mu_);
        dropped_.items += items;
        dropped_.bytes += bytes;
        dropped_logged_.items += items;  // logged here, not again as dropped at the bound
        dropped_logged_.bytes += bytes;
      }
      log.Error("edge egress refused", {{"route", route},
                                        {"status", std::to_string(resp->first)},
                                        {"body", resp->second.substr(0, 200)},
                                        {"items", std::to_string(items)},
                                        {"bytes", std::to_string(bytes)}});
      continue;
    }
    // The broker is away: this chunk and the rest wait for the next flush.
    std::string err = resp ? "status " + std::to_string(resp->first) : resp.error().message();
    // Starts at first, not at it, which has already moved past the chunk that failed.
    std::map<std::string, Item> kept(first, batch.end());
    log.Warn("edge egress report failed, kept for the next flush",
             {{"route", route},
              {"err", err},
              {"items", std::to_string(kept.size())},
              {"bytes", std::to_string(Bytes(kept.begin(), kept.end()))}});
    GiveBack(table, std::move(kept));
    return;
  }
}

// Logs only what was dropped since the last call: with 7 items dropped and 4 logged, it reports 3.
// The counts are taken under the lock and logged after it is released.
void BrokerClient::LogDrops() {
  EgressDrops now;
  {
    std::lock_guard lk(egress_mu_);
    if (dropped_.items == dropped_logged_.items) return;
    now = {dropped_.items - dropped_logged_.items, dropped_.bytes - dropped_logged_.bytes};
    dropped_logged_ = dropped_;
  }
  logging::Default().Error("edge egress dropped", {{"items", std::to_string(now.items)},
                                                   {"bytes", std::to_string(now.bytes)},
                                                   {"limit", std::to_string(max_pending_)}});
}

EgressDrops BrokerClient::Dropped() const {
  std::lock_guard lk(egress_mu_);
  return dropped_;
}

// The swap leaves an empty table behind and keeps the lock short; send takes the same lock itself,
// so it must be called after the release.
void BrokerClient::FlushStoreEgress() {
  std::map<std::string, StoreEgressItem> batch;
  {
    std::lock_guard lk(egress_mu_);
    batch.swap(store_egress_);
  }
  if (!batch.empty()) send(std::move(batch), store_egress_, "/v1/edge-broker/store/egress");
}

// The drops are logged last, so that items which found no room on their way back in this flush are
// included.
void BrokerClient::FlushEgress() {
  FlushStoreEgress();
  std::map<std::string, EgressItem> batch;
  {
    std::lock_guard lk(egress_mu_);
    batch.swap(egress_);
  }
  if (!batch.empty()) send(std::move(batch), egress_, "/v1/edge-broker/egress");
  LogDrops();
}

// Does nothing if a flusher is already running. The period is the wait between flushes, so a slow
// flush delays the next one instead of overlapping it.
void BrokerClient::StartEgressFlusher(std::chrono::milliseconds period) {
  std::lock_guard lk(flush_mu_);
  if (flusher_.joinable()) return;
  stop_ = false;
  flusher_ = std::thread([this, period] {
    std::unique_lock lk(flush_mu_);
    while (!stop_) {
      if (flush_cv_.wait_for(lk, period, [this] { return stop_; })) break;
      // Flushing can take many seconds of requests. Without the lock held, Close can set stop_
      // meanwhile, and the wait's predicate sees it even if the notification came during the
      // flush.
      lk.unlock();
      FlushEgress();
      lk.lock();
    }
    lk.unlock();
    // Reports that came in since the last periodic flush go out before the thread ends.
    FlushEgress();
  });
}

// May be called again, as the destructor does after an explicit Close: with no thread left to
// join, it just flushes once more.
void BrokerClient::Close() {
  std::thread t;
  {
    std::lock_guard lk(flush_mu_);
    if (flusher_.joinable()) {
      stop_ = true;
      // The thread is moved out and joined without flush_mu_, which the flusher needs to take
      // again before it can see stop_ and end.
      t = std::move(flusher_);
    }
  }
  flush_cv_.notify_all();
  if (t.joinable()) {
    t.join();
  } else {
    // With no flusher, nothing else would make the last flush.
    FlushEgress();
  }
  // What is still here was put back after a failed post or came in after the last flush. It is
  // logged with its total, but stays in the tables.
  std::lock_guard lk(egress_mu_);
  if (egress_.empty() && store_egress_.empty()) return;
  int64_t bytes = Bytes(egress_.begin(), egress_.end()) + Bytes(store_egress_.begin(), store_egress_.end());
  logging::Default().Error(
      "edge egress not reported at shutdown",
      {{"items", std::to_string(egress_.size() + store_egress_.size())}, {"bytes", std::to_string(bytes)}});
}

}  // namespace vostrel::edge
