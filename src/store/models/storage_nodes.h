/*
 * Carries storage nodes, the pins that tie tenants to them, platform settings and the platform CA.
 * One node record serves all kinds of node, so it has both client certificate fields and S3
 * fields, with kind stored beside them as text. Later changes to a node are split into narrow
 * records for health, write acceptance, role and serving, so that a health report cannot overwrite
 * an operator's choice. Other records point an asset or a live stream at a node.
 */
#pragma once
// Records of storage nodes, tenant pins and the platform CA. Key columns
// (client_key, s3_secret_key, read_token_key, key) hold plain values here:
// the query methods encrypt them on write and decrypt them on read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct StorageNode {
  Uuid id;
  std::string label;
  std::string kind;
  std::string url;
  std::string client_cert;
  // Plain key text while in memory, as are s3_secret_key and read_token_key, so a whole node must
  // not be logged or returned to a client.
  std::string client_key;
  std::string ca_cert;
  std::string s3_bucket;
  std::string s3_region;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  // Separate from healthy: a node can be healthy and still be closed to writes, so code choosing a
  // target has to look at both.
  bool accept_writes = false;
  bool healthy = false;
  int64_t disk_total = 0;
  int64_t disk_used = 0;
  int64_t disk_free = 0;
  // Empty when no health time is recorded; healthy as false and disk figures of 0 may then simply
  // be starting values.
  std::optional<Time> last_health_at;
  Time created_at{};
  Time updated_at{};
  std::string serve_mode;
  std::string public_url;
  std::string cdn_url;
  std::string read_token_pub;
  std::string read_token_key;
  std::string role;
  VOSTREL_FIELDS(id, label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint,
                 s3_access_key, s3_secret_key, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at,
                 created_at, updated_at, serve_mode, public_url, cdn_url, read_token_pub, read_token_key, role)
};

struct TenantStoragePin {
  Uuid tenant_id;
  Uuid storage_node_id;
  VOSTREL_FIELDS(tenant_id, storage_node_id)
};

struct PlatformCa {
  int32_t id = 0;
  std::string cert;
  std::string key;
  Time created_at{};
  VOSTREL_FIELDS(id, cert, key, created_at)
};

// Carries no accept_writes, health, disk or serving fields, so the caller cannot set those at
// creation; they have records of their own below.
struct CreateStorageNodeParams {
  std::string label;
  std::string kind;
  std::string url;
  std::string client_cert;
  std::string client_key;
  std::string ca_cert;
  std::string s3_bucket;
  std::string s3_region;
  std::string s3_endpoint;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string read_token_pub;
  std::string read_token_key;
  std::string role;
  VOSTREL_FIELDS(label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint, s3_access_key,
                 s3_secret_key, read_token_pub, read_token_key, role)
};
// The disk figures go with the flag every time. A caller reporting only a failed check sends 0 for
// all three unless it fills in the earlier figures.
struct UpdateStorageNodeHealthParams {
  Uuid id;
  bool healthy = false;
  int64_t disk_total = 0;
  int64_t disk_used = 0;
  int64_t disk_free = 0;
  VOSTREL_FIELDS(id, healthy, disk_total, disk_used, disk_free)
};
struct SetStorageNodeAcceptWritesParams {
  Uuid id;
  bool accept_writes = false;
  VOSTREL_FIELDS(id, accept_writes)
};
struct SetStorageNodeRoleParams {
  Uuid id;
  std::string role;
  VOSTREL_FIELDS(id, role)
};
// Sends the mode and both URLs together, so a caller changing only the mode must repeat the
// current URLs or it sends empty ones.
struct SetStorageNodeServeModeParams {
  Uuid id;
  std::string serve_mode;
  std::string public_url;
  std::string cdn_url;
  VOSTREL_FIELDS(id, serve_mode, public_url, cdn_url)
};
// Changes the public URL without touching the mode or the CDN URL, which the record above would
// require.
struct SetStorageNodePublicURLParams {
  Uuid id;
  std::string public_url;
  VOSTREL_FIELDS(id, public_url)
};
struct SetTenantPinParams {
  Uuid tenant_id;
  Uuid storage_node_id;
  VOSTREL_FIELDS(tenant_id, storage_node_id)
};
struct SetSettingParams {
  std::string key;
  std::string value;
  VOSTREL_FIELDS(key, value)
};
// Certificate and key travel as a pair because a certificate is of use for signing only with its
// own private key.
struct SetPlatformCAParams {
  std::string cert;
  std::string key;
  VOSTREL_FIELDS(cert, key)
};
struct SetAssetStorageNodeParams {
  Uuid id;
  Uuid storage_node_id;
  VOSTREL_FIELDS(id, storage_node_id)
};
struct SetLiveStreamStorageNodeParams {
  Uuid id;
  Uuid storage_node_id;
  VOSTREL_FIELDS(id, storage_node_id)
};

}  // namespace vostrel::store
