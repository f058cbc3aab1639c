#include "api/groups.h"

#include "api/server.h"
#include "api/tenant/assets.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));
  return out;
}

}  // namespace vostrel::api
