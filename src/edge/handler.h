#pragma once
// The edge's request handler: playback routes, their gates, object delivery
// (proxy or redirect to a storage node) and egress metering. Data access sits
// behind Resolver (direct mode, on the database) and Broker (broker mode, on
// the API's edge broker), so either plugs in without the handlers changing.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/expiring.h"
#include "base/uuid.h"
#include "edge/rewrite.h"
#include "http/mux.h"
#include "http/response.h"
#include "maintenance/maintenance.h"
#include "playtoken/downloads.h"
#include "playtoken/playtoken.h"
#include "storage/backend.h"

namespace vostrel::edge {

class PlaybackDecision;

inline constexpr ErrorKind kTokenAssetMismatch{"edge: token asset mismatch"};

// How the storage node that holds a key wants it delivered.
struct NodeDelivery {
  std::string ServeMode;  // "proxy" (or empty), "presigned", "token", "cdn"
  std::string PublicUrl;
  std::string CdnUrl;
  std::string ReadTokenKey;  // unpadded base64url of the node's 64-byte read-token key
};

struct ResolvedSubtitle {
  std::string ID, Lang, Label, VttFile;
};
struct ResolvedAudio {
  std::string ID, Lang, Label;
};

// The broker's answer for an asset.
struct Resolved {
  std::string KeyHex, IVHex, StorageURL, StorageToken;
  bool EmbedEnabled = false;
  std::string EmbedDomains;
  double DurationSecs = 0;
  std::vector<ResolvedSubtitle> Subtitles;
  std::vector<ResolvedAudio> AudioTracks;
  bool IPBound = false;
  // What the clear downloads need (see playtoken/downloads.h).
  bool HasOutput = false, RenditionDownloads = false;
};

// Whether an asset plays without a valid token, and with what.
struct unboundInfo {
  std::string TenantID, KeyHex, StorageURL, StorageToken, EmbedDomains;
  bool EmbedEnabled = false;
  bool Unbound = false;
};

struct SubtitleRecord {
  Uuid AssetID;
  std::string StorageKey;
  std::optional<double> DurationSecs;  // of the asset
};

// A tenant's asset: the key of what is kept per asset.
struct TenantAsset {
  Uuid tenant, asset;
  bool operator==(const TenantAsset&) const = default;
};

}  // namespace vostrel::edge

template <>
struct std::hash<vostrel::edge::TenantAsset> {
  size_t operator()(const vostrel::edge::TenantAsset& k) const noexcept {
    return std::hash<vostrel::Uuid>()(k.tenant) * 31 + std::hash<vostrel::Uuid>()(k.asset);
  }
};

namespace vostrel::edge {

// Direct mode: what the handlers ask the database.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::string> AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant) = 0;
  virtual Result<std::string> LiveKeyHex(const Context& ctx, const Uuid& stream, const Uuid& tenant) = 0;
  // Subtitles by language and ready audio tracks, oldest first; a failed
  // query leaves its own list empty.
  virtual void MasterGroups(const Context& ctx, const Uuid& tenant, const Uuid& asset, std::vector<SubtitleRef>& subs,
                            std::vector<AudioGroupRef>& audio) = 0;
  // The subtitle row and its asset's duration.
  virtual Result<SubtitleRecord> Subtitle(const Context& ctx, const Uuid& tenant, const Uuid& subtitle,
                                          const Uuid& asset) = 0;
  // The asset's tenant and key when the tenant has IP-unbound playback.
  virtual unboundInfo Unbound(const Context& ctx, const Uuid& asset) = 0;
  // True when the tenant's monthly egress is spent; errors fail open at the caller.
  virtual Result<bool> EgressSpent(const Context& ctx, const Uuid& tenant) = 0;
  // The storage node holding a key, when one is recorded.
  virtual std::optional<NodeDelivery> NodeFor(const Context& ctx, std::string_view key) = 0;
  // Whether the asset has transcoded output and its tenant rendition
  // downloads; an error keeps the clear downloads shut.
  virtual Result<playtoken::DownloadState> Downloads(const Context& ctx, const Uuid& tenant, const Uuid& asset) = 0;
};

// Broker mode: the API's edge broker.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual Result<Resolved> Resolve(const Context& ctx, const std::string& asset, const std::string& token) = 0;
  virtual unboundInfo PublicResolve(const Context& ctx, const std::string& asset) = 0;
  virtual void ReportEgress(const std::string& tenant, const std::string& asset, int64_t bytes) = 0;
  // A scoped storage client on a node's public listener.
  virtual Result<storage::BackendPtr> Scoped(const std::string& url, const std::string& token) = 0;
};

// The IP-unbound answers of recent assets: LRU, one lock.
class UnboundCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  UnboundCache(size_t max, std::chrono::nanoseconds ttl, Clock now = nullptr);
  std::optional<unboundInfo> get(const std::string& asset);
  void put(const std::string& asset, unboundInfo info);
  size_t size();

 private:
  struct Entry {
    std::string asset;
    unboundInfo info;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  size_t max_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::list<Entry> ll_;
  std::unordered_map<std::string, std::list<Entry>::iterator> idx_;
};

// Rewritten media playlists by storage key, so that a player's refetches
// cost a lookup and a splice rather than a storage read and a rewrite. An
// entry is read again from storage once older than the ttl (a replaced or
// removed playlist shows within it); the whole is bounded in bytes and in
// entries, and a full cache first drops what expired, then everything.
class PlaylistCache {
 public:
  struct Entry {
    TokenSplice stamped;  // the token on the segment and map URIs too
    TokenSplice plain;    // the token on the key URL only
  };
  PlaylistCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_entries);
  bool enabled() const { return ttl_.count() > 0; }
  std::shared_ptr<const Entry> get(const std::string& key, std::chrono::steady_clock::time_point now) const;
  void put(const std::string& key, std::shared_ptr<const Entry> e, std::chrono::steady_clock::time_point now);
  size_t bytes() const;

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::nanoseconds ttl_;
  size_t max_bytes_, max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> m_;
  size_t bytes_ = 0;
};

struct Options {
  std::string public_key;  // 32 raw bytes of the Ed25519 playback public key
  std::string base_url;    // trailing slashes are removed
  std::string cors_origin;
  bool trust_proxy = true;
  std::string cdn_secret;

  // Direct mode.
  std::shared_ptr<Resolver> resolver;
  storage::BackendPtr backend;
  std::function<maintenance::State(const Context&)> maint;
  std::function<bool(const Context&)> local_edge;
  // Writes an egress usage row; must not block the request (the program
  // runs it on a short background task).
  std::function<void(const Uuid& tenant, const std::string& asset, int64_t bytes)> record_egress;

  // Broker mode (present means broker mode).
  std::shared_ptr<Broker> broker;

  // Whether an asset may play now (edge/playable.h), its source chosen by
  // mode; absent: every asset may (tests of other concerns).
  std::shared_ptr<PlaybackDecision> playback;

  // What maint and local_edge would answer, when that is known without
  // asking (their caches are fresh); unset: never known.
  std::function<std::optional<maintenance::State>()> maint_known;
  std::function<std::optional<bool>()> local_edge_known;
  // Direct mode keeps each asset's storage node and key this long, so that
  // a player's requests are answered from memory (0: nothing kept).
  std::chrono::milliseconds decision_ttl = std::chrono::seconds(30);
  // Rewritten media playlists are kept this long (0: read on every request),
  // within these bounds.
  std::chrono::milliseconds playlist_ttl = std::chrono::seconds(1);
  size_t playlist_cache_bytes = 64 << 20;
  size_t playlist_cache_entries = 8192;

  // Tests: the clock of the IP-unbound cache and of the decisions.
  UnboundCache::Clock cache_clock;
};

class Handler {
 public:
  explicit Handler(Options o);

  // The route table: 12 playback and download patterns, their OPTIONS twins
  // and /healthz. The file-store download route is added by its own module.
  Status Register(http::Mux& mux);

  void serveHLS(http::ResponseWriter& w, http::Request& r);
  void serveKey(http::ResponseWriter& w, http::Request& r);
  void serveLiveKey(http::ResponseWriter& w, http::Request& r);
  void serveClearKey(http::ResponseWriter& w, http::Request& r);
  void serveLive(http::ResponseWriter& w, http::Request& r);
  void serveDASH(http::ResponseWriter& w, http::Request& r);
  void serveThumb(http::ResponseWriter& w, http::Request& r);
  void serveMP4(http::ResponseWriter& w, http::Request& r);
  void serveSource(http::ResponseWriter& w, http::Request& r);
  void serveSubtitle(http::ResponseWriter& w, http::Request& r);
  void serveAudioRendition(http::ResponseWriter& w, http::Request& r);
  void preflight(http::ResponseWriter& w, http::Request& r);

  // Gates, shared with the file-store download module.
  void setCORS(http::ResponseWriter& w) const;
  void setSecurityHeaders(http::ResponseWriter& w, const http::Request& r) const;
  bool inMaintenance(http::ResponseWriter& w, const http::Request& r) const;
  bool localEdgeDisabled(http::ResponseWriter& w, const http::Request& r) const;
  std::string realClientIP(const http::Request& r) const;
  Result<playtoken::Grant> verify(const http::Request& r, std::string_view asset) const;
  std::string hotlinkBlocked(const http::Request& r, const Resolved& res) const;
  bool egressBlocked(const Context& ctx, std::string_view tenant) const;
  void meterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const;
  std::pair<unboundInfo, bool> resolveUnbound(const Context& ctx, const std::string& asset);
  // False once answered: the asset may not be played now (its refusal is
  // written), or the request moved to a worker to ask.
  bool playable(http::ResponseWriter& w, const Context& ctx, const std::string& tenant, const std::string& asset);

  bool brokerMode() const { return o_.broker != nullptr; }
  const std::string& baseURL() const { return o_.base_url; }

 private:
  struct Backing {
    Resolved res;
    storage::BackendPtr backend;
  };
  std::optional<Backing> effectiveBackend(const Context& ctx, const std::string& asset, const std::string& token);
  std::optional<Backing> brokerResolve(const Context& ctx, const std::string& asset, const std::string& token);
  void deliver(http::ResponseWriter& w, http::Request& r, const std::string& tenant, const std::string& asset,
               bool no_store, const std::string& key, std::string_view content_type);
  bool gates(http::ResponseWriter& w, http::Request& r);
  // The asset's download state, from the broker or the database.
  std::optional<playtoken::DownloadState> downloads(const Context& ctx, const std::string& tenant,
                                                    const std::string& asset, const std::string& token);
  // A playlist answer, metered; caches keep it a few seconds, never past token_exp.
  void writePlaylist(http::ResponseWriter& w, const std::string& tenant, const std::string& asset,
                     std::string_view body, int64_t token_exp);
  void serveSubtitlePlaylist(http::ResponseWriter& w, http::Request& r, const std::string& tenant,
                             const std::string& asset, const std::string& sub);
  // Copies an object into the answer; the bytes sent.
  int64_t copyObject(http::ResponseWriter& w, storage::Reader& rd);
  // copyObject honouring Range and If-Range (206, 416); the bytes sent.
  int64_t sendObject(http::ResponseWriter& w, http::Request& r, storage::Backend& be, const std::string& key,
                     storage::Reader& rd);

  // Tokens whose signature was checked, so a player's segment requests cost
  // a lookup rather than an Ed25519 verification each; expiry and address are
  // checked on every use.
  Result<playtoken::Grant> verifyToken(const std::string& token, const std::string& ip) const;

  // Direct mode's lookups, kept for decision_ttl. On the I/O thread one that
  // is not known moves the request to a worker (HandOff: it runs again there
  // from the start) and answers nullopt: the caller returns at once.
  struct Node {
    std::optional<NodeDelivery> node;
  };
  std::optional<Node> nodeFor(http::ResponseWriter& w, const Context& ctx, const std::string& key);
  std::optional<Result<std::string>> assetKeyHex(http::ResponseWriter& w, const Context& ctx, const Uuid& asset,
                                                 const Uuid& tenant);
  // resolveUnbound, moving to a worker first when the answer is not kept.
  std::optional<std::pair<unboundInfo, bool>> unboundFor(http::ResponseWriter& w, const Context& ctx,
                                                         const std::string& asset);
  // False after moving to a worker when reading key from be could wait.
  static bool readsLocally(http::ResponseWriter& w, const storage::BackendPtr& be, std::string_view key);
  std::chrono::steady_clock::time_point now() const;
  // The gates' answers once their switches are read; true when answered.
  static bool writeMaintenance(http::ResponseWriter& w, const maintenance::State& st);
  static bool writeLocalEdgeDisabled(http::ResponseWriter& w, bool allowed);

  Options o_;
  playtoken::Verifier verifier_;
  mutable std::mutex tok_mu_;
  mutable std::unordered_map<std::string, playtoken::Grant> tok_cache_;
  mutable UnboundCache unbound_;
  // Keyed by the key's "t/<tenant>/<kind>/<id>" prefix, and by tenant and asset
  // (the tenant is the token's, and the row-level check reads under it).
  ExpiringMap<std::string, std::optional<NodeDelivery>> nodes_;
  ExpiringMap<TenantAsset, std::string> keys_;
  PlaylistCache playlists_;
};

// The delivery URL of a key on its storage node, or none (then it is proxied).
std::optional<std::string> resolveDelivery(const NodeDelivery& node, const std::string& key,
                                           const std::function<Result<std::string>()>& presign, Time now);

// The generated one-segment subtitle playlist.
std::string SubtitlePlaylist(double duration, std::string_view vtt_ref, std::string_view token);

// Keeps large buffers (rewritten playlists, copy buffers) in the heap rather
// than in fresh mappings each time: a mapping per answer costs page faults
// and cross-core TLB flushes. Call once at program start.
void TuneAllocator();

// A file name of one path segment: not empty, no "/", "\" or "..".
bool SafeSegment(std::string_view file);

}  // namespace vostrel::edge
