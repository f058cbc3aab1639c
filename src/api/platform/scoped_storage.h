#pragma once
// The API host's own storage as the parent storage node: its record, and the
// storage node's scoped object API (/s/, /slist) over this host's storage.
#include <memory>
#include <string>
#include <string_view>

#include "api/group.h"
#include "base/context.h"
#include "base/error.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}

namespace vostrel::api {

class ScopedStorageGroup final : public RouteGroup {
 public:
  // backend: the routing backend, so keys of assets on remote nodes reach
  // those nodes and the rest (parent included) this host's primary storage.
  ScopedStorageGroup(store::Store* store, std::shared_ptr<storage::Backend> backend)
      : store_(store), backend_(std::move(backend)) {}
  void Mount(Routes& routes) override;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  std::shared_ptr<storage::Backend> backend_;
};

// The parent's public base URL: the application base URL, else the edge
// base URL, without trailing "/".
std::string ParentPublicBaseURL(std::string_view app_base_url, std::string_view edge_base_url);
// Creates the "__parent__" record with a read-token key pair, or brings its
// public URL up to date; an empty base URL never clears a stored one.
Status EnsureParentStorageNode(const Context& ctx, store::Store& store, const std::string& base_url);

}  // namespace vostrel::api
