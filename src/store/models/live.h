/*
 * Carries stream keys, live sessions and the content keys of those sessions between callers and
 * the queries. A session points back to its stream key through stream_key_id, and a content key is
 * stored and looked up by stream_id together with tenant_id. Creation records leave out the id,
 * status and timestamps that the full records have, so those values do not come from the caller.
 * Changes to a stream key are split into small records, each naming the key by id and tenant.
 */
#pragma once
// Records of stream keys, live sessions and their content keys.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct StreamKey {
  Uuid id{};
  Uuid tenant_id{};
  std::string name{};
  std::string status{};
  std::optional<Time> last_used_at{};
  Time created_at{};
  // The record has room for a hash and a prefix of the key but not for the key itself, so the full
  // key cannot be read back from here.
  std::string key_hash{};
  std::string key_prefix{};
  bool record = false;
  std::optional<Uuid> profile_id{};
  VOSTREL_FIELDS(id, tenant_id, name, status, last_used_at, created_at, key_hash, key_prefix, record, profile_id)
};

// The session queries fill the first six fields; the node is read with
// GetLiveStreamStorageNode.
struct LiveStream {
  Uuid id{};
  Uuid tenant_id{};
  Uuid stream_key_id{};
  std::string status{};
  Time started_at{};
  std::optional<Time> ended_at{};
  // Stays empty after a session query even if the session has a node, so an empty value here does
  // not prove that there is none.
  std::optional<Uuid> storage_node_id{};
  VOSTREL_FIELDS(id, tenant_id, stream_key_id, status, started_at, ended_at, storage_node_id)
};

struct GetLiveKeyRow {
  std::string key_hex{};
  std::string iv_hex{};
  VOSTREL_FIELDS(key_hex, iv_hex)
};

struct CreateStreamKeyParams {
  Uuid tenant_id{};
  std::string name{};
  std::string key_hash{};
  std::string key_prefix{};
  bool record = false;
  std::optional<Uuid> profile_id{};
  VOSTREL_FIELDS(tenant_id, name, key_hash, key_prefix, record, profile_id)
};

struct ListStreamKeysParams {
  Uuid tenant_id{};
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};

struct RevokeStreamKeyParams {
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};

struct SetStreamKeyRecordParams {
  Uuid id{};
  Uuid tenant_id{};
  bool record = false;
  VOSTREL_FIELDS(id, tenant_id, record)
};

// An empty profile_id is passed on as no profile, not as a request to leave the current one alone;
// there is no separate flag for that.
struct SetStreamKeyProfileParams {
  Uuid id{};
  Uuid tenant_id{};
  std::optional<Uuid> profile_id{};
  VOSTREL_FIELDS(id, tenant_id, profile_id)
};

struct CreateLiveStreamParams {
  Uuid tenant_id{};
  Uuid stream_key_id{};
  VOSTREL_FIELDS(tenant_id, stream_key_id)
};

struct ListLiveStreamsParams {
  Uuid tenant_id{};
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};

// Names the session by id alone, with no tenant to narrow it, so the caller must already hold the
// right id.
struct SetLiveStreamIngestNodeParams {
  Uuid id{};
  std::string ingest_node{};
  VOSTREL_FIELDS(id, ingest_node)
};

// A session a node left running: last_seen_at is its last liveness mark
// (its start when it has none), record the key's flag now.
struct NodeLiveStream {
  Uuid id{};
  Uuid tenant_id{};
  Uuid stream_key_id{};
  Time started_at{};
  Time last_seen_at{};
  bool record = false;
  VOSTREL_FIELDS(id, tenant_id, stream_key_id, started_at, last_seen_at, record)
};

// The caller supplies the end time. It is a plain Time, unlike the optional in LiveStream, so one
// left unset goes out as an ordinary value and not as absent.
struct EndLiveStreamAtParams {
  Uuid id{};
  Time ended_at{};
  VOSTREL_FIELDS(id, ended_at)
};

struct UpsertLiveKeyParams {
  Uuid stream_id{};
  Uuid tenant_id{};
  std::string key_hex{};
  std::string iv_hex{};
  VOSTREL_FIELDS(stream_id, tenant_id, key_hex, iv_hex)
};

struct GetLiveKeyParams {
  Uuid stream_id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(stream_id, tenant_id)
};

}  // namespace vostrel::store
