/*
 * Serves a tenant's stored files: share settings, download links, listings and figures in one
 * group, uploads and copies of existing files in the other. The reading handlers resolve the
 * tenant, query the store and shape the rows into answers. Upload and Grab share one sequence:
 * checks, then database rows, then the object under a key built from the new asset id, then size,
 * accounting and audit. When the object cannot be written or is refused afterwards, Cleanup
 * deletes the new asset again. Lookups by id alone are not bound to a tenant, so the share and
 * link handlers compare it themselves.
 */
#include "api/tenant/store.h"

#include <chrono>

#include "api/analytics_rules.h"
#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reader.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "auth/auth.h"
#include "filestore/access.h"
#include "filestore/download.h"
#include "filestore/gate.h"
#include "http/multipart.h"
#include "placement/placement.h"
#include "plans/plans.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "usage/stored.h"
#include "usage/usage.h"
#include "wire/text.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr int64_t kShareBodyCap = 16 * 1024;
constexpr int64_t kGrabBodyCap = 16 * 1024;
constexpr size_t kFormFieldCap = 1 << 20;

// The path id as a UUID, else 404 "not found" (the file store's rule).
std::optional<Uuid> FileID(ResponseWriter& w, const Request& r) {
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) kit::WriteError(w, 404, "not found");
  return id ? std::optional<Uuid>(*id) : std::nullopt;
}

// The days of the daily series, oldest first, ending today (UTC).
std::vector<answers::StoreDownloadDay> DailySeries(int days, const std::vector<store::StoreDailyUTCRow>& rows) {
  // Holds pointers into rows, which must stay unchanged while the map is used. If two rows name
  // the same day, the later one wins.
  std::map<std::string, const store::StoreDailyUTCRow*> by_day;
  for (const auto& r : rows) by_day[r.day] = &r;
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::vector<answers::StoreDownloadDay> out;
  // Counts down so that the oldest day comes first: with days 3, i runs 2, 1, 0 for the day before
  // yesterday, yesterday and today. Days without a row are filled with zeros, so the series has no
  // gaps.
  for (int i = days - 1; i >= 0; --i) {
    std::chrono::year_month_day ymd{today - std::chrono::days(i)};
    char buf[16];
    // The text must match the day strings of the rows, a zero-padded year-month-day, or the lookup
    // misses and the day shows as 0. Ten characters and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    auto it = by_day.find(buf);
    out.push_back({std::string(buf), it == by_day.end() ? int64_t{0} : it->second->downloads,
                   it == by_day.end() ? int64_t{0} : it->second->bytes});
  }
  return out;
}

std::vector<answers::StoreCountryDownloads> ByCountry(const std::vector<store::StoreAssetByCountryRow>& rows) {
  std::vector<answers::StoreCountryDownloads> out;
  for (const auto& r : rows) out.push_back({r.country, r.downloads, r.bytes});
  return out;
}

std::vector<answers::StoreDeviceDownloads> ByDevice(const std::vector<store::StoreAssetByDeviceRow>& rows) {
  std::vector<answers::StoreDeviceDownloads> out;
  for (const auto& r : rows) out.push_back({r.device, r.downloads, r.bytes});
  return out;
}

// A storage::Reader over a temporary file of a form.
class FileReader : public storage::Reader {
 public:
  // Borrows f and does not close it: the file must stay open as long as the reader is used.
  explicit FileReader(std::FILE* f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A short read is passed on as it is. Zero bytes mean the end of the file unless ferror is
    // set, which turns it into a failure instead of a silently shortened upload.
    size_t got = std::fread(buf, 1, n, f_);
    if (got == 0 && std::ferror(f_)) return Fail("store upload: temporary file read failed");
    return got;
  }

 private:
  std::FILE* f_;
};

// Counts what passes and stops after max bytes (max < 0: no cut).
class CountingReader : public storage::Reader {
 public:
  // Keeps a reference to in, so the wrapped reader must outlive this one.
  CountingReader(storage::Reader& in, int64_t max) : in_(in), max_(max) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (max_ >= 0) {
      // At the cap a read reports 0, the same as the end of the data. With max 11 and 8 bytes
      // already counted, a request for 8 is cut to 3, and the next one returns 0.
      if (n_ >= max_) return size_t{0};
      if (static_cast<int64_t>(n) > max_ - n_) n = static_cast<size_t>(max_ - n_);
    }
    VOSTREL_ASSIGN(size_t got, in_.Read(buf, n));
    n_ += static_cast<int64_t>(got);
    return got;
  }
  int64_t Count() const { return n_; }

 private:
  storage::Reader& in_;
  int64_t max_;
  int64_t n_ = 0;
};

// Error kinds handed out by address from inside a transaction callback, so that the code after it
// can tell a plan refusal from a database failure.
constexpr ErrorKind kTooLarge{"store upload: file exceeds plan max_file_size"};
constexpr ErrorKind kGrabRefused{"store grab: not allowed by plan"};

}  // namespace

// ---- StoreFilesGroup ----

void StoreFilesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Turns a member function into a route handler. The handler captures this, so the group must
  // outlive the routes.
  auto h = [this](void (StoreFilesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/store/overview", {g.User()}, h(&StoreFilesGroup::Overview));
  routes.Handle("GET /v1/store/expired", {g.User()}, h(&StoreFilesGroup::Expired));
  routes.Handle("GET /v1/store/analytics", {g.User()}, h(&StoreFilesGroup::TenantAnalytics));
  routes.Handle("GET /v1/assets/{id}/store-analytics", {g.User()}, h(&StoreFilesGroup::FileAnalytics));
  routes.Handle("GET /v1/store/files/{id}/share", {g.User()}, h(&StoreFilesGroup::GetShare));
  routes.Handle("GET /v1/store/files/{id}/download-url", {g.User()}, h(&StoreFilesGroup::DownloadURL));
  // A cookie session's share change is a cookie-authenticated write like any other.
  routes.Handle("PUT /v1/store/files/{id}/share", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&StoreFilesGroup::PutShare));
}

void StoreFilesGroup::GetShare(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = FileID(w, r);
  if (!id) return;
  auto f = store_->queries.GetStoreFile(r.Context(), *id);
  // The lookup goes by id only, so the tenant comparison is what keeps other tenants' files out. A
  // missing file and a foreign one give the same 404, which does not reveal that the id exists.
  if (!f || f->tenant_id != *tenant) return kit::WriteError(w, 404, "not found");
  kit::WriteJSON(w, 200,
                 answers::StoreShare{f->hotlink_enabled, f->grab_enabled, !f->password_hash.empty(), f->max_downloads});
}

void StoreFilesGroup::PutShare(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  if (!storefiles::StoreEnabled(caps_, ctx, *tenant)) return kit::WriteError(w, 403, "store_not_enabled");
  auto id = FileID(w, r);
  if (!id) return;
  wire::Json body;
  if (!kit::DecodeBody(r, body, kShareBodyCap) || !body.is_object()) return kit::WriteError(w, 400, "invalid body");
  // Reads an optional boolean: absent or null leaves the target untouched and succeeds, while any
  // other type fails.
  auto flag = [&](const char* k, bool* out) {
    const wire::Json* v = body.find(k);
    if (!v || v->is_null()) return true;
    if (!v->is_bool()) return false;
    *out = v->as_bool();
    return true;
  };
  // The request replaces the settings: a flag left out is stored as false and a missing
  // max_downloads as no value. The password is the exception, as a missing one keeps the current
  // hash.
  bool hotlink = false, grab = false;
  std::optional<std::string> password;
  std::optional<int64_t> max_downloads;
  if (!flag("hotlink_enabled", &hotlink) || !flag("grab_enabled", &grab))
    return kit::WriteError(w, 400, "invalid body");
  if (const wire::Json* v = body.find("password"); v && !v->is_null()) {
    if (!v->is_string()) return kit::WriteError(w, 400, "invalid body");
    password = v->as_string();
  }
  if (const wire::Json* v = body.find("max_downloads"); v && !v->is_null()) {
    // as_int can give no value even for a number, so the result is tested once for both cases.
    auto n = v->is_number() ? v->as_int() : std::nullopt;
    if (!n) return kit::WriteError(w, 400, "invalid body");
    max_downloads = *n;
  }
  auto f = store_->queries.GetStoreFile(ctx, *id);
  if (!f || f->tenant_id != *tenant) return kit::WriteError(w, 404, "not found");
  // The tenant owning the file row is not enough: an asset whose type is not store is answered
  // like a missing one.
  auto a = store_->queries.GetStoreAsset(ctx, {.id = *id, .tenant_id = *tenant});
  if (!a || a->asset_type != "store") return kit::WriteError(w, 404, "not found");
  // The plan is consulted only when hotlinking is switched on, so turning it off works under any
  // plan. A plan that cannot be read counts as free, and a failed transaction counts as not
  // allowed.
  if (hotlink) {
    bool allowed = false;
    auto tx = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      auto plan = storefiles::PlanOf(q, ctx, *tenant);
      allowed = plans::LimitsFor(ctx, q, plan ? *plan : std::string("free")).hotlink_allowed;
      return Ok();
    });
    if (!tx || !allowed) return kit::WriteError(w, 403, "hotlink not allowed by plan");
  }
  // Three cases: no password keeps the current hash, an empty string clears it and so removes the
  // protection, and other text is hashed anew.
  std::string hash = f->password_hash;
  if (password) {
    if (password->empty()) {
      hash.clear();
    } else {
      auto h = auth::HashPassword(*password);
      if (!h) return kit::WriteError(w, 500, "hash failed");
      hash = *h;
    }
  }
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    return q.SetStoreFileShare(ctx, {.asset_id = *id,
                                     .hotlink_enabled = hotlink,
                                     .grab_enabled = grab,
                                     .password_hash = hash,
                                     .max_downloads = max_downloads});
  });
  if (!st) {
    log_.Warn("store share update failed", {{"asset", id->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "update failed");
  }
  kit::AuditTenant(
      audit_, r, "store.share", id->String(),
      wire::Json::Object({{"hotlink_enabled", hotlink}, {"grab_enabled", grab}, {"has_password", !hash.empty()}}));
  kit::WriteJSON(w, 200, answers::StoreShareSaved{true});
}

void StoreFilesGroup::DownloadURL(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = FileID(w, r);
  if (!id) return;
  auto f = store_->queries.GetStoreFile(r.Context(), *id);
  if (!f || f->tenant_id != *tenant) return kit::WriteError(w, 404, "not found");
  if (!gate_ || !gate_->CanMint()) return kit::WriteError(w, 503, "not configured");
  std::string url = links_.Download(*id);
  // The dt token is minted for this file id, the caller's address and one hour.
  filestore::AppendQuery(url, "dt", gate_->MintToken("dt", id->String(), kit::ClientIP(r), std::chrono::hours(1)));
  kit::WriteJSON(w, 200, answers::StoreDownloadURL{url});
}

void StoreFilesGroup::Expired(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto rows =
      store_->queries.ListExpiredStoreFilesForTenant(r.Context(), {.tenant_id = *tenant, .limit = 200, .offset = 0});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::ExpiredFiles out;
  for (const auto& row : *rows) out.files.push_back({row.id, row.name, row.size_bytes, row.expires_at});
  kit::WriteJSON(w, 200, out);
}

void StoreFilesGroup::Overview(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  answers::StoreOverview out;
  // All figures are gathered in one read callback; the first query that fails ends it and gives up
  // the whole overview.
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto c, q.StoreCategoryStats(ctx, *tenant));
    for (const auto& row : c) out.categories.push_back({row.category, row.file_count, row.total_bytes});
    VOSTREL_ASSIGN(out.total_bytes, q.SumTenantStorageBytes(ctx, *tenant));
    VOSTREL_ASSIGN(auto counts, q.StoreFolderCounts(ctx, *tenant));
    VOSTREL_ASSIGN(auto named, q.ListAssetFolders(ctx, *tenant));
    std::map<Uuid, std::string> names;
    for (const auto& f : named) names[f.id] = f.name;
    for (const auto& row : counts) {
      auto it = names.find(row.folder_id);
      // A count whose folder is not in the named list is left out, as there is no name to show for
      // it.
      if (it == names.end()) continue;
      out.folders.push_back({row.folder_id, it->second, row.file_count});
    }
    if (plans_) {
      VOSTREL_ASSIGN(auto plan, storefiles::PlanOf(q, ctx, *tenant));
      out.limit_bytes = plans::LimitsFor(ctx, q, plan).storage_bytes;
    }
    return Ok();
  });
  if (!st) {
    log_.Warn("store overview failed", {{"tenant", tenant->String()}, {"err", st.error().message()}});
    // A fresh, empty overview is sent, since out may be half filled when a query fails. The status
    // stays 200, so the log line is the only sign of the failure.
    return kit::WriteJSON(w, 200, answers::StoreOverview{});
  }
  kit::WriteJSON(w, 200, out);
}

void StoreFilesGroup::TenantAnalytics(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  const int days = AnalyticsDays(r);
  answers::StoreTenantAnalytics out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // One parameter set serves all five queries, so the totals, breakdowns and series cover the
    // same number of days.
    store::StoreTenantAnalyticsParams p{.tenant_id = *tenant, .days = days};
    VOSTREL_ASSIGN(auto sum, q.StoreTenantAnalytics(ctx, p));
    VOSTREL_ASSIGN(auto countries, q.StoreTenantByCountry(ctx, p));
    VOSTREL_ASSIGN(auto devices, q.StoreTenantByDevice(ctx, p));
    VOSTREL_ASSIGN(auto daily, q.StoreTenantDailyUTC(ctx, p));
    VOSTREL_ASSIGN(auto top, q.StoreTenantTopFiles(ctx, p));
    out = {.days = days,
           .downloads = sum.downloads,
           .total_bytes = sum.total_bytes,
           .files_downloaded = sum.files_downloaded,
           .by_country = ByCountry(countries),
           .by_device = ByDevice(devices),
           .daily = DailySeries(days, daily)};
    // Filled after out is assigned, as the assignment replaces the whole struct.
    for (const auto& t : top) out.top_files.push_back({t.asset_id, t.title, t.downloads, t.bytes});
    return Ok();
  });
  if (!st) {
    log_.Warn("store analytics failed", {{"tenant", tenant->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "analytics failed");
  }
  kit::WriteJSON(w, 200, out);
}

void StoreFilesGroup::FileAnalytics(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  const int days = AnalyticsDays(r);
  answers::StoreFileAnalytics out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // Inside the tenant's transaction only its own files are found.
    VOSTREL_ASSIGN(auto f, q.GetStoreFile(ctx, *id));
    if (f.tenant_id != *tenant) return Fail("not found", &kNotFound);
    store::StoreAssetAnalyticsParams p{.tenant_id = *tenant, .asset_id = *id, .days = days};
    VOSTREL_ASSIGN(auto sum, q.StoreAssetAnalytics(ctx, p));
    VOSTREL_ASSIGN(auto countries, q.StoreAssetByCountry(ctx, p));
    VOSTREL_ASSIGN(auto devices, q.StoreAssetByDevice(ctx, p));
    VOSTREL_ASSIGN(auto daily, q.StoreAssetDailyUTC(ctx, p));
    out = {.days = days,
           .downloads = sum.downloads,
           .total_bytes = sum.total_bytes,
           .by_country = ByCountry(countries),
           .by_device = ByDevice(devices),
           .daily = DailySeries(days, daily)};
    return Ok();
  });
  if (!st) return kit::WriteError(w, 404, "asset not found");
  kit::WriteJSON(w, 200, out);
}

// ---- StoreTransfersGroup ----

void StoreTransfersGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (StoreTransfersGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("POST /v1/store/files", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&StoreTransfersGroup::Upload));
  routes.Handle("POST /v1/store/files/{id}/grab", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&StoreTransfersGroup::Grab));
}

// Undoes a started upload or copy: the object first, if there is one, then the asset row. Callers
// pass a null backend and an empty key when no object is to be deleted. Failures are logged, not
// returned, so the caller's own error answer stands. The row is deleted even if the object delete
// failed; the key is then found in the log.
void StoreTransfersGroup::Cleanup(const Context& ctx, storage::Backend* be, const std::string& key, const Uuid& tenant,
                                  const Uuid& asset) {
  if (be && !key.empty()) {
    if (auto st = be->Delete(ctx, key); !st)
      log_.Warn("store cleanup: object delete failed", {{"key", key}, {"err", st.error().message()}});
  }
  auto st = s_.store->WithTenantTx(
      ctx, tenant, [&](store::Queries& q) -> Status { return q.DeleteAsset(ctx, {.id = asset, .tenant_id = tenant}); });
  if (!st) log_.Warn("store cleanup: asset delete failed", {{"asset", asset.String()}, {"err", st.error().message()}});
  usage::NoteStored(s_.store, s_.backend, tenant, usage::kStoredAsset, asset, st.has_value());
}

void StoreTransfersGroup::Upload(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  if (!storefiles::StoreEnabled(s_.caps, ctx, *tenant)) return kit::WriteError(w, 403, "store_not_enabled");

  std::string header_type = r.Header().Get("Content-Type");
  auto media = http::ParseMediaType(header_type);
  std::optional<http::MultipartForm> form;
  // Points into form once a multipart body is parsed, so form must stay alive until the upload has
  // been written.
  const http::FormFile* part = nullptr;
  std::string name, content_type, folder_text = r.Query("folder_id");
  // -1 stands for an unknown length. Only a positive value is used for the checks before the
  // transfer; otherwise the size is judged after it.
  int64_t declared = -1;
  // Two kinds of request are taken: a multipart form with the field file, or the raw body with its
  // name in the query and its type in the header. In a form, a folder_id in the query wins over
  // the form field.
  if (media.type == "multipart/form-data") {
    auto parsed = http::MultipartForm::Read(r, media.params["boundary"], kFormFieldCap);
    if (!parsed) return kit::WriteError(w, 400, "invalid multipart body");
    form.emplace(std::move(*parsed));
    part = form->File("file");
    if (!part) return kit::WriteError(w, 400, "field 'file' required");
    name = part->filename;
    content_type = part->content_type;
    declared = part->size;
    if (folder_text.empty()) folder_text = form->Value("folder_id");
  } else {
    name = kit::TrimSpace(r.Query("filename"));
    content_type = header_type;
    declared = r.ContentLength();
  }
  if (name.empty()) name = "file";
  if (!wire::CheckText(name)) return kit::WriteError(w, 400, "invalid filename");
  if (content_type.empty()) content_type = "application/octet-stream";
  if (!wire::CheckText(content_type)) return kit::WriteError(w, 400, "invalid content type");

  std::optional<Uuid> folder;
  if (!folder_text.empty()) {
    auto f = Uuid::Parse(folder_text);
    if (!f) return kit::WriteError(w, 400, "invalid folder");
    folder = *f;
    // Looked up before anything is created, so a folder the tenant does not have gives 400 with
    // nothing to undo; a lookup that fails otherwise gives 500.
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_TRY(q.GetAssetFolder(ctx, {.id = *folder, .tenant_id = *tenant}));
      return Ok();
    });
    if (!st)
      return kit::WriteError(w, st.error().is(store::kNoRows) ? 400 : 500,
                             st.error().is(store::kNoRows) ? "invalid folder" : "folder check failed");
  }

  // 0 means no limit, which is also what remains without s_.plans.
  int64_t size_limit = 0;
  if (s_.plans) {
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto plan, storefiles::PlanOf(q, ctx, *tenant));
      size_limit = plans::LimitsFor(ctx, q, plan).max_file_size;
      // Refuses early by the declared length. A body of unknown length passes here and is checked
      // once it has been stored.
      if (size_limit > 0 && declared > 0 && declared > size_limit) return Fail("too large", &kTooLarge);
      if (declared > 0) VOSTREL_TRY(s_.plans->CheckStoreStorage(ctx, q, *tenant, declared));
      return Ok();
    });
    if (!st) {
      if (st.error().is(kTooLarge)) return kit::WriteError(w, 413, "file exceeds plan max_file_size");
      if (st.error().is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "store storage quota exceeded");
      return kit::WriteError(w, 500, "quota check failed");
    }
  }

  // The rows come first because the object key contains the new asset id. Asset, node, folder and
  // file row are set in one transaction callback, so an error at any step ends in 500 before the
  // object is written.
  Uuid asset{};
  auto created = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateStoreAsset(ctx, {.tenant_id = *tenant, .name = name}));
    asset = a.id;
    if (s_.placement) {
      if (auto node = s_.placement->ChooseFor(ctx, q, "store", *tenant))
        VOSTREL_TRY(q.SetAssetStorageNode(ctx, {.id = asset, .storage_node_id = *node}));
    }
    if (folder) VOSTREL_TRY(q.SetAssetFolder(ctx, {.id = asset, .tenant_id = *tenant, .folder_id = folder}));
    VOSTREL_TRY(q.CreateStoreFile(ctx, {asset, *tenant, content_type, name}));
    return Ok();
  });
  if (!created) {
    log_.Warn("store upload: create failed", {{"tenant", tenant->String()}, {"err", created.error().message()}});
    return kit::WriteError(w, 500, "create failed");
  }

  const std::string key = storage::AssetKey(*tenant, asset, "file");
  kit::BodyReader body(r);
  std::optional<FileReader> file_body;
  storage::Reader* src = &body;
  if (part) {
    file_body.emplace(part->file);
    src = &*file_body;
  }
  // One byte past the limit is kept, so an oversized body is caught below.
  CountingReader counted(*src, size_limit > 0 ? size_limit + 1 : -1);
  if (auto st = s_.backend->Put(ctx, key, counted, declared, content_type); !st) {
    log_.Warn("store upload: put failed", {{"asset", asset.String()}, {"err", st.error().message()}});
    Cleanup(ctx, nullptr, "", *tenant, asset);
    return kit::WriteError(w, 500, "store failed");
  }
  int64_t stored = 0;
  // The backend's own figure is preferred, as the declared length comes from the client.
  if (auto info = s_.backend->Stat(ctx, key)) stored = info->size;
  else stored = declared > 0 ? declared : counted.Count();  // what was received, when nothing else says
  // With a limit of 100, a body of 500 bytes of undeclared length is cut at 101; 101 is above 100,
  // so the object and the asset are deleted. A body of exactly 100 passes.
  if (size_limit > 0 && stored > size_limit) {
    Cleanup(ctx, s_.backend, key, *tenant, asset);
    return kit::WriteError(w, 413, "file exceeds plan max_file_size");
  }
  // Needed only for a length not known beforehand; a declared one was already checked against the
  // quota. Here an exceeded quota undoes the upload, while another failure of the check is logged
  // and the file kept.
  if (s_.plans && declared <= 0 && stored > 0) {
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      return s_.plans->CheckStoreStorage(ctx, q, *tenant, stored);
    });
    if (!st && st.error().is(plans::kQuotaExceeded)) {
      Cleanup(ctx, s_.backend, key, *tenant, asset);
      return kit::WriteError(w, 402, "store storage quota exceeded");
    }
    if (!st) log_.Warn("store upload: quota check failed", {{"asset", asset.String()}, {"err", st.error().message()}});
  }
  // An empty file keeps the size its row was created with.
  if (stored > 0) {
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      return q.SetAssetSize(ctx, {.id = asset, .size_bytes = stored});
    });
    if (!st) log_.Warn("store upload: size record failed", {{"asset", asset.String()}, {"err", st.error().message()}});
  }
  usage::NoteStored(s_.store, s_.backend, *tenant, usage::kStoredAsset, asset);
  kit::AuditTenant(s_.audit, r, "store.upload", asset.String(),
                   wire::Json::Object({{"name", name}, {"size_bytes", stored}}));
  kit::WriteJSON(w, 200, answers::StoreUploaded{asset, name, stored});
}

void StoreTransfersGroup::Grab(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  if (!storefiles::StoreEnabled(s_.caps, ctx, *tenant)) return kit::WriteError(w, 403, "store_not_enabled");
  auto id = FileID(w, r);
  if (!id) return;
  // Found by id across tenants, since the file may belong to another one; its asset is then read
  // under the owner's tenant.
  auto src = s_.store->queries.GetStoreFile(ctx, *id);
  if (!src) return kit::WriteError(w, 404, "not found");
  auto src_asset = s_.store->queries.GetStoreAsset(ctx, {.id = *id, .tenant_id = src->tenant_id});
  if (!src_asset || src_asset->asset_type != "store" || !src_asset->enabled)
    return kit::WriteError(w, 404, "not found");
  // Applies to the tenant's own files too; the gates for foreign files come later.
  if (!src->grab_enabled) return kit::WriteError(w, 403, "grab not allowed");

  const int64_t src_size = src_asset->size_bytes.value_or(0);
  if (s_.plans) {
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      // It is the grabbing tenant whose plan must allow the copy and have room for it, not the
      // owner. A plan that cannot be read counts as free.
      auto plan = storefiles::PlanOf(q, ctx, *tenant);
      if (!plans::LimitsFor(ctx, q, plan ? *plan : std::string("free")).grab_allowed) return Fail("", &kGrabRefused);
      return s_.plans->CheckStoreStorage(ctx, q, *tenant, src_size);
    });
    if (!st) {
      if (st.error().is(kGrabRefused)) return kit::WriteError(w, 403, "grab not allowed by plan");
      if (st.error().is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "store storage quota exceeded");
      return kit::WriteError(w, 500, "quota check failed");
    }
  }

  // Another tenant's file passes the download gates: its expiry, its
  // password, its download cap and its owner's transfer allowance.
  const bool foreign = src->tenant_id != *tenant;
  int32_t expiry_days = 0;
  if (foreign) {
    if (src->expires_at && *src->expires_at < Now()) return kit::WriteError(w, 410, "expired");
    if (!src->password_hash.empty()) {
      // A password string in the body replaces the one from the header. The body is decoded unless
      // its length is 0, so the header alone is enough for a request without one.
      std::string password = r.Header().Get("X-Store-Password");
      if (r.ContentLength() != 0) {
        wire::Json body;
        if (!kit::DecodeBody(r, body, kGrabBodyCap)) return kit::WriteError(w, 400, "invalid body");
        if (const wire::Json* p = body.is_object() ? body.find("password") : nullptr; p && p->is_string())
          password = p->as_string();
      }
      // The attempt is counted before the password is verified, so guesses are limited per client
      // address and a refused one costs no hash verification.
      if (!grab_passwords_.allow(kit::ClientIP(r), std::chrono::steady_clock::now())) {
        w.Header().Set("Retry-After", "2");
        return kit::WriteError(w, 429, "too many requests");
      }
      // An empty password fails without a call to VerifyPassword, and an error from that call is
      // treated like a wrong password.
      auto ok = password.empty() ? Result<bool>(false) : auth::VerifyPassword(password, src->password_hash);
      if (!ok || !*ok) return kit::WriteError(w, 401, "password required");
    }
    if (filestore::MaxDownloads(*src)) return kit::WriteError(w, 410, "download limit reached");
    filestore::StoreAccessEnv env(*s_.store, s_.plans);
    auto tr = env.TransferOf(ctx, src->tenant_id);
    // Being over the cap stops the copy only in the mode block; in other modes it goes on.
    if (tr.exceeded && tr.over_cap_mode == "block") return kit::WriteError(w, 402, "transfer cap reached");
    expiry_days = tr.expiry_days;
  }

  Uuid asset{};
  std::optional<Uuid> node;
  // Same order as in Upload: rows first, since the destination key needs the new id. node is kept
  // outside the callback to choose the backend to write to.
  auto created = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateStoreAsset(ctx, {.tenant_id = *tenant, .name = src->original_filename}));
    asset = a.id;
    if (s_.placement) {
      node = s_.placement->ChooseFor(ctx, q, "store", *tenant);
      if (node) VOSTREL_TRY(q.SetAssetStorageNode(ctx, {.id = asset, .storage_node_id = *node}));
    }
    VOSTREL_TRY(q.CreateStoreFile(ctx, {asset, *tenant, src->content_type, src->original_filename}));
    return Ok();
  });
  if (!created) return kit::WriteError(w, 500, "create failed");

  auto backend_of = [&](const std::optional<Uuid>& n) -> Result<storage::Backend*> {
    if (!n || !s_.router) return s_.backend;
    VOSTREL_ASSIGN(auto be, s_.router->BackendOrPrimary(ctx, *n));
    return be.get();
  };
  auto from = backend_of(src_asset->storage_node_id);
  // A failed source lookup is carried over into to, which skips the second lookup; the test below
  // then covers both, null pointers included.
  auto to = from ? backend_of(node) : from;
  if (!from || !to || !*from || !*to) {
    Cleanup(ctx, nullptr, "", *tenant, asset);
    return kit::WriteError(w, 500, "storage unavailable");
  }
  // A file row may name its own object key; an empty one means the key built from the owner's
  // tenant and the asset id.
  const std::string src_key =
      src->object_key.empty() ? storage::AssetKey(src->tenant_id, *id, "file") : src->object_key;
  const std::string dst_key = storage::AssetKey(*tenant, asset, "file");
  int64_t copied = 0;
  auto copy = [&]() -> Status {
    // Stat comes before Get because Put is told the size up front.
    VOSTREL_ASSIGN(auto info, (*from)->Stat(ctx, src_key));
    VOSTREL_ASSIGN(auto rd, (*from)->Get(ctx, src_key));
    auto put = (*to)->Put(ctx, dst_key, *rd, info.size, "");
    // put is tested only after the close, so the source reader is closed after a failed write too.
    // A close error is merely logged. copied is set last and stays 0 unless the write succeeded.
    if (auto c = rd->Close(); !c) log_.Warn("store grab: source close failed", {{"err", c.error().message()}});
    VOSTREL_TRY(put);
    copied = info.size;
    return Ok();
  }();
  if (!copy) {
    log_.Warn("store grab: copy failed", {{"asset", id->String()}, {"err", copy.error().message()}});
    // The destination object may exist in part by now, so Cleanup gets its backend and key here.
    Cleanup(ctx, *to, dst_key, *tenant, asset);
    return kit::WriteError(w, 500, "copy failed");
  }
  if (copied > 0) {
    auto st = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      return q.SetAssetSize(ctx, {.id = asset, .size_bytes = copied});
    });
    if (!st) log_.Warn("store grab: size record failed", {{"asset", asset.String()}, {"err", st.error().message()}});
    // The copied bytes are recorded as egress of the source's tenant, not of the one that grabs. A
    // failed record is only logged, as the copy already stands.
    if (s_.usage) {
      if (auto u = s_.usage->Record(ctx, src->tenant_id, "egress_bytes", copied, id->String()); !u)
        log_.Warn("store grab: egress record failed", {{"asset", id->String()}, {"err", u.error().message()}});
    }
  }
  if (foreign) {
    // Counted like a download, so the owner's cap and analytics see it.
    if (auto st = filestore::RecordDownload(ctx, *s_.store, src->tenant_id, *id, "", "grab", copied, 1, expiry_days);
        !st)
      log_.Warn("store grab: download count failed", {{"asset", id->String()}, {"err", st.error().message()}});
  }
  usage::NoteStored(s_.store, s_.backend, *tenant, usage::kStoredAsset, asset);
  // Names the source asset and its tenant, so that a copy can be traced back to where it came
  // from.
  kit::AuditTenant(
      s_.audit, r, "store.grab", asset.String(),
      wire::Json::Object(
          {{"source_asset_id", id->String()}, {"source_tenant_id", src->tenant_id.String()}, {"size_bytes", copied}}));
  kit::WriteJSON(w, 200, answers::StoreGrabbed{asset});
}

}  // namespace vostrel::api
