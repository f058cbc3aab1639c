/*
 * Exposes this host's storage through the scoped object API and maintains the parent node record
 * it depends on. EnsureParentStorageNode creates that record with a key pair; Serve later looks it
 * up by the same label and hands its public key to the scoped handler. Until the record exists
 * with a key, requests get a 503.
 */
#include "api/platform/scoped_storage.h"

#include "api/kit/reply.h"
#include "base/strings.h"
#include "readtoken/readtoken.h"
#include "storage/backend.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "storenode/storenode.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

void ScopedStorageGroup::Mount(Routes& routes) {
  // The scope token is the credential: no guard.
  routes.Handle("/s/", {}, [this](ResponseWriter& w, Request& r) { Serve(w, r); });
  // The pattern above names no method, while this one takes GET only; both go to the same handler.
  routes.Handle("GET /slist", {}, [this](ResponseWriter& w, Request& r) { Serve(w, r); });
}

void ScopedStorageGroup::Serve(ResponseWriter& w, Request& r) {
  // Read on each request, so a changed key applies from the next one.
  auto node = store_->queries.GetStorageNodeByLabel(r.Context(), std::string(storagerouter::kParentLabel));
  if (!node || node->read_token_pub.empty()) return kit::WriteError(w, 503, "scoped storage not configured");
  storenode::ScopedHandler(backend_, node->read_token_pub)(w, r);
}

std::string ParentPublicBaseURL(std::string_view app_base_url, std::string_view edge_base_url) {
  std::string app(TrimSlashes(app_base_url));
  // Tested after trimming, so a base URL of nothing but slashes also falls through to the edge
  // one.
  if (!app.empty()) return app;
  return std::string(TrimSlashes(edge_base_url));
}

Status EnsureParentStorageNode(const Context& ctx, store::Store& store, const std::string& base_url) {
  auto& q = store.queries;
  auto node = q.GetStorageNodeByLabel(ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    VOSTREL_ASSIGN(auto keys, readtoken::GenerateKeypair());
    VOSTREL_ASSIGN(auto created, q.CreateStorageNode(ctx, {std::string(storagerouter::kParentLabel), "agent", base_url,
                                                           "", "", "", "", "", "", "", "", keys.pub, keys.priv, ""}));
    if (base_url.empty()) return Ok();
    return q.SetStorageNodePublicURL(ctx, {created.id, base_url});
  }
  // An unchanged URL writes nothing, so repeated calls are cheap.
  if (!base_url.empty() && base_url != node->public_url) return q.SetStorageNodePublicURL(ctx, {node->id, base_url});
  return Ok();
}

}  // namespace vostrel::api
