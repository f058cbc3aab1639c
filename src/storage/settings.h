#pragma once
// The factory's settings from the process configuration: the programs call
// AgentSettings first (its failure is "storage agent config"), then New.
#include "config/config.h"
#include "storage/factory.h"

namespace vostrel::storage {

// Reads the agent PEM files named by the VOSTREL_STORAGE_AGENT_* settings.
Result<AgentConfig> AgentSettings(const config::Config& cfg);
BackendConfig BackendSettings(const config::Config& cfg, AgentConfig agent);

}  // namespace vostrel::storage
