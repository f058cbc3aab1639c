#include "storage/factory.h"

#include "wire/text.h"

namespace vostrel::storage {

Result<BackendPtr> New(const BackendConfig& cfg) {
  if (cfg.Backend.empty() || cfg.Backend == "local") return NewLocal(cfg.LocalRoot);
  if (cfg.Backend == "s3") return NewS3(cfg.S3);
  if (cfg.Backend == "agent") return NewAgent(cfg.Agent);
  return Fail("storage: unknown backend " + wire::Quote(cfg.Backend) + " (want local|s3|agent)");
}

}  // namespace vostrel::storage
