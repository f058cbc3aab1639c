// Remote worker and edge nodes: registration, listing, switching and
// deletion by the operator, and the bearer-token guards of the brokers.
// Both node tables are platform tables: everything runs on the bare pool.
#include "api/guards.h"
#include "api/misc_common.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

namespace {

// Lets the platform operator manage two parallel kinds of node, worker and edge, through twin sets
// of handlers over separate queries. Registration validates a label, creates a token, stores its
// hash and returns the plain token in that one answer; the guards later hash what a node presents
// and look for the same value. Status changes and deletions go by the id in the path. Shared
// helpers answer their own errors and return false, so a caller must then return without writing
// anything more. Changes are audited after the query has succeeded and before the answer is sent.
constexpr int64_t kRegisterCap = 16384;
// A body over its cap fails in readBody and is answered 400, like one that does not decode.
constexpr int64_t kStatusCap = 4096;
// The storage-node label of the API host's own storage; a remote node
// carrying it would be mistaken for the parent in listings and logs.
constexpr std::string_view kReservedLabel = "__parent__";

// Body of both registration routes. The label is taken raw here; trimming and checks follow in
// prepareRegistration.
struct LabelBody {
  std::string label;
  VOSTREL_FIELDS(label)
};
struct StatusBody {
  std::string status;
  VOSTREL_FIELDS(status)
};

wire::Json timeJSON(const Time& t) { return wire::Json(t); }

// Builds the listing entry of a worker. Neither the token nor its hash is put in it, so a listing
// cannot give a lost token back.
wire::Json workerNodeJSON(const store::WorkerNode& n) {
  auto o = wire::Json::Object({{"id", n.id.String()},
                               {"label", n.label},
                               {"status", n.status},
                               {"hostname", n.hostname},
                               {"os", n.os},
                               {"version", n.version},
                               {"encoder", n.encoder},
                               {"gpu", n.gpu}});
  // A node without a recorded contact has no last_seen_at key at all, so clients must accept its
  // absence; last_seen_ip is written regardless.
  if (n.last_seen_at) o.add("last_seen_at", timeJSON(*n.last_seen_at));
  o.add("last_seen_ip", n.last_seen_ip);
  o.add("jobs_done", n.jobs_done);
  o.add("jobs_failed", n.jobs_failed);
  o.add("created_at", timeJSON(n.created_at));
  return o;
}

// The edge counterpart carries public_url and region, and has no os, encoder, gpu or job counts.
wire::Json edgeNodeJSON(const store::EdgeNode& n) {
  auto o = wire::Json::Object({{"id", n.id.String()},
                               {"label", n.label},
                               {"status", n.status},
                               {"hostname", n.hostname},
                               {"version", n.version},
                               {"public_url", n.public_url},
                               {"region", n.region}});
  if (n.last_seen_at) o.add("last_seen_at", timeJSON(*n.last_seen_at));
  o.add("last_seen_ip", n.last_seen_ip);
  o.add("created_at", timeJSON(n.created_at));
  return o;
}

// What differs between the twins.
struct Twin {
  // Goes in front of the generated token. The guards test for the same text, so a change here must
  // be made there too, and tokens already issued would stop matching.
  const char* prefix;
  const char* kind;  // "worker" or "edge"
  // Returned to the operator along with the new token.
  const char* instructions;
};
constexpr Twin kWorker{"vwk_", "worker",
                       "Run the generated installer on the worker host. The broker token is baked in and shown only "
                       "once; storage access is granted per job."};
constexpr Twin kEdge{"vek_", "edge", "Run the generated installer on the edge host. The edge token is baked in and shown only once."};

// Steps 1-4 of registration: the trimmed label and a fresh token with its
// hash; false after answering.
bool prepareRegistration(ResponseWriter& w, Request& r, const Twin& t, std::string& label, std::string& token,
                         std::string& hash) {
  LabelBody in;
  if (!misc::readBody(r, kRegisterCap, in)) {
    writeError(w, 400, "invalid body");
    return false;
  }
  // Trimming comes before the checks: a label of blanks counts as empty, " __parent__ " is still
  // caught as reserved, and the trimmed form is what gets stored.
  label = misc::trimSpace(in.label);
  if (label.empty() || label.size() > 80) {
    writeError(w, 400, "label required (1-80 chars)");
    return false;
  }
  if (label == kReservedLabel) {
    writeError(w, 400, "label \"__parent__\" is reserved");
    return false;
  }
  // Generated last, so a request with a bad label never reaches the token generator.
  auto tok = signup::Token();
  if (!tok) {
    writeError(w, 500, "token gen failed");
    return false;
  }
  token = std::string(t.prefix) + tok->token;
  // Hashes prefix and token together, because the guards hash the full string the node sends.
  // Hashing the bare token would make every lookup miss.
  hash = signup::HashToken(token);
  return true;
}

// This answer is the one place where the plain token leaves the server; the create query was given
// just the hash.
void answerRegistered(ResponseWriter& w, const Twin& t, const Uuid& id, const std::string& label,
                      const std::string& token) {
  misc::answer(w, 201, wire::Json::Object({{"id", id.String()},
                                           {"label", label},
                                           {"token", token},
                                           {"instructions", t.instructions}}));
}

// Steps 1-3 of a status change; false after answering.
bool readStatusChange(ResponseWriter& w, Request& r, Uuid& id, std::string& status) {
  // The id is checked before the body is read, so a request with both wrong is told "invalid id".
  auto pid = misc::pathUUID(r, "id");
  if (!pid) {
    writeError(w, 400, "invalid id");
    return false;
  }
  StatusBody in;
  if (!misc::readBody(r, kStatusCap, in)) {
    writeError(w, 400, "invalid body");
    return false;
  }
  // The match is exact: "Active" or " active" is refused, and just these two spellings can reach
  // the store.
  if (in.status != "active" && in.status != "disabled") {
    writeError(w, 400, "status must be active or disabled");
    return false;
  }
  // The outputs are set once everything has passed; after a false return they still hold the
  // caller's initial values.
  id = *pid;
  status = in.status;
  return true;
}
}  // namespace

// The node guards live with the route guards; these names serve the groups
// still inside the class.
const store::WorkerNode* Server::workerNode(const Request& r) { return Guards::WorkerNodeOf(r); }
const store::EdgeNode* Server::edgeNode(const Request& r) { return Guards::EdgeNodeOf(r); }
// Both wrappers pass the handler on to the guards object, which keeps the token logic in one
// place.
Handler Server::workerAuthMiddleware(Handler next) { return guards().WorkerHandler(std::move(next)); }
Handler Server::edgeAuthMiddleware(Handler next) { return guards().EdgeHandler(std::move(next)); }

void Server::mount_nodes() {
  // Without a JWT configuration none of these routes is registered.
  if (!deps_.JWT) return;
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  // Adapts a member function pointer to a Handler. It captures this, so the server must outlive
  // its routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Reads need the platform login alone; routes that change something add the CSRF check. A new
  // changing route belongs with the changer list.
  std::vector<Middleware> reader{op}, changer{op, csrfMiddleware};
  handle("GET /v1/platform/workers", chain(h(&Server::listWorkerNodesHandler), reader));
  handle("POST /v1/platform/workers", chain(h(&Server::registerWorkerNodeHandler), changer));
  handle("POST /v1/platform/workers/{id}/status", chain(h(&Server::setWorkerNodeStatusHandler), changer));
  handle("DELETE /v1/platform/workers/{id}", chain(h(&Server::deleteWorkerNodeHandler), changer));
  handle("GET /v1/platform/edges", chain(h(&Server::listEdgeNodesHandler), reader));
  handle("POST /v1/platform/edges", chain(h(&Server::registerEdgeNodeHandler), changer));
  handle("POST /v1/platform/edges/{id}/status", chain(h(&Server::setEdgeNodeStatusHandler), changer));
  handle("DELETE /v1/platform/edges/{id}", chain(h(&Server::deleteEdgeNodeHandler), changer));
  handle("GET /v1/platform/playback-pubkey", chain(h(&Server::getPlaybackPubKeyHandler), reader));
}

void Server::listWorkerNodesHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListWorkerNodes(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  // With no rows the answer still holds an empty "workers" array, so clients can iterate without
  // testing for the key.
  auto arr = wire::Json::Array();
  for (auto& n : *rows) arr.push(workerNodeJSON(n));
  misc::answer(w, 200, wire::Json::Object({{"workers", std::move(arr)}}));
}

void Server::listEdgeNodesHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListEdgeNodes(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  auto arr = wire::Json::Array();
  for (auto& n : *rows) arr.push(edgeNodeJSON(n));
  misc::answer(w, 200, wire::Json::Object({{"edges", std::move(arr)}}));
}

// The input is checked before the store, so a bad label gets 400 even where no store is
// configured. A valid one then gets 503, and its unused token is dropped.
void Server::registerWorkerNodeHandler(ResponseWriter& w, Request& r) {
  std::string label, token, hash;
  if (!prepareRegistration(w, r, kWorker, label, token, hash)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Takes the hash, not the token. The id in the audit record and the answer comes from the
  // created row.
  auto row = deps_.Store->Queries.CreateWorkerNode(r.Context(), label, hash);
  if (!row) return writeError(w, 500, "create failed");
  auditPlatform(r, "platform.worker.register", row->id.String());
  answerRegistered(w, kWorker, row->id, label, token);
}

void Server::registerEdgeNodeHandler(ResponseWriter& w, Request& r) {
  std::string label, token, hash;
  if (!prepareRegistration(w, r, kEdge, label, token, hash)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto row = deps_.Store->Queries.CreateEdgeNode(r.Context(), label, hash);
  if (!row) return writeError(w, 500, "create failed");
  auditPlatform(r, "platform.edge.register", row->id.String());
  answerRegistered(w, kEdge, row->id, label, token);
}

// Validation, the store check, the update, the audit record and the answer run in that order; a
// failed update returns 500 and leaves no audit record.
void Server::setWorkerNodeStatusHandler(ResponseWriter& w, Request& r) {
  Uuid id;
  std::string status;
  if (!readStatusChange(w, r, id, status)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.SetWorkerNodeStatus(r.Context(), {.id = id, .status = status}))
    return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.worker.status", id.String());
  // Echoes the requested status; the row is not read back.
  misc::answer(w, 200, wire::Json::Object({{"status", status}}));
}

void Server::setEdgeNodeStatusHandler(ResponseWriter& w, Request& r) {
  Uuid id;
  std::string status;
  if (!readStatusChange(w, r, id, status)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.SetEdgeNodeStatus(r.Context(), {.id = id, .status = status}))
    return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.edge.status", id.String());
  misc::answer(w, 200, wire::Json::Object({{"status", status}}));
}

// Takes no body: the path id is the whole input, and a malformed one is refused before the store
// is consulted.
void Server::deleteWorkerNodeHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.DeleteWorkerNode(r.Context(), *id)) return writeError(w, 500, "delete failed");
  auditPlatform(r, "platform.worker.delete", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "deleted"}}));
}

void Server::deleteEdgeNodeHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.DeleteEdgeNode(r.Context(), *id)) return writeError(w, 500, "delete failed");
  auditPlatform(r, "platform.edge.delete", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "deleted"}}));
}

// Needs no store, so it answers 200 where the listings would give 503. The key is sent as
// configured.
void Server::getPlaybackPubKeyHandler(ResponseWriter& w, Request&) {
  misc::answer(w, 200, wire::Json::Object({{"public_key", deps_.PlaybackPubKey}}));
}

}  // namespace vostrel::api
