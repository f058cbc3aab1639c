// Both node tables are platform tables: everything runs on the bare pool.
#include "api/platform/nodes.h"

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr int64_t kRegisterCap = 16384;
constexpr int64_t kStatusCap = 4096;
// The storage-node label of the API host's own storage; a remote node
// carrying it would be mistaken for the parent in listings and logs.
constexpr std::string_view kReservedLabel = "__parent__";

struct LabelBody {
  std::string label;
  VOSTREL_FIELDS(label)
};
struct NodeStatusBody {
  std::string status;
  VOSTREL_FIELDS(status)
};

// Fields are matched by position, so two neighbours of the same type could be swapped without a
// compile error and mix up the answer. EdgeNodeView works the same way.
answers::WorkerNode WorkerNodeView(const store::WorkerNode& n) {
  return {n.id,  n.label,        n.status,       n.hostname,  n.os,          n.version,   n.encoder,
          n.gpu, n.last_seen_at, n.last_seen_ip, n.jobs_done, n.jobs_failed, n.created_at};
}

answers::EdgeNode EdgeNodeView(const store::EdgeNode& n) {
  return {n.id,         n.label,  n.status,       n.hostname,     n.version,
          n.public_url, n.region, n.last_seen_at, n.last_seen_ip, n.created_at};
}

// What differs between the twins.
struct Twin {
  // Goes in front of the generated token, so a worker's token and an edge's can be told apart on
  // sight.
  const char* prefix;
  const char* instructions;
};
constexpr Twin kWorker{"vwk_",
                       "Run the generated installer on the worker host. The broker token is baked in and shown only "
                       "once; storage access is granted per job."};
constexpr Twin kEdge{"vek_",
                     "Run the generated installer on the edge host. The edge token is baked in and shown only once."};

// The trimmed label and a fresh token with its hash; false after answering.
bool PrepareRegistration(ResponseWriter& w, Request& r, const Twin& t, std::string& label, std::string& token,
                         std::string& hash) {
  // Nothing is stored in this step: it fills the three out parameters, and they are meaningful
  // only when it returns true.
  LabelBody in;
  if (!kit::DecodeBody(r, in, kRegisterCap)) {
    kit::WriteError(w, 400, "invalid body");
    return false;
  }
  // Trimmed before the checks, so a label of blanks counts as empty and " __parent__ " is caught
  // as reserved. A label of 80 ASCII letters passes, one of 81 does not.
  label = kit::TrimSpace(in.label);
  if (label.empty() || label.size() > 80) {
    kit::WriteError(w, 400, "label required (1-80 chars)");
    return false;
  }
  if (label == kReservedLabel) {
    kit::WriteError(w, 400, "label \"__parent__\" is reserved");
    return false;
  }
  auto tok = signup::Token();
  if (!tok) {
    kit::WriteError(w, 500, "token gen failed");
    return false;
  }
  token = std::string(t.prefix) + tok->token;
  // The hash covers the prefix too: a generated part "abc" for a worker gives the hash of
  // "vwk_abc". Whatever compares hashes later must therefore be given the whole token, prefix
  // included.
  hash = signup::HashToken(token);
  return true;
}

// The plain token leaves with this answer. The create queries are handed its hash alone, so it
// cannot be looked up again for an operator who lost it.
void AnswerRegistered(ResponseWriter& w, const Twin& t, const Uuid& id, const std::string& label,
                      const std::string& token, const NodeInstallers& inst) {
  kit::WriteJSON(w, 201, answers::RegisteredNode{id, label, token, t.instructions, inst.broker_url, inst.release_base});
}

// The id and the new status of a status change; nullopt after answering.
std::optional<std::pair<Uuid, std::string>> ReadStatusChange(ResponseWriter& w, Request& r) {
  // The id is read before the body, so a bad id is answered first, whatever the body holds.
  auto id = kit::PathID(w, r);
  if (!id) return std::nullopt;
  NodeStatusBody in;
  if (!kit::DecodeBody(r, in, kStatusCap)) {
    kit::WriteError(w, 400, "invalid body");
    return std::nullopt;
  }
  // Compared exactly, without trimming or case folding: "Active" and "active " are both refused.
  if (in.status != "active" && in.status != "disabled") {
    kit::WriteError(w, 400, "status must be active or disabled");
    return std::nullopt;
  }
  return std::pair{*id, in.status};
}
}  // namespace

// The two registration routes add kit::NoStore() because their answers carry a plain token that
// must not stay in a cache. The routes that change something ask for the CSRF guard on top of the
// operator's.
void NodesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // The handlers keep the bare this pointer, so the group must outlive the routes it is mounted
  // on.
  auto h = [this](void (NodesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/workers", {g.Operator()}, h(&NodesGroup::ListWorkers));
  routes.Handle("POST /v1/platform/workers", {g.Operator(), Guards::CSRF(), kit::NoStore()},
                h(&NodesGroup::RegisterWorker));
  routes.Handle("POST /v1/platform/workers/{id}/status", {g.Operator(), Guards::CSRF()},
                h(&NodesGroup::SetWorkerStatus));
  routes.Handle("DELETE /v1/platform/workers/{id}", {g.Operator(), Guards::CSRF()}, h(&NodesGroup::DeleteWorker));
  routes.Handle("GET /v1/platform/edges", {g.Operator()}, h(&NodesGroup::ListEdges));
  routes.Handle("POST /v1/platform/edges", {g.Operator(), Guards::CSRF(), kit::NoStore()},
                h(&NodesGroup::RegisterEdge));
  routes.Handle("POST /v1/platform/edges/{id}/status", {g.Operator(), Guards::CSRF()}, h(&NodesGroup::SetEdgeStatus));
  routes.Handle("DELETE /v1/platform/edges/{id}", {g.Operator(), Guards::CSRF()}, h(&NodesGroup::DeleteEdge));
  routes.Handle("GET /v1/platform/playback-pubkey", {g.Operator()}, h(&NodesGroup::PlaybackPubKey));
}

void NodesGroup::ListWorkers(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListWorkerNodes(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::WorkerNodes out;
  out.workers.reserve(rows->size());
  for (const auto& n : *rows) out.workers.push_back(WorkerNodeView(n));
  kit::WriteJSON(w, 200, out);
}

void NodesGroup::ListEdges(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListEdgeNodes(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::EdgeNodes out;
  out.edges.reserve(rows->size());
  for (const auto& n : *rows) out.edges.push_back(EdgeNodeView(n));
  kit::WriteJSON(w, 200, out);
}

// The order matters: label and token are prepared, the row is created, and only then come the
// audit and the answer, which both need the new row's id. A failed preparation has already
// answered.
void NodesGroup::RegisterWorker(ResponseWriter& w, Request& r) {
  std::string label, token, hash;
  if (!PrepareRegistration(w, r, kWorker, label, token, hash)) return;
  auto row = store_->queries.CreateWorkerNode(r.Context(), label, hash);
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.worker.register", row->id.String());
  AnswerRegistered(w, kWorker, row->id, label, token, installers_);
}

void NodesGroup::RegisterEdge(ResponseWriter& w, Request& r) {
  std::string label, token, hash;
  // kEdge has to go to both PrepareRegistration and AnswerRegistered; mixing the twins would hand
  // out an edge token with a worker's prefix or instructions.
  if (!PrepareRegistration(w, r, kEdge, label, token, hash)) return;
  auto row = store_->queries.CreateEdgeNode(r.Context(), label, hash);
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.edge.register", row->id.String());
  AnswerRegistered(w, kEdge, row->id, label, token, installers_);
}

void NodesGroup::SetWorkerStatus(ResponseWriter& w, Request& r) {
  auto change = ReadStatusChange(w, r);
  if (!change) return;
  auto& [id, status] = *change;
  auto n = store_->queries.SetWorkerNodeStatus(r.Context(), {.id = id, .status = status});
  if (!n) return kit::WriteError(w, 500, "update failed");
  // The query returns the number of rows it changed: an error means the write failed, 0 that no
  // worker has this id. Neither reaches the audit below.
  if (*n == 0) return kit::WriteError(w, 404, "worker not found");
  kit::AuditPlatform(*store_, log_, r, "platform.worker.status", id.String());
  kit::WriteJSON(w, 200, answers::Status{status});
}

// Follows the same rules as SetWorkerStatus through ReadStatusChange, but writes the edge table
// and its own audit action.
void NodesGroup::SetEdgeStatus(ResponseWriter& w, Request& r) {
  auto change = ReadStatusChange(w, r);
  if (!change) return;
  auto& [id, status] = *change;
  auto n = store_->queries.SetEdgeNodeStatus(r.Context(), {.id = id, .status = status});
  if (!n) return kit::WriteError(w, 500, "update failed");
  if (*n == 0) return kit::WriteError(w, 404, "edge not found");
  kit::AuditPlatform(*store_, log_, r, "platform.edge.status", id.String());
  kit::WriteJSON(w, 200, answers::Status{status});
}

void NodesGroup::DeleteWorker(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.DeleteWorkerNode(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  // Repeating a delete that already went through ends here as well: no row is left to remove, so
  // it gets a 404 and no second audit row.
  if (*n == 0) return kit::WriteError(w, 404, "worker not found");
  kit::AuditPlatform(*store_, log_, r, "platform.worker.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

void NodesGroup::DeleteEdge(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.DeleteEdgeNode(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  if (*n == 0) return kit::WriteError(w, 404, "edge not found");
  kit::AuditPlatform(*store_, log_, r, "platform.edge.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

// The key is fixed when the group is built, so this needs neither the store nor anything from the
// request, and a new key takes a new group.
void NodesGroup::PlaybackPubKey(ResponseWriter& w, Request&) {
  kit::WriteJSON(w, 200, answers::PlaybackPubKey{playback_pub_key_});
}

}  // namespace vostrel::api
