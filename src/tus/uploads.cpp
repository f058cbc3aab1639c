#include "tus/uploads.h"

#include "auth/context.h"
#include "tenant/tenant.h"

namespace vostrel::tus {

namespace {

Owner owner_of(const http::Request& r) {
  Owner o;
  if (auto c = auth::ClaimsFromContext(r.Context())) {
    o.tenant = c->TenantID.String();
    o.user = c->UserID.String();
    return o;
  }
  if (auto [id, ok] = tenant::FromContext(r.Context()); ok) o.tenant = id.String();
  return o;
}

// The metadata is kept as the client sent it (HEAD answers it back); the
// ingest side gets the owner's tenant, never one the client named.
std::optional<Refusal> pre_create(http::Request& r, Upload& u, const Admission& admit) {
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

}  // namespace

Result<std::shared_ptr<Handler>> NewUploadHandler(const std::string& dir, FinishedHook on_finished, UploadOptions o) {
  Config c;
  c.dir = dir;
  c.base_path = o.base_path;
  c.max_size = o.max_size;
  c.reap_after = o.reap_after;
  c.owner_of = owner_of;
  c.pre_create = [admit = std::move(o.admit)](http::Request& r, Upload& u) { return pre_create(r, u, admit); };
  if (on_finished) {
    c.on_complete = [hook = std::move(on_finished)](const Upload& u) {
      Finished f;
      f.path = u.path;
      f.size = u.size;
      auto t = Uuid::Parse(u.owner.tenant);
      if (!t) return;  // an upload without an owner never becomes an asset
      f.tenant = *t;
      if (auto us = Uuid::Parse(u.owner.user)) f.user = *us;
      f.filename = MetadataValue(u, "filename");
      f.folder = MetadataValue(u, "folder");
      f.metadata = {{"tenant_id", u.owner.tenant}, {"filename", f.filename}, {"folder", f.folder}};
      hook(f);
    };
  }
  auto h = Handler::New(std::move(c));
  if (!h) return Wrap(h.error(), "ingest: tus tmp dir");
  return h;
}

}  // namespace vostrel::tus
