/*
 * The operators' HTTP API for storage nodes, the placement strategy and tenant pins.
 * mount_storagenodes binds the routes, and the handlers share one order: check the store, parse
 * the id and body, validate, write through Queries, audit, answer. The audit entry therefore
 * follows a successful write. Registration does the most: it also creates read-token keys and, for
 * agent nodes, certificates signed by a platform authority that is made on first need.
 */
#include <chrono>

#include "api/acct.h"
#include "api/misc_common.h"
#include "api/server.h"
#include "mtls/mtls.h"
#include "readtoken/readtoken.h"
#include "safehttp/safehttp.h"
#include "store/queries.h"
#include "store/store.h"
#include "storagerouter/storagerouter.h"
#include "wire/json.h"

namespace vostrel::api {

namespace {
constexpr int64_t kBody = 65536;
constexpr int64_t kRoleBody = 16384;
// Reading and writing the strategy share this key. Under a changed key a saved choice would no
// longer be found, and the reader would report its default.
constexpr const char* kStrategyKey = "storage_placement_strategy";

// The s3_ fields matter only for kind "s3" and host only for kind "agent"; label, kind and role
// are used for both.
struct registerStorageNodeRequest {
  std::string label, kind, host, role;
  std::string s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret_key;
  VOSTREL_FIELDS(label, kind, host, role, s3_bucket, s3_region, s3_endpoint, s3_access_key, s3_secret_key)
};
struct setAcceptWritesRequest {
  bool accept = false;
  VOSTREL_FIELDS(accept)
};
struct serveModeRequest {
  std::string serve_mode, public_url, cdn_url;
  VOSTREL_FIELDS(serve_mode, public_url, cdn_url)
};
struct roleRequest {
  std::string role;
  VOSTREL_FIELDS(role)
};
struct setStorageStrategyRequest {
  std::string strategy;
  VOSTREL_FIELDS(strategy)
};
// A missing node_id and a blank one mean the same here: remove the tenant's pin.
struct setTenantPinRequest {
  std::optional<std::string> node_id;
  VOSTREL_FIELDS(node_id)
};

// Names each field it exposes, so the S3 credentials, the client key and the private read key that
// registration saves stay out of the replies. A new field is invisible to operators until it is
// added here. A row with an empty role is shown as "combo", the same default that registration
// applies.
wire::Json toStorageNodeView(const store::StorageNode& n) {
  // Keeps its default value for a node that has no health time yet; otherwise it holds whole
  // milliseconds since the clock's epoch, so 1.5 seconds gives 1500.
  wire::Json last;
  if (n.last_health_at)
    last = wire::Json(static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(n.last_health_at->time_since_epoch()).count()));
  return wire::Json::Object({{"id", n.id.String()},
                             {"label", n.label},
                             {"kind", n.kind},
                             {"url", n.url},
                             {"accept_writes", n.accept_writes},
                             {"healthy", n.healthy},
                             {"disk_total", n.disk_total},
                             {"disk_used", n.disk_used},
                             {"disk_free", n.disk_free},
                             {"last_health_at", std::move(last)},
                             {"serve_mode", n.serve_mode},
                             {"public_url", n.public_url},
                             {"cdn_url", n.cdn_url},
                             {"read_token_pub", n.read_token_pub},
                             {"role", n.role.empty() ? std::string("combo") : n.role}});
}

void answer(ResponseWriter& w, int status, const wire::Json& j) { writeRawJSON(w, status, j.Dump()); }
}  // namespace

// The lenient reading used at registration: " store " becomes "store", while an empty or unknown
// role silently becomes "combo". setStorageRoleHandler does not use it, because there a wrong role
// has to be reported.
std::string Server::normalizeStorageRole(std::string_view role) {
  std::string r = misc::trimSpace(role);
  return r == "combo" || r == "stream" || r == "store" ? r : "combo";
}

// Trims before validating, just as setStorageServeModeHandler trims before saving, so the text
// that was checked is the text that is stored.
bool Server::isHTTPURL(std::string_view s) { return safehttp::ValidateURL(misc::trimSpace(s)).has_value(); }

void Server::mount_storagenodes() {
  // Without a JWT issuer none of these routes is registered.
  if (!deps_.JWT) return;
  // Turns a member function into a Handler bound to this server, which must outlive the routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  // Added to each route that changes something; the two GET routes carry the operator check alone.
  // A new route that writes needs both.
  Middleware csrf = acct::csrf();
  handle("GET /v1/platform/storage/nodes", chain(h(&Server::listStorageNodesHandler), {op}));
  handle("POST /v1/platform/storage/nodes", chain(h(&Server::registerStorageNodeHandler), {op, csrf}));
  handle("POST /v1/platform/storage/nodes/{id}/accept-writes",
         chain(h(&Server::setNodeAcceptWritesHandler), {op, csrf}));
  handle("PUT /v1/platform/storage/nodes/{id}/serve-mode", chain(h(&Server::setStorageServeModeHandler), {op, csrf}));
  handle("PUT /v1/platform/storage/nodes/{id}/role", chain(h(&Server::setStorageRoleHandler), {op, csrf}));
  handle("DELETE /v1/platform/storage/nodes/{id}", chain(h(&Server::deleteStorageNodeHandler), {op, csrf}));
  handle("GET /v1/platform/storage/strategy", chain(h(&Server::getStorageStrategyHandler), {op}));
  handle("PUT /v1/platform/storage/strategy", chain(h(&Server::setStorageStrategyHandler), {op, csrf}));
  handle("PUT /v1/platform/tenants/{id}/storage-pin", chain(h(&Server::setTenantStoragePinHandler), {op, csrf}));
}

void Server::listStorageNodesHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListStorageNodes(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  auto arr = wire::Json::Array();
  for (auto& n : *rows) arr.push(toStorageNodeView(n));
  answer(w, 200, arr);
}

// Validates the common fields, creates the read-token keys, then splits by kind. An s3 node is
// saved straight away and answered with the ordinary view. An agent node first needs certificates,
// and its reply differs because it hands over the secrets to install on the node.
void Server::registerStorageNodeHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  registerStorageNodeRequest req;
  if (!acct::decodeBody(r, req, kBody)) return writeError(w, 400, "invalid body");
  std::string label = misc::trimSpace(req.label), kind = misc::trimSpace(req.kind), host = misc::trimSpace(req.host);
  std::string role = normalizeStorageRole(req.role);
  if (label.empty()) return writeError(w, 400, "label is required");
  // The parent label makes the router send the node's keys to this host's own
  // storage; a remote node under it would have its objects written elsewhere.
  if (label == storagerouter::kParentLabel) return writeError(w, 400, "label __parent__ is reserved");
  if (kind != "agent" && kind != "s3") return writeError(w, 400, "kind must be agent or s3");
  // Made for both kinds of node. Both halves are saved with the row, and only the public one is
  // sent out.
  auto keys = readtoken::GenerateKeypair();
  if (!keys) return writeError(w, 500, "read key gen failed");
  const Context& ctx = r.Context();
  auto& q = deps_.Store->Queries;

  if (kind == "s3") {
    std::string bucket = misc::trimSpace(req.s3_bucket);
    if (bucket.empty()) return writeError(w, 400, "s3_bucket is required for s3 nodes");
    // The values are positional and must keep the order of the agent row below. The four empty
    // strings stand where that row has its URL, client certificate, client key and authority
    // certificate.
    auto row = q.CreateStorageNode(ctx, {label, "s3", "", "", "", "", bucket, req.s3_region, req.s3_endpoint,
                                         req.s3_access_key, req.s3_secret_key, keys->pub, keys->priv, role});
    if (!row) return writeError(w, 500, "create node failed");
    auditStorage(r, "platform.storage.node_register", row->id.String());
    return answer(w, 201, toStorageNodeView(*row));
  }

  if (host.empty()) return writeError(w, 400, "host is required for agent nodes");
  auto ca = q.GetPlatformCA(ctx);
  // Any failed read leads here, not only a missing row; an authority that does exist is kept by
  // the insert.
  if (!ca) {
    auto fresh = mtls::GenerateCA();
    if (!fresh) return writeError(w, 500, "ca generation failed");
    // The insert keeps an existing row, so racing enrolments share one authority.
    if (!q.SetPlatformCA(ctx, {fresh->cert, fresh->key})) return writeError(w, 500, "ca persist failed");
    // Read back instead of using the fresh pair: if another request stored its authority first,
    // certificates signed with ours would not verify against the one that was kept.
    ca = q.GetPlatformCA(ctx);
    if (!ca) return writeError(w, 500, "ca persist failed");
  }
  // The certificate is issued for the same host that goes into the URL, so the name the platform
  // connects to is the name the node proves. The scheme and port are added around it below, so
  // host is expected to be bare.
  auto server = mtls::IssueServerCert(ca->cert, ca->key, {host});
  if (!server) return writeError(w, 500, "server cert issue failed");
  auto client = mtls::IssueClientCert(ca->cert, ca->key, "platform-client-" + label);
  if (!client) return writeError(w, 500, "client cert issue failed");
  std::string url = "https://" + host + ":9443";
  // The row keeps the platform's side: the client certificate and key, and the authority
  // certificate to check the node with. The node's own certificate and key are not passed to it;
  // they exist only in the reply below and cannot be fetched again later.
  auto row = q.CreateStorageNode(
      ctx, {label, "agent", url, client->cert, client->key, ca->cert, "", "", "", "", "", keys->pub, keys->priv, role});
  if (!row) return writeError(w, 500, "create node failed");
  auditStorage(r, "platform.storage.node_register", row->id.String());
  answer(w, 201,
         wire::Json::Object({{"id", row->id.String()},
                             {"label", row->label},
                             {"kind", "agent"},
                             {"url", row->url},
                             {"node_cert", server->cert},
                             {"node_key", server->key},
                             {"ca_cert", ca->cert},
                             {"client_cert", client->cert},
                             {"read_token_pub", keys->pub},
                             {"instructions",
                              "Place node_cert at VOSTREL_STORE_CERT, node_key at VOSTREL_STORE_KEY, ca_cert at "
                              "VOSTREL_STORE_CA on the node, then run vostrel-store. These secrets are shown only "
                              "once."}}));
}

void Server::setNodeAcceptWritesHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  setAcceptWritesRequest req;
  if (!acct::decodeBody(r, req, kBody)) return writeError(w, 400, "invalid body");
  auto& q = deps_.Store->Queries;
  if (!q.SetStorageNodeAcceptWrites(r.Context(), {*id, req.accept})) return writeError(w, 500, "update failed");
  auditStorage(r, "platform.storage.accept_writes", id->String());
  // Reads the row again so that the reply shows what is stored. If that read fails, the update has
  // already been made, so the answer is still 200, with just the id and the new value.
  auto row = q.GetStorageNode(r.Context(), *id);
  if (!row) return answer(w, 200, wire::Json::Object({{"id", id->String()}, {"accept_writes", req.accept}}));
  answer(w, 200, toStorageNodeView(*row));
}

void Server::setStorageServeModeHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  serveModeRequest req;
  if (!acct::decodeBody(r, req, kBody)) return writeError(w, 400, "invalid body");
  const std::string& mode = req.serve_mode;
  if (mode != "proxy" && mode != "presigned" && mode != "token" && mode != "cdn")
    return writeError(w, 400, "serve_mode must be proxy|presigned|token|cdn");
  auto& q = deps_.Store->Queries;
  // Loaded before the checks on the mode because "presigned" depends on the node's kind. An
  // unknown id is thus answered with 404 before any complaint about URLs.
  auto node = q.GetStorageNode(r.Context(), *id);
  if (!node) return writeError(w, 404, "node not found");
  // Each mode requires only what it serves from: "token" the public_url, "cdn" the cdn_url,
  // "presigned" an s3 node, and "proxy" nothing more.
  if (mode == "token" && !isHTTPURL(req.public_url))
    return writeError(w, 400, "token mode requires an http(s) public_url");
  if (mode == "presigned" && node->kind != "s3") return writeError(w, 400, "presigned requires an s3 node");
  if (mode == "cdn" && !isHTTPURL(req.cdn_url)) return writeError(w, 400, "cdn mode requires an http(s) cdn_url");
  // Both URLs are written whatever the mode, so one left out of the body is cleared. Switching to
  // "proxy" with only serve_mode given stores two empty URLs; a client that wants to keep them has
  // to send them again.
  if (!q.SetStorageNodeServeMode(r.Context(),
                                 {*id, mode, misc::trimSpace(req.public_url), misc::trimSpace(req.cdn_url)}))
    return writeError(w, 500, "update failed");
  auditStorage(r, "platform.storage.serve_mode", id->String());
  answer(w, 200, wire::Json::Object({{"serve_mode", mode}}));
}

void Server::setStorageRoleHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  roleRequest req;
  if (!acct::decodeBody(r, req, kRoleBody)) return writeError(w, 400, "invalid body");
  std::string role = misc::trimSpace(req.role);
  // Strict, unlike registration: a misspelt role gets a 400 and leaves the node as it is, where
  // the lenient reading would turn it into "combo".
  if (role != "combo" && role != "stream" && role != "store")
    return writeError(w, 400, "role must be combo|stream|store");
  auto& q = deps_.Store->Queries;
  if (!q.SetStorageNodeRole(r.Context(), {*id, role})) return writeError(w, 500, "update failed");
  auditStorage(r, "platform.storage.role", id->String());
  // As with accept-writes, a failed read here does not undo the update, so a short 200 is sent.
  auto row = q.GetStorageNode(r.Context(), *id);
  if (!row) return answer(w, 200, wire::Json::Object({{"id", id->String()}, {"role", role}}));
  answer(w, 200, toStorageNodeView(*row));
}

void Server::deleteStorageNodeHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  auto st = deps_.Store->Queries.DeleteStorageNode(r.Context(), *id);
  if (!st) {
    // SQLSTATE 23503 is a foreign key violation. The database itself decides whether the node is
    // still in use, so no separate check can be overtaken by an asset or pin added in between. The
    // 409 tells the operator what to clear first.
    if (st.error().sqlstate() == "23503")
      return writeError(w, 409,
                        "node is still referenced (assets on it or a tenant pin); drain assets and unpin first");
    return writeError(w, 500, "delete failed");
  }
  auditStorage(r, "platform.storage.node_delete", id->String());
  w.WriteHeader(204);
}

void Server::getStorageStrategyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto v = deps_.Store->Queries.GetSetting(r.Context(), kStrategyKey);
  // An unset, empty or unreadable setting is reported as "least_full".
  std::string strategy = v && !v->empty() ? *v : std::string("least_full");
  answer(w, 200, wire::Json::Object({{"strategy", strategy}}));
}

void Server::setStorageStrategyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  setStorageStrategyRequest req;
  if (!acct::decodeBody(r, req, kBody)) return writeError(w, 400, "invalid body");
  std::string s = misc::trimSpace(req.strategy);
  if (s != "least_full" && s != "round_robin" && s != "first_available")
    return writeError(w, 400, "strategy must be least_full, round_robin, or first_available");
  if (!deps_.Store->Queries.SetSetting(r.Context(), {kStrategyKey, s})) return writeError(w, 500, "set failed");
  // There is no row id to audit here, so the chosen strategy is recorded in its place.
  auditStorage(r, "platform.storage.strategy", s);
  answer(w, 200, wire::Json::Object({{"strategy", s}}));
}

void Server::setTenantStoragePinHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = misc::pathUUID(r, "id");
  if (!tenant) return writeError(w, 400, "invalid tenant id");
  setTenantPinRequest req;
  if (!acct::decodeBody(r, req, kBody)) return writeError(w, 400, "invalid body");
  auto& q = deps_.Store->Queries;
  // A missing value and one of spaces only both end up empty, and take the branch that removes the
  // pin.
  std::string node = req.node_id ? misc::trimSpace(*req.node_id) : std::string();
  if (node.empty()) {
    if (!q.DeleteTenantPin(r.Context(), *tenant)) return writeError(w, 500, "clear pin failed");
    auditStorage(r, "platform.storage.tenant_pin", tenant->String());
    return w.WriteHeader(204);
  }
  auto node_id = Uuid::Parse(node);
  if (!node_id) return writeError(w, 400, "invalid node_id");
  // Looked up first so that an unknown node is answered with 400 before any pin is written.
  if (!q.GetStorageNode(r.Context(), *node_id)) return writeError(w, 400, "node not found");
  if (!q.SetTenantPin(r.Context(), {*tenant, *node_id})) return writeError(w, 500, "set pin failed");
  auditStorage(r, "platform.storage.tenant_pin", tenant->String());
  w.WriteHeader(204);
}

}  // namespace vostrel::api
