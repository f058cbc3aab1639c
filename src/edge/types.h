#pragma once
// What the edge's parts share: the answers of the database (direct mode) and
// of the API's edge broker (broker mode), and the interfaces that give them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "edge/rewrite.h"
#include "playtoken/downloads.h"
#include "storage/backend.h"

namespace vostrel::edge {

inline constexpr ErrorKind kTokenAssetMismatch{"edge: token asset mismatch"};

// A source's refusal to answer with data: an Error whose status() is the
// answer's and whose message() is its text.
inline Error Refusal(int status, std::string_view text) { return Error(std::string(text)).set_status(status); }

// How the storage node that holds a key wants it delivered.
struct NodeDelivery {
  std::string serve_mode;  // "proxy" (or empty), "presigned", "token", "cdn"
  std::string public_url;
  std::string cdn_url;
  std::string read_token_key;  // unpadded base64url of the node's 64-byte read-token key
};

struct ResolvedSubtitle {
  std::string id, lang, label, vtt_file;
};
struct ResolvedAudio {
  std::string id, lang, label;
};

// The broker's answer for an asset.
struct Resolved {
  std::string key_hex, iv_hex, storage_url, storage_token;
  bool embed_enabled = false;
  std::string embed_domains;
  double duration_secs = 0;
  std::vector<ResolvedSubtitle> subtitles;
  std::vector<ResolvedAudio> audio_tracks;
  bool ip_bound = false;
  // What the clear downloads need (see playtoken/downloads.h).
  bool has_output = false, rendition_downloads = false;
};

// Whether an asset plays without a valid token, and with what.
struct UnboundInfo {
  std::string tenant_id, key_hex, storage_url, storage_token, embed_domains;
  bool embed_enabled = false;
  bool unbound = false;
};

struct SubtitleRecord {
  Uuid asset_id;
  std::string storage_key;
  std::optional<double> duration_secs;  // of the asset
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
  // Subtitles by language and ready audio tracks, oldest first, and the
  // asset's duration in seconds; a failed query leaves its own part empty (0).
  virtual void Master(const Context& ctx, const Uuid& tenant, const Uuid& asset, std::vector<SubtitleRef>& subs,
                      std::vector<AudioGroupRef>& audio, double& duration_secs) = 0;
  // The subtitle row and its asset's duration.
  virtual Result<SubtitleRecord> Subtitle(const Context& ctx, const Uuid& tenant, const Uuid& subtitle,
                                          const Uuid& asset) = 0;
  // The asset's tenant and key when the tenant has IP-unbound playback.
  virtual UnboundInfo Unbound(const Context& ctx, const Uuid& asset) = 0;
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
  virtual UnboundInfo PublicResolve(const Context& ctx, const std::string& asset) = 0;
  virtual void ReportEgress(const std::string& tenant, const std::string& asset, int64_t bytes) = 0;
  // A scoped storage client on a node's public listener.
  virtual Result<storage::BackendPtr> Scoped(const std::string& url, const std::string& token) = 0;
};

}  // namespace vostrel::edge
