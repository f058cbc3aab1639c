/*
 * Exposes this host's storage to holders of scope tokens and maintains the storage-node row those
 * tokens are checked against. EnsureParentStorageNode creates the row with its key pair, and
 * scopedStorageHandler reads the public key from it on each request. Until that row exists with a
 * key, the routes answer 503.
 */
#include "api/server.h"
#include "readtoken/readtoken.h"
#include "storage/backend.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "storenode/storenode.h"

namespace vostrel::api {

namespace {
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

void Server::mount_scopedstorage() {
  // The scope token is the credential: no guard.
  handle("/s/", [this](ResponseWriter& w, Request& r) { scopedStorageHandler(w, r); });
  // The "/s/" pattern covers only paths below it, so the listing needs a route of its own.
  handle("GET /slist", [this](ResponseWriter& w, Request& r) { scopedStorageHandler(w, r); });
}

// The app URL wins over the edge URL; the result is empty when neither is set. Trailing slashes
// are cut so that the comparison with the stored public_url does not see a difference in slashes
// alone.
std::string Server::parentPublicBaseURL() const {
  std::string app = trimSlashes(deps_.AppBaseURL);
  if (!app.empty()) return app;
  return trimSlashes(deps_.EdgeBaseURL);
}

// Can be called repeatedly: a row that is found keeps its key pair, and only its public URL
// follows the configuration.
Status Server::EnsureParentStorageNode(const Context& ctx) {
  if (!deps_.Store) return Fail("parent storage node: no data store");
  auto& q = deps_.Store->Queries;
  const std::string base = parentPublicBaseURL();
  auto node = q.GetStorageNodeByLabel(ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    VOSTREL_ASSIGN(auto keys, readtoken::GenerateKeypair());
    VOSTREL_ASSIGN(auto created, q.CreateStorageNode(ctx, {std::string(storagerouter::kParentLabel), "agent", base, "",
                                                           "", "", "", "", "", "", "", keys.pub, keys.priv, ""}));
    if (base.empty()) return Ok();
    return q.SetStorageNodePublicURL(ctx, {created.id, base});
  }
  // An empty base leaves the stored URL as it is.
  if (!base.empty() && base != node->public_url) return q.SetStorageNodePublicURL(ctx, {node->id, base});
  return Ok();
}

void Server::scopedStorageHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Backend) return writeError(w, 503, "storage unavailable");
  if (!deps_.Store) return writeError(w, 503, "scoped storage not configured");
  auto node = deps_.Store->Queries.GetStorageNodeByLabel(r.Context(), std::string(storagerouter::kParentLabel));
  if (!node || node->read_token_pub.empty()) return writeError(w, 503, "scoped storage not configured");
  // The routing backend: keys of assets on remote nodes reach those nodes,
  // the rest (parent included) this host's primary storage.
  storenode::ScopedHandler(deps_.Backend, node->read_token_pub)(w, r);
}

}  // namespace vostrel::api
