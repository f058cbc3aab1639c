#include "api/groups.h"

#include "api/server.h"
#include "api/public/store.h"
#include "api/tenant/assets.h"
#include "api/tenant/store.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));
  const storefiles::Links store_links{d.StoreEdgeEnabled && !d.EdgeBaseURL.empty(), d.EdgeBaseURL};
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<StoreFilesGroup>(*d.Store, d.Capabilities, d.Plans, d.StoreGate, d.Audit,
                                                    store_links, log));
  if (present(d.JWT, d.Store, d.Backend.get()))
    out.push_back(std::make_unique<StoreTransfersGroup>(
        StoreTransfersGroup::Services{*d.Store, *d.Backend, d.Router, d.Capabilities, d.Plans, d.Placement, d.Usage,
                                      d.Audit},
        log));

  // Public routes.
  if (present(d.Store))
    out.push_back(std::make_unique<StorePagesGroup>(
        StorePagesGroup::Services{*d.Store, d.Backend.get(), d.Router, d.StoreGate, d.Capabilities, d.Plans, d.Usage,
                                  store_links},
        log));
  return out;
}

}  // namespace vostrel::api
