#include "api/groups.h"

#include "api/platform/migrations.h"
#include "api/platform/nodes.h"
#include "api/platform/scoped_storage.h"
#include "api/platform/storage_nodes.h"
#include "api/server.h"
#include "api/tenant/assets.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));

  // Platform routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<NodesGroup>(d.Store, d.PlaybackPubKey, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<StorageNodesGroup>(d.Store, log));
  if (present(d.JWT, d.Store, d.Migrations))
    out.push_back(std::make_unique<MigrationsGroup>(d.Store, d.Migrations, d.Audit, log));
  if (present(d.Store, d.Backend.get())) out.push_back(std::make_unique<ScopedStorageGroup>(d.Store, d.Backend));
  return out;
}

}  // namespace vostrel::api
