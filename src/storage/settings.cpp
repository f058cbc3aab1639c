#include "storage/settings.h"

namespace vostrel::storage {

Result<AgentConfig> AgentSettings(const config::Config& cfg) {
  return AgentConfigFromFiles(cfg.StorageAgentURL, cfg.StorageAgentClientCert, cfg.StorageAgentClientKey,
                              cfg.StorageAgentCA);
}

BackendConfig BackendSettings(const config::Config& cfg, AgentConfig agent) {
  BackendConfig b;
  b.Backend = cfg.StorageBackend;
  b.LocalRoot = cfg.StorageLocalRoot;
  b.S3 = S3Config{cfg.S3Endpoint, cfg.S3Bucket, cfg.S3AccessKey, cfg.S3SecretKey, cfg.S3Region, cfg.S3UseSSL};
  b.Agent = std::move(agent);
  return b;
}

}  // namespace vostrel::storage
