/*
 * Translates the program's configuration into storage settings; AgentSettings can fail, so its
 * result is obtained first and passed to BackendSettings.
 */
#include "storage/settings.h"

namespace vostrel::storage {

Result<AgentConfig> AgentSettings(const config::Config& cfg) {
  return AgentConfigFromFiles(cfg.storage_agent_url, cfg.storage_agent_client_cert, cfg.storage_agent_client_key,
                              cfg.storage_agent_ca);
}

BackendConfig BackendSettings(const config::Config& cfg, AgentConfig agent) {
  BackendConfig b;
  b.backend = cfg.storage_backend;
  b.local_root = cfg.storage_local_root;
  // Filled by position: the order must match S3Config's fields, since swapped strings would still
  // compile.
  b.s3 = S3Config{cfg.s3_endpoint, cfg.s3_bucket, cfg.s3_access_key, cfg.s3_secret_key, cfg.s3_region, cfg.s3_use_ssl};
  b.agent = std::move(agent);
  return b;
}

}  // namespace vostrel::storage
