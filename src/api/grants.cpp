/*
 * Signs a scope token with the storage node's own key and pairs it with the node's public URL. A
 * node lacking either is refused before anything is signed.
 */
#include "api/grants.h"

#include "base/time.h"
#include "readtoken/readtoken.h"
#include "store/queries.h"

namespace vostrel::api {

Result<StorageGrant> MintNodeGrant(const store::StorageNode& node, const std::string& prefix, const std::string& ops,
                                   std::chrono::seconds ttl) {
  if (node.public_url.empty() || node.read_token_key.empty())
    return Fail("no storage node with public_url + read_token_key configured for scoped worker writes");
  // The expiry is cut to whole microseconds before it is signed.
  auto exp = std::chrono::time_point_cast<std::chrono::microseconds>(Now() + ttl);
  VOSTREL_ASSIGN(auto tok, readtoken::MintScope(node.read_token_key, prefix, ops, exp));
  return StorageGrant{node.public_url, std::move(tok)};
}

}  // namespace vostrel::api
