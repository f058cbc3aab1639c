#pragma once
// Broker mode, storage migrations: when no transcode job waits, a remote
// worker claims a migration from the broker, copies the asset's objects from
// the source node to the target node through two scoped grants, checks the
// copy and reports. The broker verifies again, repoints and deletes; the
// worker never deletes.
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jobs/messages.h"
#include "logging/logging.h"
#include "storage/backend.h"
#include "worker/broker.h"

namespace vostrel::worker {

Result<jobs::MigrateClaim> DecodeMigrateClaim(std::string_view body);

// The migration routes of the broker over the worker's client.
// None on 204; "migrate claim status %d: %s" on any other answer but 200.
Result<std::optional<jobs::MigrateClaim>> ClaimMigrate(const Context& ctx, const BrokerClient& c);
// The answer is not examined: only a transport failure is an error.
Status MigrateProgress(const Context& ctx, const BrokerClient& c, const std::string& id, int64_t files_done);
// "migrate complete status %d: %s" on any answer but 200.
Status MigrateComplete(const Context& ctx, const BrokerClient& c, const std::string& id);
Status MigrateFail(const Context& ctx, const BrokerClient& c, const std::string& id, const std::string& message);

class MigrationCopier {
 public:
  using OpenStorage = std::function<Result<storage::BackendPtr>(const std::string& url, const std::string& token)>;
  // open: the scoped storage client (empty: NewScopedClient).
  MigrationCopier(logging::Logger log, const BrokerClient* client, OpenStorage open = nullptr);
  // The broker loop's other work: true when a migration was claimed and run.
  Result<bool> RunOnce(const Context& ctx) const;
  // One migration to its report; every failure is logged or reported.
  void RunMigrate(const Context& ctx, const jobs::MigrateClaim& m) const;

 private:
  logging::Logger log_;
  const BrokerClient* client_;
  OpenStorage open_;
};

}  // namespace vostrel::worker
