/*
 * Lets the operator enrol, inspect, adjust and delete storage nodes, choose the placement strategy
 * and pin a tenant to a node. Mount binds the routes to handlers that share store_, and a change
 * runs in a fixed order: parse the id and body, check the values, write through store_->queries,
 * audit, answer. An error answers and returns at once, so a refused or failed change leaves no
 * audit row. Enrolment does the most work, because an agent node also needs certificates from the
 * platform authority, which is created the first time it is missing. Node rows go out through
 * StorageNodeView, which decides what the operator may see of them.
 */
#include "api/platform/storage_nodes.h"

#include <chrono>

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "mtls/mtls.h"
#include "placement/placement.h"
#include "readtoken/readtoken.h"
#include "safehttp/safehttp.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr int64_t kBody = 65536;
constexpr int64_t kRoleBody = 16384;
// GetStrategy and SetStrategy share this key; a changed key would leave the stored choice behind
// and make GetStrategy answer least_full.
constexpr const char* kStrategyKey = "storage_placement_strategy";

// Register reads host for agent nodes and the s3_ fields for s3 nodes; label, kind and role count
// for both.
struct RegisterStorageNodeRequest {
  std::string label, kind, host, role;
  std::string s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret_key;
  VOSTREL_FIELDS(label, kind, host, role, s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret_key)
};
struct SetAcceptWritesRequest {
  bool accept = false;
  VOSTREL_FIELDS(accept)
};
// public_url must be a valid URL in token mode and cdn_url in cdn mode; proxy and presigned need
// neither.
struct ServeModeRequest {
  std::string serve_mode, public_url, cdn_url;
  VOSTREL_FIELDS(serve_mode, public_url, cdn_url)
};
struct StorageRoleRequest {
  std::string role;
  VOSTREL_FIELDS(role)
};
struct SetStorageStrategyRequest {
  std::string strategy;
  VOSTREL_FIELDS(strategy)
};
// An absent, empty or blank node_id clears the tenant's pin, so the field is optional rather than
// required.
struct SetTenantPinRequest {
  std::optional<std::string> node_id;
  VOSTREL_FIELDS(node_id)
};

// Copies chosen fields of a row into the answer. The client key, the S3 credentials and the
// private read key are left out on purpose of the answer's shape: a field added here becomes
// visible in List and in the answers of the handlers that return a node.
answers::StorageNode StorageNodeView(const store::StorageNode& n) {
  // Stays empty for a node with no recorded health check; otherwise it holds whole milliseconds
  // since the clock's epoch, so 1.5 seconds becomes 1500.
  std::optional<int64_t> last;
  if (n.last_health_at)
    last = std::chrono::duration_cast<std::chrono::milliseconds>(n.last_health_at->time_since_epoch()).count();
  // The values are matched to the answer's fields by position, so their order must follow that
  // type. An empty role is shown as combo, the same fallback NormalizeStorageRole uses.
  return {n.id,
          n.label,
          n.kind,
          n.url,
          n.accept_writes,
          n.healthy,
          n.disk_total,
          n.disk_used,
          n.disk_free,
          last,
          n.serve_mode,
          n.public_url,
          n.cdn_url,
          n.read_token_pub,
          n.role.empty() ? std::string("combo") : n.role,
          placement::TakesScopedGrants(n)};
}

// "combo", "stream" or "store" after trimming; anything else is "combo".
std::string NormalizeStorageRole(std::string_view role) {
  // The comparison is case-sensitive: " store " gives store, while "Store" gives combo.
  std::string r = kit::TrimSpace(role);
  return r == "combo" || r == "stream" || r == "store" ? r : "combo";
}

// An http or https URL (scheme in any case) with a host, after trimming.
bool IsHTTPURL(std::string_view s) { return safehttp::ValidateURL(kit::TrimSpace(s)).has_value(); }
}  // namespace

// The handlers capture this, so the group must outlive the routes. The routes here all require the
// operator, and those that change something add the CSRF guard; a new route needs the same choice
// made for it.
void StorageNodesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (StorageNodesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/storage/nodes", {g.Operator()}, h(&StorageNodesGroup::List));
  // This is the one route with kit::NoStore(), because its answer can carry the node's private
  // key.
  routes.Handle("POST /v1/platform/storage/nodes", {g.Operator(), Guards::CSRF(), kit::NoStore()},
                h(&StorageNodesGroup::Register));
  routes.Handle("POST /v1/platform/storage/nodes/{id}/accept-writes", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::SetAcceptWrites));
  routes.Handle("PUT /v1/platform/storage/nodes/{id}/serve-mode", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::SetServeMode));
  routes.Handle("PUT /v1/platform/storage/nodes/{id}/role", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::SetRole));
  routes.Handle("DELETE /v1/platform/storage/nodes/{id}", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::Delete));
  routes.Handle("GET /v1/platform/storage/strategy", {g.Operator()}, h(&StorageNodesGroup::GetStrategy));
  routes.Handle("PUT /v1/platform/storage/strategy", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::SetStrategy));
  routes.Handle("PUT /v1/platform/tenants/{id}/storage-pin", {g.Operator(), Guards::CSRF()},
                h(&StorageNodesGroup::SetTenantPin));
}

// Handlers call this after the write has succeeded. The target is the node's id, the tenant's id
// for a pin, or the strategy's name.
void StorageNodesGroup::Audit(Request& r, const std::string& action, const std::string& target) const {
  kit::AuditPlatform(*store_, log_, r, action, target);
}

void StorageNodesGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListStorageNodes(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  std::vector<answers::StorageNode> out;
  out.reserve(rows->size());
  for (const auto& n : *rows) out.push_back(StorageNodeView(n));
  kit::WriteJSON(w, 200, out);
}

// Checks the input before generating keys or touching the store, then follows one of two paths: an
// s3 node is just a row with its bucket and credentials, an agent node also gets a server and a
// client certificate. An unknown role is not refused here but becomes combo.
void StorageNodesGroup::Register(ResponseWriter& w, Request& r) {
  RegisterStorageNodeRequest req;
  if (!kit::DecodeBody(r, req, kBody)) return kit::WriteError(w, 400, "invalid body");
  std::string label = kit::TrimSpace(req.label), kind = kit::TrimSpace(req.kind), host = kit::TrimSpace(req.host);
  std::string role = NormalizeStorageRole(req.role);
  if (label.empty()) return kit::WriteError(w, 400, "label is required");
  // The parent label makes the router send the node's keys to this host's own
  // storage; a remote node under it would have its objects written elsewhere.
  if (label == storagerouter::kParentLabel) return kit::WriteError(w, 400, "label __parent__ is reserved");
  if (kind != "agent" && kind != "s3") return kit::WriteError(w, 400, "kind must be agent or s3");
  // Both kinds get a read key pair. Both halves go into the row; the answers carry the public half
  // alone.
  auto keys = readtoken::GenerateKeypair();
  if (!keys) return kit::WriteError(w, 500, "read key gen failed");
  const Context& ctx = r.Context();
  auto& q = store_->queries;

  if (kind == "s3") {
    std::string bucket = kit::TrimSpace(req.s3_bucket);
    if (bucket.empty()) return kit::WriteError(w, 400, "s3_bucket is required for s3 nodes");
    // The initializer is positional. The four empty strings stand where an agent node has its URL,
    // client certificate, client key and authority certificate, so a value added or moved here
    // must be moved in the agent call below too.
    auto row = q.CreateStorageNode(ctx, {label, "s3", "", "", "", "", bucket, req.s3_region, req.s3_endpoint,
                                         req.s3_access_key, req.s3_secret_key, keys->pub, keys->priv, role});
    if (!row) return kit::WriteError(w, 500, "create node failed");
    Audit(r, "platform.storage.node_register", row->id.String());
    return kit::WriteJSON(w, 201, StorageNodeView(*row));
  }

  if (host.empty()) return kit::WriteError(w, 400, "host is required for agent nodes");
  // A missing authority is made on demand. It is stored before the node is, so if a later step
  // fails it stays and the next enrolment uses it.
  auto ca = q.GetPlatformCA(ctx);
  if (!ca) {
    auto fresh = mtls::GenerateCA();
    if (!fresh) return kit::WriteError(w, 500, "ca generation failed");
    // The insert keeps an existing row, so racing enrolments share one authority.
    if (!q.SetPlatformCA(ctx, {fresh->cert, fresh->key})) return kit::WriteError(w, 500, "ca persist failed");
    // Read back instead of using fresh, which may have lost the race. If two requests generate A
    // and B and A is inserted first, both read A here and sign with it; signing with B would give
    // a node certificates that the stored authority does not vouch for.
    ca = q.GetPlatformCA(ctx);
    if (!ca) return kit::WriteError(w, 500, "ca persist failed");
  }
  auto server = mtls::IssueServerCert(ca->cert, ca->key, {host});
  if (!server) return kit::WriteError(w, 500, "server cert issue failed");
  auto client = mtls::IssueClientCert(ca->cert, ca->key, "platform-client-" + label);
  if (!client) return kit::WriteError(w, 500, "client cert issue failed");
  std::string url = "https://" + host + ":9443";
  // The row keeps the platform's side of the connection: client certificate, client key and
  // authority certificate. The server key is not stored, so the answer below is the one place it
  // is handed over.
  auto row = q.CreateStorageNode(
      ctx, {label, "agent", url, client->cert, client->key, ca->cert, "", "", "", "", "", keys->pub, keys->priv, role});
  if (!row) return kit::WriteError(w, 500, "create node failed");
  Audit(r, "platform.storage.node_register", row->id.String());
  kit::WriteJSON(w, 201,
                 answers::RegisteredStorageNode{
                     row->id, row->label, "agent", row->url, server->cert, server->key, ca->cert, client->cert,
                     keys->pub, release_base_,
                     "Place node_cert at VOSTREL_STORE_CERT, node_key at VOSTREL_STORE_KEY, ca_cert at "
                     "VOSTREL_STORE_CA on the node, then run vostrel-store. These secrets are shown only once."});
}

void StorageNodesGroup::SetAcceptWrites(ResponseWriter& w, Request& r) {
  // PathID gets w to answer a bad id itself, so the handler simply returns.
  auto id = kit::PathID(w, r);
  if (!id) return;
  SetAcceptWritesRequest req;
  if (!kit::DecodeBody(r, req, kBody)) return kit::WriteError(w, 400, "invalid body");
  auto& q = store_->queries;
  // An empty result means the query failed; a count of 0 means that it ran but no node has this
  // id.
  auto n = q.SetStorageNodeAcceptWrites(r.Context(), {*id, req.accept});
  if (!n) return kit::WriteError(w, 500, "update failed");
  if (*n == 0) return kit::WriteError(w, 404, "node not found");
  Audit(r, "platform.storage.accept_writes", id->String());
  // The change is already stored and audited, so a failed re-read still answers 200, with just the
  // id and the new value.
  auto row = q.GetStorageNode(r.Context(), *id);
  if (!row) return kit::WriteJSON(w, 200, answers::StorageNodeWrites{*id, req.accept});
  kit::WriteJSON(w, 200, StorageNodeView(*row));
}

void StorageNodesGroup::SetServeMode(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ServeModeRequest req;
  if (!kit::DecodeBody(r, req, kBody)) return kit::WriteError(w, 400, "invalid body");
  // The mode is compared as sent, without trimming, while the URLs are trimmed before they are
  // stored.
  const std::string& mode = req.serve_mode;
  if (mode != "proxy" && mode != "presigned" && mode != "token" && mode != "cdn")
    return kit::WriteError(w, 400, "serve_mode must be proxy|presigned|token|cdn");
  auto& q = store_->queries;
  // The row is needed before the update because presigned depends on the node's kind.
  auto node = q.GetStorageNode(r.Context(), *id);
  if (!node) return kit::WriteError(w, 404, "node not found");
  if (mode == "token" && !IsHTTPURL(req.public_url))
    return kit::WriteError(w, 400, "token mode requires an http(s) public_url");
  if (mode == "presigned" && node->kind != "s3") return kit::WriteError(w, 400, "presigned requires an s3 node");
  if (mode == "cdn" && !IsHTTPURL(req.cdn_url)) return kit::WriteError(w, 400, "cdn mode requires an http(s) cdn_url");
  // Mode and both URLs are written together, so a caller must resend a URL it wants to keep:
  // switching to proxy with empty URLs stores them empty.
  if (!q.SetStorageNodeServeMode(r.Context(), {*id, mode, kit::TrimSpace(req.public_url), kit::TrimSpace(req.cdn_url)}))
    return kit::WriteError(w, 500, "update failed");
  Audit(r, "platform.storage.serve_mode", id->String());
  kit::WriteJSON(w, 200, answers::StorageServeMode{mode});
}

void StorageNodesGroup::SetRole(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  StorageRoleRequest req;
  if (!kit::DecodeBody(r, req, kRoleBody)) return kit::WriteError(w, 400, "invalid body");
  // Unlike enrolment, a role change refuses an unknown name, so a typing error cannot turn a
  // stream node into combo.
  std::string role = kit::TrimSpace(req.role);
  if (role != "combo" && role != "stream" && role != "store")
    return kit::WriteError(w, 400, "role must be combo|stream|store");
  auto& q = store_->queries;
  auto n = q.SetStorageNodeRole(r.Context(), {*id, role});
  if (!n) return kit::WriteError(w, 500, "update failed");
  if (*n == 0) return kit::WriteError(w, 404, "node not found");
  Audit(r, "platform.storage.role", id->String());
  auto row = q.GetStorageNode(r.Context(), *id);
  if (!row) return kit::WriteJSON(w, 200, answers::StorageNodeRole{*id, role});
  kit::WriteJSON(w, 200, StorageNodeView(*row));
}

void StorageNodesGroup::Delete(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto st = store_->queries.DeleteStorageNode(r.Context(), *id);
  if (!st) {
    // 23503 is PostgreSQL's foreign key violation. The database itself refuses to delete a
    // referenced node, which makes this a conflict the operator can resolve rather than a server
    // error.
    if (st.error().sqlstate() == "23503")
      return kit::WriteError(w, 409,
                             "node is still referenced (assets on it or a tenant pin); drain assets and unpin first");
    return kit::WriteError(w, 500, "delete failed");
  }
  if (*st == 0) return kit::WriteError(w, 404, "node not found");
  Audit(r, "platform.storage.node_delete", id->String());
  kit::WriteNoContent(w);
}

// A failed read, a missing setting and an empty one all show least_full.
void StorageNodesGroup::GetStrategy(ResponseWriter& w, Request& r) {
  auto v = store_->queries.GetSetting(r.Context(), kStrategyKey);
  std::string strategy = v && !v->empty() ? *v : std::string("least_full");
  kit::WriteJSON(w, 200, answers::StorageStrategy{strategy});
}

void StorageNodesGroup::SetStrategy(ResponseWriter& w, Request& r) {
  SetStorageStrategyRequest req;
  if (!kit::DecodeBody(r, req, kBody)) return kit::WriteError(w, 400, "invalid body");
  std::string s = kit::TrimSpace(req.strategy);
  if (s != "least_full" && s != "round_robin" && s != "first_available")
    return kit::WriteError(w, 400, "strategy must be least_full, round_robin, or first_available");
  if (!store_->queries.SetSetting(r.Context(), {kStrategyKey, s})) return kit::WriteError(w, 500, "set failed");
  Audit(r, "platform.storage.strategy", s);
  kit::WriteJSON(w, 200, answers::StorageStrategy{s});
}

void StorageNodesGroup::SetTenantPin(ResponseWriter& w, Request& r) {
  // Parsed here and not by PathID, so the error can say that it is the tenant's id that is wrong.
  auto tenant = Uuid::Parse(r.PathValue("id"));
  if (!tenant) return kit::WriteError(w, 400, "invalid tenant id");
  SetTenantPinRequest req;
  if (!kit::DecodeBody(r, req, kBody)) return kit::WriteError(w, 400, "invalid body");
  auto& q = store_->queries;
  std::string node = req.node_id ? kit::TrimSpace(*req.node_id) : std::string();
  // Clearing returns before the node lookup, since there is no node to check.
  if (node.empty()) {
    if (!q.DeleteTenantPin(r.Context(), *tenant)) return kit::WriteError(w, 500, "clear pin failed");
    Audit(r, "platform.storage.tenant_pin", tenant->String());
    return kit::WriteNoContent(w);
  }
  auto node_id = Uuid::Parse(node);
  if (!node_id) return kit::WriteError(w, 400, "invalid node_id");
  // Looked up first so that an unknown node is answered as bad input instead of a failed write.
  if (!q.GetStorageNode(r.Context(), *node_id)) return kit::WriteError(w, 400, "node not found");
  if (!q.SetTenantPin(r.Context(), {*tenant, *node_id})) return kit::WriteError(w, 500, "set pin failed");
  Audit(r, "platform.storage.tenant_pin", tenant->String());
  kit::WriteNoContent(w);
}

}  // namespace vostrel::api
