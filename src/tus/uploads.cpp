/*
 * Builds the tus handler's configuration: the options become callbacks that translate between the
 * handler's Upload and the types the caller's hooks take. The owner is read from the request
 * context as text, and the creation check parses its tenant before it asks the admission. Both
 * finishing hooks get a Finished built afresh from the Upload, so what the store hook notes is
 * carried from one to the next in the upload's internal map.
 */
#include "tus/uploads.h"

#include "auth/context.h"
#include "tenant/tenant.h"

namespace vostrel::tus {

namespace {

// Claims win over a tenant found in the context alone. With only the latter the user stays empty,
// and with neither both do, which PreCreate then refuses.
Owner OwnerOf(const http::Request& r) {
  Owner o;
  if (auto c = auth::ClaimsFromContext(r.Context())) {
    o.tenant = c->tenant_id.String();
    o.user = c->user_id.String();
    return o;
  }
  if (auto [id, ok] = tenant::FromContext(r.Context()); ok) o.tenant = id.String();
  return o;
}

// The metadata is kept as the client sent it (HEAD answers it back); the
// ingest side gets the owner's tenant, never one the client named.
std::optional<Refusal> PreCreate(http::Request& r, Upload& u, const Admission& admit) {
  if (u.owner.tenant.empty()) return Refusal{403, "ERR_NO_TENANT", "missing authenticated tenant"};
  if (admit) {
    auto tenant = Uuid::Parse(u.owner.tenant);
    if (!tenant) return Refusal{403, "ERR_NO_TENANT", "missing authenticated tenant"};
    if (auto no = admit(r.Context(), *tenant, u.size_deferred ? -1 : u.size)) return no;
  }
  return std::nullopt;
}

std::string MetadataValue(const Upload& u, const char* k) {
  auto it = u.metadata.find(k);
  return it == u.metadata.end() ? std::string() : it->second;
}

// The store hook's note in the upload's info.
constexpr const char* kStored = "stored";

// Nothing for an upload without an owner: it never becomes an asset.
std::optional<Finished> FinishedOf(const Upload& u) {
  auto t = Uuid::Parse(u.owner.tenant);
  if (!t) return std::nullopt;
  Finished f;
  f.path = u.path;
  f.size = u.size;
  f.tenant = *t;
  // A missing or malformed user does not stop the hand-over: f.user then keeps its default, unlike
  // the tenant above.
  if (auto us = Uuid::Parse(u.owner.user)) f.user = *us;
  f.filename = MetadataValue(u, "filename");
  f.folder = MetadataValue(u, "folder");
  f.metadata = {{"tenant_id", u.owner.tenant}, {"filename", f.filename}, {"folder", f.folder}};
  if (auto it = u.internal.find(kStored); it != u.internal.end()) f.stored = it->second;
  return f;
}

}  // namespace

Result<std::shared_ptr<Handler>> NewUploadHandler(const std::string& dir, FinishedHook on_finished, UploadOptions o) {
  Config c;
  c.dir = dir;
  c.base_path = o.base_path;
  c.max_size = o.max_size;
  c.reap_after = o.reap_after;
  c.owner_of = OwnerOf;
  c.pre_create = [admit = std::move(o.admit)](http::Request& r, Upload& u) { return PreCreate(r, u, admit); };
  if (o.store) {
    c.on_finish = [hook = std::move(o.store)](Upload& u, const std::function<void()>& alive) -> std::optional<Refusal> {
      auto f = FinishedOf(u);
      if (!f) return std::nullopt;
      auto no = hook(*f, alive);
      // Copied back even when the hook refuses, since f is gone after this call and the next try
      // starts from u.internal. An empty note leaves an earlier one in place.
      if (!f->stored.empty()) u.internal[kStored] = f->stored;
      return no;
    };
  }
  if (on_finished) {
    c.on_complete = [hook = std::move(on_finished)](const Upload& u) {
      if (auto f = FinishedOf(u)) hook(*f);
    };
  }
  auto h = Handler::New(std::move(c));
  if (!h) return Wrap(h.error(), "ingest: tus tmp dir");
  return h;
}

}  // namespace vostrel::tus
