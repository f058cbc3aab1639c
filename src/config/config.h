#pragma once
// The whole process configuration, read once at start from VOSTREL_* variables.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vostrel::config {

// The port of a listen address ("host:port", ":port", "[v6]:port"); 0 when
// it names none.
int PortOf(std::string_view addr);

struct Config {
  std::string http_addr;
  std::string log_level;
  std::string log_format;
  std::string database_url;
  std::string admin_database_url;
  std::string live_rtmp_addr;
  std::string live_srt_addr;
  std::string live_node;  // VOSTREL_LIVE_NODE; empty: the host name and the RTMP address
  bool live_drm = false;
  std::string live_format;
  std::string redis_url;
  std::string jwt_secret;
  std::string playback_key;
  std::string edge_base_url;
  std::string edge_cors_origin;
  bool edge_trust_proxy = false;
  // Broker mode: MiB of media segments kept in memory (0: none).
  int64_t edge_segment_cache_mb = 128;
  bool public_signup = false;
  std::string app_base_url;
  // Where remote workers and edges reach the API (VOSTREL_PUBLIC_API_URL);
  // empty: the API's base URL.
  std::string public_apiurl;
  Duration access_token_ttl{0};
  Duration refresh_token_ttl{0};
  bool cookie_secure = false;
  std::string cookie_domain;
  std::string stripe_secret_key;
  std::string stripe_webhook_secret;
  std::string billing_success_url;
  std::string billing_cancel_url;
  std::string smtp_host;
  int64_t smtp_port = 0;
  std::string smtp_from;
  std::string smtp_user;
  std::string smtp_pass;
  std::string whats_app_api_key;
  std::string whats_app_device_id;
  std::string release_base;
  Duration update_check_interval{0};
  bool auto_update_check = false;
  bool auto_update = false;
  Duration job_timeout{0};
  int64_t job_max_deliveries = 0;
  std::string encoder;
  std::string encoder_device;
  std::string storage_backend;
  std::string storage_local_root;
  std::string upload_tmp_dir;
  // Unfinished uploads idle longer than this are removed.
  Duration upload_max_age{0};
  // The file store's expiry reaper runs this often (whole seconds in
  // VOSTREL_STORE_REAP_INTERVAL; test installations shorten it).
  Duration store_reap_interval{0};
  std::string s3_endpoint;
  std::string s3_bucket;
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_region;
  bool s3_use_ssl = false;
  std::string storage_agent_url;
  std::string storage_agent_client_cert;
  std::string storage_agent_client_key;
  std::string storage_agent_ca;
  std::string broker_url;
  std::string broker_token;
  std::string edge_broker_url;
  std::string edge_token;
  std::string edge_public_key;
  bool store_edge_enabled = false;
  // Key of the secret-column cipher: 32 bytes, base64url without padding.
  std::string secret_key;
  // The API's handler threads, how many of them event streams may never
  // take, and the open streams allowed per user and per tenant.
  int64_t http_handlers = 1024;
  int64_t http_handler_reserve = 256;
  int64_t streams_per_user = 4;
  int64_t streams_per_tenant = 32;

  // First missing or malformed signing secret of the API.
  Status RequireSecrets() const;
  // The public half of PlaybackKey, base64url without padding; empty when the
  // key does not decode to 64 bytes.
  std::string PlaybackPublicKey() const;
  // The 32 key bytes of SecretKey; fails with "config: VOSTREL_SECRET_KEY must be
  // 32 bytes in base64url without padding" (also when it is empty).
  Result<std::string> SecretKeyBytes() const;
  const std::string& MigrateURL() const { return admin_database_url.empty() ? database_url : admin_database_url; }
  bool BrokerMode() const { return !broker_url.empty() && !broker_token.empty(); }
  bool EdgeBrokerMode() const { return !edge_broker_url.empty() && !edge_token.empty(); }
  const std::string& EdgeCDNSecret() const { return edge_cdn_secret_; }
  // For tests and tools that build a Config by hand.
  void SetEdgeCDNSecret(std::string s) { edge_cdn_secret_ = std::move(s); }

 private:
  friend Result<Config> Load();
  std::string edge_cdn_secret_;
};

// Reads the environment; fails on an unknown log level or format and on a
// malformed VOSTREL_STORE_REAP_INTERVAL.
Result<Config> Load();

inline constexpr int kMinJWTSecretBytes = 32;

}  // namespace vostrel::config
