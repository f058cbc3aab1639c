#include "api/groups.h"

#include "api/brokers/edge.h"
#include "api/brokers/worker.h"
#include "api/server.h"
#include "api/tenant/assets.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));

  // Brokers: remote workers and edges with their node tokens.
  if (present(d.JWT, d.Store, d.Leases))
    out.push_back(std::make_unique<WorkerBrokerGroup>(d.Store, d.Queue, d.Leases, d.ProgressPublisher, d.Audit, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<EdgeBrokerGroup>(d.Store, d.PlayVerifier, d.Capabilities, d.Usage, log));
  return out;
}

}  // namespace vostrel::api
