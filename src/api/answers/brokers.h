#pragma once
// Answers of the brokers (src/api/brokers, and the migration broker of
// src/api/platform/migrations.cpp) to remote workers and edges. Programs of
// ours parse them, never the console: answergen writes no type for them, so
// BrokerAnswers is named by no section of tools/answergen. Their bytes are
// a protocol between builds and stay as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "base/fields.h"
#include "base/uuid.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// POST /v1/broker/migrate/claim: the migration and a grant on each node.
struct MigrationClaim {
  Uuid migration_id{};
  Uuid asset_id{};
  Uuid tenant_id{};
  std::string prefix{};
  std::string src_url{};
  std::string src_token{};
  std::string dst_url{};
  std::string dst_token{};
  VOSTREL_FIELDS(migration_id, asset_id, tenant_id, prefix, src_url, src_token, dst_url, dst_token)
};
using MigrationBrokerAnswers = std::tuple<MigrationClaim>;

// The edge broker (src/api/brokers/edge.cpp, edge_store.cpp). Egress reports
// and the playable check answer with Status.
// POST /v1/edge-broker/state: the notices' epoch and the maintenance switch.
struct EdgeMaintenance {
  bool enabled = false;
  std::string message{};
  VOSTREL_FIELDS(enabled, message)
};
struct EdgeState {
  int64_t epoch = 0;
  EdgeMaintenance maintenance{};
  VOSTREL_FIELDS(epoch, maintenance)
};
// POST /v1/edge-broker/asset/{id}/resolve: the key, a storage grant and what
// the edge needs to serve the asset; empty lists and an unknown duration are
// left out.
struct EdgeSubtitle {
  Uuid id{};
  std::string lang{};
  std::string label{};
  std::string vtt_file{};
  VOSTREL_FIELDS(id, lang, label, vtt_file)
};
struct EdgeAudioTrack {
  Uuid id{};
  std::string lang{};
  std::string label{};
  VOSTREL_FIELDS(id, lang, label)
};
struct EdgeResolved {
  std::string key_hex{};
  std::string iv_hex{};
  std::string storage_url{};
  std::string storage_token{};
  bool embed_enabled = false;
  std::string embed_domains{};
  wire::OmitEmpty<std::optional<double>> duration_secs{};
  wire::OmitEmpty<std::vector<EdgeSubtitle>> subtitles{};
  wire::OmitEmpty<std::vector<EdgeAudioTrack>> audio_tracks{};
  bool ip_bound = true;
  bool has_output = false;
  bool rendition_downloads = false;
  VOSTREL_FIELDS(key_hex, iv_hex, storage_url, storage_token, embed_enabled, embed_domains, duration_secs, subtitles,
                 audio_tracks, ip_bound, has_output, rendition_downloads)
};
// POST /v1/edge-broker/asset/{id}/public-resolve: an asset of a tenant whose
// playback is not bound to the viewer's address.
struct EdgePublicResolved {
  bool ip_unbound = true;
  Uuid tenant{};
  std::string key_hex{};
  std::string storage_url{};
  std::string storage_token{};
  bool embed_enabled = false;
  std::string embed_domains{};
  VOSTREL_FIELDS(ip_unbound, tenant, key_hex, storage_url, storage_token, embed_enabled, embed_domains)
};
// POST /v1/edge-broker/store/{id}/resolve: where a shared file lies and how
// it may be sent.
struct EdgeStoreResolved {
  std::string storage_url{};
  std::string storage_token{};
  std::string object_key{};
  int64_t size_bytes = 0;
  std::string content_type{};
  std::string filename{};
  int64_t throttle_bps = 0;  // 0: full speed
  Uuid tenant_id{};
  Uuid asset_id{};
  bool hotlink_enabled = false;
  bool embed_enabled = false;
  std::string embed_domains{};
  VOSTREL_FIELDS(storage_url, storage_token, object_key, size_bytes, content_type, filename, throttle_bps, tenant_id,
                 asset_id, hotlink_enabled, embed_enabled, embed_domains)
};
using EdgeBrokerAnswers = std::tuple<EdgeState, EdgeResolved, EdgePublicResolved, EdgeStoreResolved>;

using BrokerAnswers = std::tuple<MigrationBrokerAnswers, EdgeBrokerAnswers>;

}  // namespace vostrel::api::answers
