#include "edge/handler.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "edge/ident.h"
#include "edge/keys.h"
#include "edge/playable.h"
#include "embedguard/embedguard.h"
#include "http/serve.h"
#include "readtoken/readtoken.h"
#include "storage/keys.h"

namespace vostrel::edge {

// Results cast to (void) below are answer writes (a failure means the viewer
// left: nobody to tell) and closes of read bodies (nothing left to report).

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoStore = "no-store";

bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// %q of a plain text: quotes, backslash escapes, \xNN for other bytes that are not printable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// A VOD playlist names its token in every URL: a CDN may keep it a few
// seconds, never past the token's expiry (Unix seconds).
constexpr int64_t kPlaylistMaxAge = 5;
std::string PlaylistCacheControl(int64_t token_exp) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t left = token_exp - std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (left <= 0) return std::string(kNoStore);
  return "public, max-age=" + std::to_string(std::min(left, kPlaylistMaxAge));
}

void CacheControlUnlessSet(http::ResponseWriter& w, bool no_store) {
  if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", no_store ? kNoStore : kImmutable);
}

// A read error keeps what was read; complete says whether there was none.
std::string ReadWhole(storage::Reader& rd, bool* complete = nullptr) {
  std::string out;
  char buf[32 * 1024];
  if (complete) *complete = true;
  while (true) {
    auto n = rd.Read(buf, sizeof buf);
    if (!n && complete) *complete = false;
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Larger playlists are rewritten per request rather than kept.
constexpr size_t kMaxKeptPlaylist = 1 << 20;

// A ClearKey licence request is a few key ids.
constexpr int64_t kMaxLicenceRequest = 16 << 10;

}  // namespace

// ---- IP-unbound cache ----

UnboundCache::UnboundCache(size_t max, std::chrono::nanoseconds ttl, Clock now)
    : max_(max), ttl_(ttl), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<unboundInfo> UnboundCache::get(const std::string& asset) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(asset);
  if (it == idx_.end()) return std::nullopt;
  if (now_() > it->second->expires) {
    ll_.erase(it->second);
    idx_.erase(it);
    return std::nullopt;
  }
  ll_.splice(ll_.begin(), ll_, it->second);
  return it->second->info;
}

void UnboundCache::put(const std::string& asset, unboundInfo info) {
  std::lock_guard lk(mu_);
  auto exp = now_() + ttl_;
  auto it = idx_.find(asset);
  if (it != idx_.end()) {
    it->second->info = std::move(info);
    it->second->expires = exp;
    ll_.splice(ll_.begin(), ll_, it->second);
    return;
  }
  ll_.push_front(Entry{asset, std::move(info), exp});
  idx_[asset] = ll_.begin();
  while (ll_.size() > max_) {
    idx_.erase(ll_.back().asset);
    ll_.pop_back();
  }
}

size_t UnboundCache::size() {
  std::lock_guard lk(mu_);
  return ll_.size();
}

// ---- playlist cache ----

PlaylistCache::PlaylistCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_entries)
    : ttl_(ttl), max_bytes_(max_bytes), max_entries_(max_entries) {}

std::shared_ptr<const PlaylistCache::Entry> PlaylistCache::get(const std::string& key,
                                                               std::chrono::steady_clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || now >= it->second.expires) return nullptr;
  return it->second.entry;
}

void PlaylistCache::put(const std::string& key, std::shared_ptr<const Entry> e,
                        std::chrono::steady_clock::time_point now) {
  if (!enabled() || !e) return;
  size_t n = key.size() + e->stamped.Bytes() + e->plain.Bytes();
  if (n > max_bytes_) return;
  std::lock_guard lk(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  if (m_.size() >= max_entries_ || bytes_ + n > max_bytes_) {
    std::erase_if(m_, [&](auto& kv) {
      if (now < kv.second.expires) return false;
      bytes_ -= kv.second.bytes;
      return true;
    });
    if (m_.size() >= max_entries_ || bytes_ + n > max_bytes_) {
      m_.clear();
      bytes_ = 0;
    }
  }
  m_.emplace(key, Slot{std::move(e), n, now + ttl_});
  bytes_ += n;
}

size_t PlaylistCache::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// ---- helpers ----

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

bool SafeSegment(std::string_view f) {
  return !f.empty() && f.find('/') == std::string_view::npos && f.find('\\') == std::string_view::npos &&
         f.find("..") == std::string_view::npos;
}

std::optional<std::string> resolveDelivery(const NodeDelivery& n, const std::string& key,
                                           const std::function<Result<std::string>()>& presign, Time now) {
  if (n.ServeMode == "cdn") {
    if (n.CdnUrl.empty()) return std::nullopt;
    return TrimSlashes(n.CdnUrl) + "/" + key;
  }
  if (n.ServeMode == "token") {
    if (n.PublicUrl.empty() || n.ReadTokenKey.empty()) return std::nullopt;
    auto tok = readtoken::Mint(n.ReadTokenKey, key, now + std::chrono::seconds(180));
    if (!tok) return std::nullopt;
    return TrimSlashes(n.PublicUrl) + "/pub/" + key + "?t=" + *tok;
  }
  if (n.ServeMode == "presigned") {
    if (!presign) return std::nullopt;
    auto u = presign();
    if (!u || u->empty()) return std::nullopt;
    return *u;
  }
  return std::nullopt;
}

std::string SubtitlePlaylist(double duration, std::string_view vtt_ref, std::string_view token) {
  if (!(duration > 0)) duration = 3600;
  char dur[64];
  std::snprintf(dur, sizeof dur, "%.3f", duration);
  // The nearest whole number to the written value, a half rounding up.
  double written = std::strtod(dur, nullptr);
  long long target = static_cast<long long>(std::floor(written + 0.5));
  if (target < 1) target = 1;
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += "#EXTINF:";
  out += dur;
  out += ",\n";
  out += vtt_ref;
  if (!token.empty()) {
    out += "?token=";
    out += token;
  }
  out += "\n#EXT-X-ENDLIST\n";
  return out;
}

// ---- Handler ----

Handler::Handler(Options o)
    : o_(std::move(o)),
      verifier_(o_.public_key),
      unbound_(4096, std::chrono::seconds(30), o_.cache_clock),
      nodes_(o_.decision_ttl, 16384),
      keys_(o_.decision_ttl, 16384),
      playlists_(o_.playlist_ttl, o_.playlist_cache_bytes, o_.playlist_cache_entries) {
  o_.base_url = TrimSlashes(o_.base_url);
}

Status Handler::Register(http::Mux& mux) {
  using M = void (Handler::*)(http::ResponseWriter&, http::Request&);
  // checked: in direct mode the route asks nothing that may wait before it
  // knows the answer is kept (see nodeFor), so it starts on the I/O thread.
  struct Route {
    const char* path;
    M fn;
    bool checked;
  };
  const Route routes[] = {
      {"/hls/{asset}/{file...}", &Handler::serveHLS, true},
      {"/key/{asset}", &Handler::serveKey, true},
      {"/live/{stream}/{file}", &Handler::serveLive, true},
      {"/livekey/{stream}", &Handler::serveLiveKey, false},
      {"/dash/{asset}/{file}", &Handler::serveDASH, true},
      {"/clearkey/{asset}", &Handler::serveClearKey, false},
      {"/thumbs/{asset}/{file}", &Handler::serveThumb, false},
      {"/mp4/{asset}/{file}", &Handler::serveMP4, false},
      {"/source/{asset}/{file}", &Handler::serveSource, false},
      {"/subs/{asset}/{file}", &Handler::serveSubtitle, false},
      {"/audio/{asset}/{id}/{file}", &Handler::serveAudioRendition, false},
  };
  for (const auto& [path, fn, checked] : routes) {
    M f = fn;
    bool starts_inline = checked && !o_.broker;
    VOSTREL_TRY(mux.Handle(
        std::string("GET ") + path,
        [this, f, starts_inline](http::ResponseWriter& w, http::Request& r) {
          // Lookups that may wait (database, broker, remote storage) run on a worker.
          if (!starts_inline && http::HandOff(w)) return;
          (this->*f)(w, r);
        },
        http::Runs::kInline));
    VOSTREL_TRY(mux.Handle(
        std::string("OPTIONS ") + path, [this](http::ResponseWriter& w, http::Request& r) { preflight(w, r); },
        http::Runs::kInline));
  }
  // EME players post their licence request (W3C ClearKey) to the licence URL.
  VOSTREL_TRY(mux.Handle(
      "POST /clearkey/{asset}",
      [this](http::ResponseWriter& w, http::Request& r) {
        if (http::HandOff(w)) return;
        serveClearKey(w, r);
      },
      http::Runs::kInline));
  return mux.Handle(
      "GET /healthz",
      [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write("{\"status\":\"ok\"}");
      },
      http::Runs::kInline);
}

void Handler::preflight(http::ResponseWriter& w, http::Request& r) {
  setCORS(w);
  if (!o_.cors_origin.empty() && r.Path().starts_with("/clearkey/")) {
    // The licence request: a POST, its JSON body typed by some players.
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Range, Content-Type");
  }
  setSecurityHeaders(w, r);
  w.WriteHeader(204);
}

void Handler::setCORS(http::ResponseWriter& w) const {
  if (o_.cors_origin.empty()) return;
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", o_.cors_origin);
  h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Range");
  h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range");
  h.Set("Vary", "Origin");
}

void Handler::setSecurityHeaders(http::ResponseWriter& w, const http::Request& r) const {
  auto& h = w.Header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  std::string proto = r.Header().Get("X-Forwarded-Proto");
  for (auto& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r.Tls() || proto == "https") h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload");
}

bool Handler::inMaintenance(http::ResponseWriter& w, const http::Request& r) const {
  if (!o_.maint) return false;
  return writeMaintenance(w, o_.maint(r.Context()));
}

bool Handler::writeMaintenance(http::ResponseWriter& w, const maintenance::State& st) {
  if (!st.enabled) return false;
  std::string msg = st.message.empty() ? "the platform is undergoing maintenance" : st.message;
  std::string body = "{\"error\":\"maintenance\",\"message\":";
  // JSON string escaping of the operator's message.
  body += '"';
  for (unsigned char c : msg) {
    switch (c) {
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\r':
        body += "\\r";
        break;
      case '\t':
        body += "\\t";
        break;
      case '<':
        body += "\\u003c";
        break;
      case '>':
        body += "\\u003e";
        break;
      case '&':
        body += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          body += buf;
        } else {
          body += static_cast<char>(c);
        }
    }
  }
  body += "\"}";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(body);
  return true;
}

bool Handler::localEdgeDisabled(http::ResponseWriter& w, const http::Request& r) const {
  if (!o_.local_edge) return false;
  return writeLocalEdgeDisabled(w, o_.local_edge(r.Context()));
}

bool Handler::writeLocalEdgeDisabled(http::ResponseWriter& w, bool allowed) {
  if (allowed) return false;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(
      "{\"error\":\"local_edge_disabled\",\"message\":\"this edge is not serving playback; use a dedicated edge "
      "node\"}");
  return true;
}

bool Handler::gates(http::ResponseWriter& w, http::Request& r) {
  setCORS(w);
  setSecurityHeaders(w, r);
  // The switches as last read; asking for them again moves the request to a worker.
  std::optional<maintenance::State> maint;
  if (o_.maint) {
    if (o_.maint_known) maint = o_.maint_known();
    if (!maint) {
      if (http::HandOff(w)) return true;
      maint = o_.maint(r.Context());
    }
  }
  std::optional<bool> local;
  if (o_.local_edge) {
    if (o_.local_edge_known) local = o_.local_edge_known();
    if (!local) {
      if (http::HandOff(w)) return true;
      local = o_.local_edge(r.Context());
    }
  }
  return (maint && writeMaintenance(w, *maint)) || (local && writeLocalEdgeDisabled(w, *local));
}

std::chrono::steady_clock::time_point Handler::now() const {
  return o_.cache_clock ? o_.cache_clock() : std::chrono::steady_clock::now();
}

std::optional<Handler::Node> Handler::nodeFor(http::ResponseWriter& w, const Context& ctx, const std::string& key) {
  auto seg = storage::SplitKey(key);
  std::string ck;
  if (seg.size() >= 4) ck = seg[0] + "/" + seg[1] + "/" + seg[2] + "/" + seg[3];
  bool keep = o_.decision_ttl.count() > 0 && !ck.empty();
  if (keep) {
    if (auto hit = nodes_.get(ck, now())) return Node{std::move(*hit)};
  }
  if (http::HandOff(w)) return std::nullopt;
  auto node = o_.resolver->NodeFor(ctx, key);
  if (keep && !ctx.Done()) nodes_.put(ck, node, now());  // an answer cut short is not kept
  return Node{std::move(node)};
}

std::optional<Result<std::string>> Handler::assetKeyHex(http::ResponseWriter& w, const Context& ctx, const Uuid& asset,
                                                        const Uuid& tenant) {
  const TenantAsset ck{tenant, asset};
  bool keep = o_.decision_ttl.count() > 0;
  if (keep) {
    if (auto hit = keys_.get(ck, now())) return Result<std::string>(std::move(*hit));
  }
  if (http::HandOff(w)) return std::nullopt;
  auto hex = o_.resolver->AssetKeyHex(ctx, asset, tenant);
  if (keep && hex) keys_.put(ck, *hex, now());
  return hex;
}

bool Handler::playable(http::ResponseWriter& w, const Context& ctx, const std::string& tenant,
                       const std::string& asset) {
  if (!o_.playback) return true;
  auto tid = Uuid::Parse(tenant), aid = Uuid::Parse(asset);
  if (!tid || !aid) {
    http::Error(w, "not found", 404);
    return false;
  }
  const TenantAsset k{*tid, *aid};
  auto v = o_.playback->Known(k);
  if (!v) {
    if (http::HandOff(w)) return false;
    v = o_.playback->Decide(ctx, k);
  }
  if (v->allowed()) return true;
  http::Error(w, v->reason, v->status);
  return false;
}

std::optional<std::pair<unboundInfo, bool>> Handler::unboundFor(http::ResponseWriter& w, const Context& ctx,
                                                                const std::string& asset) {
  if (auto hit = unbound_.get(asset)) return std::pair{*hit, hit->Unbound};
  if (http::HandOff(w)) return std::nullopt;
  return resolveUnbound(ctx, asset);
}

bool Handler::readsLocally(http::ResponseWriter& w, const storage::BackendPtr& be, std::string_view key) {
  if (be && be->AnswersLocally(key)) return true;
  return !http::HandOff(w);
}

std::string Handler::realClientIP(const http::Request& r) const {
  bool cdn = !o_.cdn_secret.empty() && SecretEqual(r.Header().Get("X-Edge-Auth"), o_.cdn_secret);
  // With a CDN secret set only the CDN's word counts.
  bool trust = o_.cdn_secret.empty() && o_.trust_proxy;
  return ClientAddress(r.RemoteAddr(), r.Header().Get("X-Forwarded-For"), trust, cdn);
}

Result<playtoken::Grant> Handler::verifyToken(const std::string& token, const std::string& ip) const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<playtoken::Grant> g;
  {
    std::lock_guard lk(tok_mu_);
    if (auto it = tok_cache_.find(token); it != tok_cache_.end()) g = it->second;
  }
  if (!g) {
    // Signature and fields, without the address; the address is compared below.
    VOSTREL_ASSIGN(auto fresh, verifier_.VerifyAt(token, "", now));
    std::lock_guard lk(tok_mu_);
    if (tok_cache_.size() >= 16384) tok_cache_.clear();
    tok_cache_.emplace(token, fresh);
    g = std::move(fresh);
  }
  if (g->exp < now)
    return Fail(Error(std::string(playtoken::kInvalidToken.name) + ": expired", &playtoken::kInvalidToken));
  if (!g->ip.empty() && !ip.empty() && g->ip != ip)
    return Fail(Error(std::string(playtoken::kInvalidToken.name) + ": ip mismatch", &playtoken::kInvalidToken));
  return *g;
}

Result<playtoken::Grant> Handler::verify(const http::Request& r, std::string_view asset) const {
  VOSTREL_ASSIGN(auto g, verifyToken(r.Query("token"), realClientIP(r)));
  if (g.asset != asset) return Fail(kTokenAssetMismatch.name, &kTokenAssetMismatch);
  return g;
}

std::string Handler::hotlinkBlocked(const http::Request& r, const Resolved& res) const {
  if (!o_.broker) return "";
  return embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(), res.EmbedEnabled,
                           res.EmbedDomains);
}

bool Handler::egressBlocked(const Context& ctx, std::string_view tenant) const {
  if (!o_.resolver || o_.broker) return false;
  auto id = Uuid::Parse(tenant);
  if (!id) return false;
  auto spent = o_.resolver->EgressSpent(ctx, *id);
  return spent && *spent;
}

void Handler::meterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const {
  if (o_.broker) {
    o_.broker->ReportEgress(tenant, asset, bytes);
    return;
  }
  if (!o_.record_egress || bytes <= 0) return;
  auto id = Uuid::Parse(tenant);
  if (!id) return;
  o_.record_egress(*id, asset, bytes);
}

std::pair<unboundInfo, bool> Handler::resolveUnbound(const Context& ctx, const std::string& asset) {
  if (auto hit = unbound_.get(asset)) return {*hit, hit->Unbound};
  unboundInfo info;
  if (o_.broker) {
    info = o_.broker->PublicResolve(ctx, asset);
  } else if (o_.resolver) {
    if (auto id = Uuid::Parse(asset)) info = o_.resolver->Unbound(ctx, *id);
  }
  if (!info.Unbound) info = unboundInfo{};
  unbound_.put(asset, info);
  return {info, info.Unbound};
}

std::optional<Handler::Backing> Handler::brokerResolve(const Context& ctx, const std::string& asset,
                                                       const std::string& token) {
  if (!o_.broker) return std::nullopt;
  auto res = o_.broker->Resolve(ctx, asset, token);
  if (!res) return std::nullopt;
  auto be = o_.broker->Scoped(res->StorageURL, res->StorageToken);
  if (!be) return std::nullopt;
  return Backing{std::move(*res), std::move(*be)};
}

std::optional<Handler::Backing> Handler::effectiveBackend(const Context& ctx, const std::string& asset,
                                                          const std::string& token) {
  if (o_.broker) return brokerResolve(ctx, asset, token);
  return Backing{Resolved{}, o_.backend};
}

int64_t Handler::copyObject(http::ResponseWriter& w, storage::Reader& rd) {
  int64_t before = w.BytesWritten();
  int fd = rd.Fd();
  int64_t size = rd.Size();
  if (fd >= 0 && size >= 0) {
    // A whole local file: its length is known, and the socket can take it without a copy.
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    (void)w.SendFile(fd, 0, size);
    return w.BytesWritten() - before;
  }
  if (size >= 0) w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = rd.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), n.value()))) break;
  }
  return w.BytesWritten() - before;
}

int64_t Handler::sendObject(http::ResponseWriter& w, http::Request& r, storage::Backend& be, const std::string& key,
                            storage::Reader& rd) {
  int64_t before = w.BytesWritten();
  auto& h = w.Header();
  h.Set("Accept-Ranges", "bytes");
  int fd = rd.Fd();
  int64_t size = rd.Size();
  if (fd >= 0 && size >= 0) {
    // A local file: ranges, If-Range and conditional requests on its
    // modification time, sent without a copy.
    std::optional<http::SysTime> mod;
    struct stat sb;
    if (::fstat(fd, &sb) == 0) mod = http::SysTime(std::chrono::seconds(sb.st_mtim.tv_sec));
    http::ServeContent(w, r, key, mod, http::FileContent(fd, size));
    return w.BytesWritten() - before;
  }
  // A remote object is looked up only for a range: its validator (for
  // If-Range) comes with ranged answers.
  if (r.Header().Get("Range").empty()) return copyObject(w, rd);
  auto info = be.Stat(r.Context(), key);
  if (!info) return copyObject(w, rd);
  std::optional<http::SysTime> mod;
  if (info->LastModified.time_since_epoch().count() > 0) {
    mod = std::chrono::time_point_cast<std::chrono::system_clock::duration>(info->LastModified);
    h.Set("Last-Modified", http::FormatHTTPDate(*mod));
  }
  auto pre = http::CheckPreconditions(w, r, mod);
  if (pre.done) return 0;
  auto ranges = http::ParseRange(pre.range, info->Size);
  if (!ranges) {
    if (ranges.error().is(http::kRangeNoOverlap)) h.Set("Content-Range", "bytes */" + std::to_string(info->Size));
    h.Del("Content-Type");
    http::Error(w, ranges.error().message(), 416);
    return 0;
  }
  // Several ranges from a remote node would cost a read each: the whole
  // object is sent instead, as HTTP allows.
  if (ranges->size() != 1) return copyObject(w, rd);
  const auto& one = ranges->front();
  auto part = be.GetRange(r.Context(), key, one.start, one.length);
  if (!part) return copyObject(w, rd);
  h.Set("Content-Range", one.ContentRange(info->Size));
  h.Set("Content-Length", std::to_string(one.length));
  w.WriteHeader(206);
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = (*part)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), n.value()))) break;
  }
  (void)(*part)->Close();
  return w.BytesWritten() - before;
}

void Handler::deliver(http::ResponseWriter& w, http::Request& r, const std::string& tenant, const std::string& asset,
                      bool no_store, const std::string& key, std::string_view content_type) {
  storage::BackendPtr be = o_.backend;
  if (o_.broker) {
    auto b = effectiveBackend(r.Context(), asset, r.Query("token"));
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    be = b->backend;
  }
  if (!o_.broker && o_.resolver) {
    auto found = nodeFor(w, r.Context(), key);
    if (!found) return;
    const auto& node = found->node;
    if (node && !node->ServeMode.empty() && node->ServeMode != "proxy") {
      // A redirect asks the node for the object's size and the database for the quota.
      if (http::HandOff(w)) return;
      auto presign = [&]() -> Result<std::string> {
        if (!be) return Fail("edge: no backend");
        return be->PresignGet(r.Context(), key, std::chrono::seconds(180));
      };
      auto url = resolveDelivery(*node, key, presign, Now());
      if (url && be) {
        if (auto info = be->Stat(r.Context(), key)) {
          if (egressBlocked(r.Context(), tenant)) return http::Error(w, "egress quota exceeded", 402);
          CacheControlUnlessSet(w, no_store);
          meterEgress(tenant, asset, info->Size);
          w.Header().Set("Location", *url);
          w.WriteHeader(302);
          return;
        }
      }
    }
  }
  if (!be) return http::Error(w, "not found", 404);
  if (!readsLocally(w, be, key)) return;
  auto rd = be->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  if (!content_type.empty() && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", content_type);
  CacheControlUnlessSet(w, no_store);
  int64_t n = sendObject(w, r, *be, key, **rd);
  meterEgress(tenant, asset, n);
  (void)(*rd)->Close();
}

void Handler::serveHLS(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  if (file.find("..") != std::string::npos || (!file.empty() && file[0] == '/'))
    return http::Error(w, "not found", 404);
  std::string_view ctype;
  if (HasSuffix(file, ".m3u8")) ctype = "application/vnd.apple.mpegurl";
  else if (HasSuffix(file, ".m4s")) ctype = "video/iso.segment";
  else if (HasSuffix(file, ".mp4")) ctype = "video/mp4";
  else if (HasSuffix(file, ".ts")) ctype = "video/mp2t";
  else return http::Error(w, "not found", 404);
  std::string token = r.Query("token");
  auto g = verify(r, asset);
  if (g && !playable(w, r.Context(), g->tenant, asset)) return;

  if (HasSuffix(file, ".m3u8")) {
    if (!g) return http::Error(w, "forbidden", 403);
    auto format = ParseKeyFormat(r.Query("keyformat"));
    if (!format) return http::Error(w, "unknown keyformat", 400);
    bool clearkey = *format == KeyFormat::kClearKey;
    bool master = file == "master.m3u8";
    // The master's quota check and groups ask the database.
    if (master && http::HandOff(w)) return;
    if (master && egressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
    auto b = effectiveBackend(r.Context(), asset, token);
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    if (auto why = hotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
    bool ip_bound = b->res.IPBound;
    if (!master && !o_.broker) {
      auto u = unboundFor(w, r.Context(), asset);
      if (!u) return;
      ip_bound = !u->second;
    }
    std::string key = storage::AssetKey(g->tenant, asset, "hls/" + file);
    if (!b->backend) return http::Error(w, "not found", 404);
    std::string out;
    // A media playlist kept from an earlier request needs only this token.
    bool splice = !master && playlists_.enabled() && SpliceableToken(token);
    // Each key format's rewrite is kept apart; a line break is in no storage key.
    std::string clearkey_key;
    if (clearkey) clearkey_key = key + "\n" + std::string(kClearKeyFormat);
    const std::string& kept_as = clearkey ? clearkey_key : key;
    std::shared_ptr<const PlaylistCache::Entry> kept;
    if (splice) kept = playlists_.get(kept_as, now());
    if (kept) {
      out = (ip_bound ? kept->stamped : kept->plain).With(token);
      return writePlaylist(w, g->tenant, asset, out, g->exp);
    }
    if (!readsLocally(w, b->backend, key)) return;
    auto rd = b->backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    bool complete = true;
    std::string body = ReadWhole(**rd, &complete);
    (void)(*rd)->Close();
    if (master) {
      // The key format asked for is handed on to the media playlists the master names.
      out = RewriteMasterPlaylist(body, clearkey ? token + "&keyformat=" + std::string(kClearKeyFormat) : token);
      std::vector<SubtitleRef> subs;
      std::vector<AudioGroupRef> audio;
      if (o_.broker) {
        for (const auto& s : b->res.Subtitles) subs.push_back({s.ID, s.Lang, s.Label});
        for (const auto& a : b->res.AudioTracks) audio.push_back({a.ID, a.Lang, a.Label});
      } else if (o_.resolver) {
        auto tid = Uuid::Parse(g->tenant), aid = Uuid::Parse(asset);
        if (tid && aid) o_.resolver->MasterGroups(r.Context(), *tid, *aid, subs, audio);
      }
      if (!subs.empty()) out = injectSubtitleGroups(out, subs, o_.base_url + "/subs/" + asset, token);
      if (!audio.empty()) out = injectAudioGroups(out, audio, o_.base_url + "/audio/" + asset, token);
    } else {
      std::string key_url = o_.base_url + (clearkey ? "/clearkey/" : "/key/") + asset + "?token=";
      if (splice && complete && body.size() <= kMaxKeptPlaylist) {
        auto stamped = CMAFMediaSplice(body, key_url, true, *format);
        auto plain = CMAFMediaSplice(body, key_url, false, *format);
        if (stamped && plain) {
          auto e = std::make_shared<PlaylistCache::Entry>(PlaylistCache::Entry{std::move(*stamped), std::move(*plain)});
          out = (ip_bound ? e->stamped : e->plain).With(token);
          playlists_.put(kept_as, std::move(e), now());
          return writePlaylist(w, g->tenant, asset, out, g->exp);
        }
      }
      key_url += token;
      out = RewriteCMAFMediaPlaylist(body, key_url, ip_bound ? token : std::string(), *format);
    }
    return writePlaylist(w, g->tenant, asset, out, g->exp);
  }

  if (g) {
    auto b = effectiveBackend(r.Context(), asset, token);
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    std::string key = storage::AssetKey(g->tenant, asset, "hls/" + file);
    return deliver(w, r, g->tenant, asset, b->res.IPBound, key, ctype);
  }
  auto u = unboundFor(w, r.Context(), asset);
  if (!u) return;
  const auto& [info, unbound] = *u;
  if (!unbound) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), info.TenantID, asset)) return;
  storage::BackendPtr be = o_.backend;
  if (o_.broker) {
    auto sc = o_.broker->Scoped(info.StorageURL, info.StorageToken);
    if (!sc) return http::Error(w, "edge broker unavailable", 502);
    be = *sc;
  }
  std::string key = storage::AssetKey(info.TenantID, asset, "hls/" + file);
  w.Header().Set("Cache-Control", kImmutable);
  if (!be) return http::Error(w, "not found", 404);
  if (!readsLocally(w, be, key)) return;
  auto rd = be->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", ctype);
  int64_t n = sendObject(w, r, *be, key, **rd);
  meterEgress(info.TenantID, asset, n);
  (void)(*rd)->Close();
}

void Handler::writePlaylist(http::ResponseWriter& w, const std::string& tenant, const std::string& asset,
                            std::string_view body, int64_t token_exp) {
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Header().Set("Cache-Control", PlaylistCacheControl(token_exp));
  w.WriteHeader(200);
  int64_t before = w.BytesWritten();
  (void)w.Write(body);
  // Egress is what was sent; segments are metered when they are fetched.
  meterEgress(tenant, asset, w.BytesWritten() - before);
}

void Handler::serveKey(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset");
  auto g = verify(r, asset);
  if (g && !playable(w, r.Context(), g->tenant, asset)) return;
  auto write_key = [&](const std::string& hex, bool no_store) {
    auto key = DecodeKeyHex(hex);
    if (!key) return http::Error(w, "bad key", 500);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Cache-Control", no_store ? kNoStore : kImmutable);
    w.WriteHeader(200);
    (void)w.Write(*key);
  };
  if (!g) {
    auto u = unboundFor(w, r.Context(), asset);
    if (!u) return;
    if (!u->second) return http::Error(w, "forbidden", 403);
    if (!playable(w, r.Context(), u->first.TenantID, asset)) return;
    return write_key(u->first.KeyHex, false);
  }
  auto aid = Uuid::Parse(asset);
  if (!aid) return http::Error(w, "bad asset", 400);
  auto tid = Uuid::Parse(g->tenant);
  if (!tid) return http::Error(w, "bad tenant", 400);
  if (o_.broker) {
    auto b = brokerResolve(r.Context(), asset, r.Query("token"));
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    if (auto why = hotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
    return write_key(b->res.KeyHex, b->res.IPBound);
  }
  if (!o_.resolver) return http::Error(w, "no key", 404);
  auto hex = assetKeyHex(w, r.Context(), *aid, *tid);
  if (!hex) return;
  if (!*hex) return http::Error(w, "no key", 404);
  // The token may be bound to one address: no shared cache may keep the key.
  write_key(**hex, true);
}

void Handler::serveLiveKey(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  if (o_.broker) return http::Error(w, "not found", 404);
  std::string stream = r.PathValue("stream");
  auto g = verify(r, stream);
  if (!g) return http::Error(w, "forbidden", 403);
  auto sid = Uuid::Parse(stream);
  if (!sid) return http::Error(w, "bad stream", 400);
  auto tid = Uuid::Parse(g->tenant);
  if (!tid) return http::Error(w, "bad tenant", 400);
  if (!o_.resolver) return http::Error(w, "no key", 404);
  auto hex = o_.resolver->LiveKeyHex(r.Context(), *sid, *tid);
  if (!hex) return http::Error(w, "no key", 404);
  auto key = DecodeKeyHex(*hex);
  if (!key) return http::Error(w, "bad key", 500);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  (void)w.Write(*key);
}

void Handler::serveClearKey(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  auto aid = Uuid::Parse(asset);
  if (!aid) return http::Error(w, "bad asset", 400);
  auto tid = Uuid::Parse(g->tenant);
  if (!tid) return http::Error(w, "bad tenant", 400);
  // An EME player posts a licence request naming the key ids its media needs.
  std::optional<std::vector<std::string>> wanted;
  if (r.Method() == "POST") {
    r.SetBodyLimit(kMaxLicenceRequest);
    auto text = r.ReadAll();
    if (!text && r.BodyTooLarge()) return http::Error(w, "request body too large", 413);
    if (text) wanted = ParseClearKeyRequest(*text);
    if (!wanted) return http::Error(w, "bad licence request", 400);
  }
  std::string hex;
  if (o_.broker) {
    auto b = brokerResolve(r.Context(), asset, r.Query("token"));
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    if (auto why = hotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
    hex = b->res.KeyHex;
  } else {
    if (!o_.resolver) return http::Error(w, "no key", 404);
    auto k = o_.resolver->AssetKeyHex(r.Context(), *aid, *tid);
    if (!k) return http::Error(w, "no key", 404);
    hex = *k;
  }
  auto key = DecodeKeyHex(hex);
  if (!key) return http::Error(w, "bad key", 500);
  // The key id the packager wrote into the media, so that players can match it.
  std::string kid = DeriveKeyID(hex);
  if (wanted && std::find(wanted->begin(), wanted->end(), kid) == wanted->end()) return http::Error(w, "no key", 404);
  std::string body = clearKeyJWKSet(kid, *key);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Handler::serveDASH(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  bool mpd = HasSuffix(file, ".mpd");
  if (!mpd && !HasSuffix(file, ".m4s") && !HasSuffix(file, ".mp4")) return http::Error(w, "not found", 404);
  if (file == "manifest.mpd") {
    // The quota check asks the database.
    if (http::HandOff(w)) return;
    if (egressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  }
  auto b = effectiveBackend(r.Context(), asset, r.Query("token"));
  if (!b) return http::Error(w, "edge broker unavailable", 502);
  if (auto why = hotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
  std::string key = storage::AssetKey(g->tenant, asset, "dash/" + file);
  if (mpd) {
    if (!b->backend) return http::Error(w, "not found", 404);
    if (!readsLocally(w, b->backend, key)) return;
    auto rd = b->backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    w.Header().Set("Content-Type", "application/dash+xml");
    int64_t n = copyObject(w, **rd);
    meterEgress(g->tenant, asset, n);
    (void)(*rd)->Close();
    return;
  }
  w.Header().Set("Content-Type", HasSuffix(file, ".m4s") ? "video/iso.segment" : "video/mp4");
  deliver(w, r, g->tenant, asset, b->res.IPBound, key, {});
}

void Handler::serveLive(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  if (o_.broker) return http::Error(w, "not found", 404);
  std::string stream = r.PathValue("stream"), file = r.PathValue("file");
  auto g = verify(r, stream);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string folder;
  if (HasSuffix(file, ".m3u8") || HasSuffix(file, ".ts")) folder = "hls";
  else if (HasSuffix(file, ".mpd") || HasSuffix(file, ".m4s")) folder = "dash";
  else return http::Error(w, "not found", 404);
  std::string key = storage::LiveKey(g->tenant, stream, folder + "/" + file);
  std::string token = r.Query("token");
  if (HasSuffix(file, ".m3u8") || HasSuffix(file, ".mpd")) {
    if (!o_.backend) return http::Error(w, "not found", 404);
    if (!readsLocally(w, o_.backend, key)) return;
    auto rd = o_.backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    std::string body = ReadWhole(**rd);
    (void)(*rd)->Close();
    bool mpd = HasSuffix(file, ".mpd");
    // The segments the manifest names are fetched with the same token.
    std::string out;
    if (mpd) out = RewriteDASHManifest(body, token);
    else if (file == "master.m3u8") out = RewriteMasterPlaylist(body, token);
    else out = RewriteMediaPlaylist(body, o_.base_url + "/livekey/" + stream + "?token=" + token, token);
    w.Header().Set("Content-Type", mpd ? "application/dash+xml" : "application/vnd.apple.mpegurl");
    w.Header().Set("Cache-Control", kNoStore);
    w.WriteHeader(200);
    int64_t before = w.BytesWritten();
    (void)w.Write(out);
    meterEgress(g->tenant, stream, w.BytesWritten() - before);
    return;
  }
  if (HasSuffix(file, ".m4s")) {
    w.Header().Set("Content-Type", "video/iso.segment");
    return deliver(w, r, g->tenant, stream, false, key, {});
  }
  deliver(w, r, g->tenant, stream, false, key, "video/mp2t");
}

void Handler::serveThumb(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string_view ctype;
  if (HasSuffix(file, ".jpg") || HasSuffix(file, ".jpeg")) ctype = "image/jpeg";
  else if (HasSuffix(file, ".vtt")) ctype = "text/vtt";
  else return http::Error(w, "not found", 404);
  w.Header().Set("Content-Type", ctype);
  std::string key = storage::AssetKey(g->tenant, asset, "thumbs/" + file);
  if (ctype == "text/vtt") {
    // The track names its pictures; each gets this request's token.
    auto b = effectiveBackend(r.Context(), asset, r.Query("token"));
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    if (!b->backend) return http::Error(w, "not found", 404);
    auto rd = b->backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    std::string body = ReadWhole(**rd);
    (void)(*rd)->Close();
    // Holds the token: kept by the viewer's browser only.
    w.Header().Set("Cache-Control", "private, max-age=3600");
    w.WriteHeader(200);
    int64_t before = w.BytesWritten();
    (void)w.Write(RewriteThumbnailVTT(body, r.Query("token")));
    meterEgress(g->tenant, asset, w.BytesWritten() - before);
    return;
  }
  w.Header().Set("Cache-Control", "public, max-age=86400");
  deliver(w, r, g->tenant, asset, false, key, {});
}

std::optional<playtoken::DownloadState> Handler::downloads(const Context& ctx, const std::string& tenant,
                                                           const std::string& asset, const std::string& token) {
  if (o_.broker) {
    auto b = brokerResolve(ctx, asset, token);
    if (!b) return std::nullopt;
    return playtoken::DownloadState{b->res.HasOutput, b->res.RenditionDownloads};
  }
  auto tid = Uuid::Parse(tenant);
  auto aid = Uuid::Parse(asset);
  if (!o_.resolver || !tid || !aid) return std::nullopt;
  auto d = o_.resolver->Downloads(ctx, *tid, *aid);
  if (!d) return std::nullopt;
  return *d;
}

void Handler::serveMP4(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  if (!HasSuffix(file, ".mp4")) return http::Error(w, "not found", 404);
  // Only what the playback answer offers: a token opens the HLS, not this.
  auto dl = downloads(r.Context(), g->tenant, asset, r.Query("token"));
  if (!dl || !playtoken::OffersMP4(*dl)) return http::Error(w, "forbidden", 403);
  if (egressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Header().Set("Content-Disposition", "attachment; filename=" + Quote(asset + ".mp4"));
  deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, "mp4/" + file), {});
}

void Handler::serveSource(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string_view ctype;
  if (HasSuffix(file, ".mp4") || HasSuffix(file, ".m4v") || HasSuffix(file, ".mov")) ctype = "video/mp4";
  else if (HasSuffix(file, ".webm")) ctype = "video/webm";
  else return http::Error(w, "not found", 404);
  auto dl = downloads(r.Context(), g->tenant, asset, r.Query("token"));
  if (!dl || !playtoken::OffersSource(*dl)) return http::Error(w, "forbidden", 403);
  if (egressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  w.Header().Set("Content-Type", ctype);
  w.Header().Set("Cache-Control", "private, max-age=3600");
  deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, file), {});
}

void Handler::serveSubtitle(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  if (HasSuffix(file, ".m3u8")) {
    w.Header().Set("Cache-Control", PlaylistCacheControl(g->exp));
    return serveSubtitlePlaylist(w, r, g->tenant, asset, file.substr(0, file.size() - 5));
  }
  if (!HasSuffix(file, ".vtt")) return http::Error(w, "not found", 404);
  w.Header().Set("Content-Type", "text/vtt");
  w.Header().Set("Cache-Control", "public, max-age=86400");
  deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, "subs/" + file), {});
}

void Handler::serveSubtitlePlaylist(http::ResponseWriter& w, http::Request& r, const std::string& tenant,
                                    const std::string& asset, const std::string& sub) {
  auto sid = Uuid::Parse(sub);
  if (!sid) return http::Error(w, "not found", 404);
  auto tid = Uuid::Parse(tenant);
  if (!tid) return http::Error(w, "forbidden", 403);
  auto aid = Uuid::Parse(asset);
  if (!aid) return http::Error(w, "not found", 404);
  double duration = 0;
  std::string ref;
  if (o_.broker) {
    auto b = brokerResolve(r.Context(), asset, r.Query("token"));
    if (!b) return http::Error(w, "edge broker unavailable", 502);
    for (const auto& s : b->res.Subtitles) {
      if (s.ID == sub) {
        ref = s.VttFile;
        break;
      }
    }
    if (ref.empty()) return http::Error(w, "not found", 404);
    if (b->res.DurationSecs > 0) duration = b->res.DurationSecs;
  } else {
    if (!o_.resolver) return http::Error(w, "not found", 404);
    auto rec = o_.resolver->Subtitle(r.Context(), *tid, *sid, *aid);
    if (!rec || rec->AssetID != *aid) return http::Error(w, "not found", 404);
    size_t slash = rec->StorageKey.rfind('/');
    ref = slash == std::string::npos ? rec->StorageKey : rec->StorageKey.substr(slash + 1);
    if (rec->DurationSecs && *rec->DurationSecs > 0) duration = *rec->DurationSecs;
  }
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.WriteHeader(200);
  (void)w.Write(SubtitlePlaylist(duration, ref, r.Query("token")));
}

void Handler::serveAudioRendition(http::ResponseWriter& w, http::Request& r) {
  if (gates(w, r)) return;
  std::string asset = r.PathValue("asset"), id = r.PathValue("id"), file = r.PathValue("file");
  auto g = verify(r, asset);
  if (!g) return http::Error(w, "forbidden", 403);
  if (!playable(w, r.Context(), g->tenant, asset)) return;
  if (!SafeSegment(file) || (!HasSuffix(file, ".m3u8") && !HasSuffix(file, ".ts")))
    return http::Error(w, "not found", 404);
  if (!Uuid::Parse(id)) return http::Error(w, "not found", 404);
  std::string token = r.Query("token");
  auto b = effectiveBackend(r.Context(), asset, token);
  if (!b) return http::Error(w, "edge broker unavailable", 502);
  std::string key = storage::AssetKey(g->tenant, asset, "audio/" + id + "/" + file);
  if (HasSuffix(file, ".ts")) return deliver(w, r, g->tenant, asset, false, key, "video/mp2t");
  if (!b->backend) return http::Error(w, "not found", 404);
  auto rd = b->backend->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  std::string body = ReadWhole(**rd);
  (void)(*rd)->Close();
  std::string out = RewriteMediaPlaylist(body, o_.base_url + "/key/" + asset + "?token=" + token, token);
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Header().Set("Cache-Control", PlaylistCacheControl(g->exp));
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace vostrel::edge
