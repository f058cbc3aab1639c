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

using BrokerAnswers = std::tuple<MigrationBrokerAnswers>;

}  // namespace vostrel::api::answers
