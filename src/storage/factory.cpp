/*
 * Chooses the backend by exact, case-sensitive name, an empty one meaning local, and rejects an
 * unknown name with the accepted ones listed.
 */
#include "storage/factory.h"

#include "wire/text.h"

namespace vostrel::storage {

Result<BackendPtr> New(const BackendConfig& cfg) {
  if (cfg.backend.empty() || cfg.backend == "local") return NewLocal(cfg.local_root);
  if (cfg.backend == "s3") return NewS3(cfg.s3);
  if (cfg.backend == "agent") return NewAgent(cfg.agent);
  return Fail("storage: unknown backend " + wire::Quote(cfg.backend) + " (want local|s3|agent)");
}

}  // namespace vostrel::storage
