#pragma once
// The primary backend of a program, from its settings.
#include <string>

#include "storage/agent.h"
#include "storage/backend.h"
#include "storage/s3.h"

namespace vostrel::storage {

struct BackendConfig {
  std::string backend;  // "local" (or empty), "s3", "agent"
  std::string local_root;
  S3Config s3;
  AgentConfig agent;
};

Result<BackendPtr> New(const BackendConfig& cfg);

}  // namespace vostrel::storage
