#include "ingest/ingest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "events/events.h"
#include "httpc/httpc.h"
#include "probe/probe.h"
#include "storage/keys.h"
#include "store/store.h"
#include "usage/stored.h"
#include "wire/json.h"

namespace vostrel::ingest {

Error ErrNoWritableStorage() { return Error(kNoWritableStorage.name, &kNoWritableStorage); }
Error ErrStreamNotEnabled() { return Error(kStreamNotEnabled.name, &kStreamNotEnabled); }

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Copies every byte it passes into a local file (none when fd < 0), and
// reports the running total to a watcher that may stop the transfer.
class TeeReader : public storage::Reader {
 public:
  TeeReader(storage::Reader& in, int fd, std::function<Status(int64_t)> watch)
      : in_(in), fd_(fd), watch_(std::move(watch)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_.Read(buf, n);
    if (!got) return got;
    if (*got == 0) return got;
    size_t off = fd_ < 0 ? *got : 0;  // no copy to keep
    while (off < *got) {
      ssize_t k = ::write(fd_, buf + off, *got - off);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Fail("ingest: temp file: write: " + ErrnoText(errno));
      off += static_cast<size_t>(k);
    }
    total_ += static_cast<int64_t>(*got);
    if (watch_) {
      auto st = watch_(total_);
      if (!st) {
        stopped_ = st.error();
        return Fail(st.error());
      }
    }
    return got;
  }
  int64_t total() const { return total_; }
  const std::optional<Error>& stopped() const { return stopped_; }

 private:
  storage::Reader& in_;
  int fd_;
  std::function<Status(int64_t)> watch_;
  int64_t total_ = 0;
  std::optional<Error> stopped_;
};

// A suffix the temporary file can carry safely (ffprobe also looks at it).
std::string TempSuffix(const std::string& ext) {
  if (ext.size() > 32) return ".bin";
  for (unsigned char c : ext)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return ".bin";
  return ext;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string SourceKey(const Uuid& tenant, const Uuid& asset, std::string_view ext) {
  return storage::AssetKey(tenant, asset, "source" + std::string(ext));
}

std::string FileNameExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string_view ext = name.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return ".bin";
  // Control characters (newlines, NUL) never go into a storage key.
  if (HasControl(ext)) return ".bin";
  return std::string(ext);
}

namespace {
// The path of a link: after "scheme://authority", before "?" or "#".
std::string_view LinkPath(std::string_view link) {
  auto cut = link.find_first_of("?#");
  std::string_view s = link.substr(0, cut);
  auto scheme = s.find("://");
  if (scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return "";
    s.remove_prefix(slash);
  }
  return s;
}
}  // namespace

std::string UrlExt(std::string_view link) {
  std::string_view p = LinkPath(link);
  p = TrimSlashes(p);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string_view ext = last.substr(dot);
  if (ext.size() < 2 || HasControl(ext) || ext.find('\\') != std::string_view::npos) return ".bin";
  return std::string(ext);
}

std::string RedactUrl(std::string_view link) {
  std::string_view s = link;
  auto cut = s.find_first_of("?#");
  bool had_query = cut != std::string_view::npos;
  s = s.substr(0, cut);
  std::string out;
  auto scheme = s.find("://");
  if (scheme != std::string_view::npos) {
    out.append(s.substr(0, scheme + 3));
    s.remove_prefix(scheme + 3);
    auto end = s.find('/');
    std::string_view auth = s.substr(0, end);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      out.append("REDACTED@");
      auth.remove_prefix(at + 1);
    }
    out.append(auth);
    if (end != std::string_view::npos) out.append(s.substr(end));
  } else {
    out.append(s);
  }
  if (had_query) out.append("?REDACTED");
  return out;
}

Service::Service(const store::Store* store, storage::BackendPtr backend, const events::Emitter* emitter,
                 std::optional<logging::Logger> log)
    : store_(store), backend_(std::move(backend)), emitter_(emitter), log_(std::move(log)) {
  WithPullOptions({});
}
Service::~Service() = default;

Service& Service::WithPlans(StorageQuota q) {
  plans_ = std::move(q);
  return *this;
}
Service& Service::WithPlacement(Placer p) {
  placement_ = std::move(p);
  return *this;
}
Service& Service::WithCapabilities(CapsReader c) {
  caps_ = std::move(c);
  return *this;
}
Service& Service::WithAutoTranscode(AutoTranscodeHook h) {
  auto_transcode_ = std::move(h);
  return *this;
}
Service& Service::WithParentWrites(ParentWritesHook h) {
  parent_writes_ = std::move(h);
  return *this;
}

Status Service::Admit(const Context& ctx, const Uuid& tenant, int64_t size) {
  std::string caps;
  if (caps_) {
    auto c = caps_(ctx, tenant);
    if (c) caps = *c;
  }
  if (!caps_ || !capabilities::Has(caps, capabilities::kStream)) return Fail(ErrStreamNotEnabled());
  if (size > 0) return CheckQuota(ctx, tenant, size);
  return Ok();
}

Result<store::Asset> Service::CreateAsset(const Context& ctx, const std::string& name, const Uuid& tenant) {
  std::string caps;
  if (caps_) {
    auto c = caps_(ctx, tenant);
    if (c) caps = *c;
  }
  if (!caps_ || !capabilities::Has(caps, capabilities::kStream)) return Fail(ErrStreamNotEnabled());
  store::Asset out;
  auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(out, q.CreateAsset(ctx, {tenant, name}));
    VOSTREL_TRY(q.CreateStreamVideo(ctx, {out.id, tenant, "created", ""}));
    out.slug = GeneratedAssetSlug(name);
    VOSTREL_TRY(q.SetAssetSlug(ctx, {out.id, tenant, out.slug}));
    if (placement_) {
      if (auto node = placement_(ctx, q, "stream", tenant)) {
        VOSTREL_TRY(q.SetAssetStorageNode(ctx, {out.id, *node}));
        out.storage_node_id = node;
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Service::SetStatus(const Context& ctx, const Uuid& tenant, const Uuid& asset, const std::string& status,
                          const std::string& err) {
  return store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    return q.SetStreamVideoStatus(ctx, {asset, status, err});
  });
}

Error Service::fail(const Context& ctx, Error err, const Uuid& tenant, const Uuid& asset) {
  (void)SetStatus(ctx, tenant, asset, "failed", err.message());  // the caller reports err; the row stays as it was
  return err;
}

void Service::emit(const Context& ctx, std::string_view type, const Uuid& tenant, const Uuid& asset) {
  if (!emitter_) return;
  // best effort: a lost event must not fail an ingest
  (void)emitter_->Emit(ctx, tenant, type, wire::Json::Map({{"asset_id", asset.String()}}));
}

Status Service::CheckQuota(const Context& ctx, const Uuid& tenant, int64_t add) {
  if (!plans_) return Ok();
  return store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status { return plans_(ctx, q, tenant, add); });
}

// Steps that come before any byte is stored: the parent-writes check, the
// quota of a declared size and the "uploading" status.
Status Service::prepare(const Context& ctx, int64_t size, const Uuid& tenant, const Uuid& asset) {
  if (parent_writes_ && !parent_writes_(ctx)) {
    bool has_node = false;
    auto read = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto row, q.GetAsset(ctx, {asset, tenant}));
      has_node = row.storage_node_id.has_value();
      return Ok();
    });
    // An asset that cannot be read says nothing about storage: the database is out.
    if (!read && !read.error().is(db::kNoRows))
      return Fail(fail(ctx, Error(read.error().wrap(kDatabaseUnavailable.name)).set_kind(&kDatabaseUnavailable), tenant,
                       asset));
    if (!has_node) return Fail(fail(ctx, ErrNoWritableStorage(), tenant, asset));
  }

  if (plans_ && size > 0) {
    if (auto st = CheckQuota(ctx, tenant, size); !st) return Fail(fail(ctx, st.error(), tenant, asset));
  }

  return SetStatus(ctx, tenant, asset, "uploading", "");
}

// Puts the source under key, copying every byte into copy_fd (when >= 0);
// a source of unknown size is held against the quota as it arrives.
Status Service::StoreSource(const Context& ctx, storage::Reader& body, int copy_fd, int64_t size,
                            const std::string& key, const Uuid& tenant, const Uuid& asset) {
  // A source of unknown length is held against the quota as it arrives: at
  // its first bytes and every 16 MiB after.
  std::function<Status(int64_t)> watch;
  if (plans_ && size <= 0) {
    auto next = std::make_shared<int64_t>(1);
    watch = [this, &ctx, tenant, next](int64_t total) -> Status {
      if (total < *next) return Ok();
      *next = total + (16 << 20);
      return CheckQuota(ctx, tenant, total);
    };
  }
  TeeReader tee(body, copy_fd, watch);
  // What stays stored, the source or nothing, is what the tenant's figure
  // counts, measured before the caller answers.
  struct Measure {
    const store::Store* st;
    storage::Backend* be;
    Uuid tenant, asset;
    ~Measure() { usage::NoteStored(st, be, tenant, usage::kStoredAsset, asset); }
  } measure{store_, backend_.get(), tenant, asset};
  auto put = backend_->Put(ctx, key, tee, size > 0 ? size : -1, "application/octet-stream");
  if (!put) {
    if (tee.stopped()) {
      (void)backend_->Delete(ctx, key);  // an orphan source costs space only; the asset is marked failed
      return Fail(fail(ctx, *tee.stopped(), tenant, asset));
    }
    return Fail(fail(ctx, put.error().wrap("ingest: store"), tenant, asset));
  }
  if (watch) {
    // The exact count, once the whole source is in.
    if (auto st = CheckQuota(ctx, tenant, tee.total()); !st) {
      (void)backend_->Delete(ctx, key);  // an orphan source costs space only; the asset is marked failed
      return Fail(fail(ctx, st.error(), tenant, asset));
    }
  }
  return Ok();
}

// The stored source's key, and the asset "probing".
Status Service::RecordSource(const Context& ctx, const std::string& key, const Uuid& tenant, const Uuid& asset) {
  auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.SetStreamVideoSourceKey(ctx, {asset, key}));
    return q.SetStreamVideoStatus(ctx, {asset, "probing", ""});
  });
  if (!st) return Fail(fail(ctx, st.error(), tenant, asset));
  return Ok();
}

// Probes the local copy of a stored source and records what it holds, then
// the event and automatic transcoding.
Status Service::ProbeSource(const Context& ctx, const std::string& path, const Uuid& tenant, const Uuid& asset) {
  auto [pctx, cancel] = ctx.WithTimeout(std::chrono::seconds(60));
  auto pr = probe::Probe(pctx, path);
  cancel();
  if (!pr) return Fail(fail(ctx, pr.error().wrap("ingest: probe"), tenant, asset));
  // Only video is streamed: a source without a picture is refused here, with
  // its reason on the asset, rather than failing every transcode of it.
  if (pr->video_codec.empty()) return Fail(fail(ctx, Error(kNoVideo.name, &kNoVideo), tenant, asset));

  auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    store::SetStreamVideoProbeParams p;
    p.asset_id = asset;
    p.duration_secs = pr->duration;
    p.width = static_cast<int32_t>(pr->width);
    p.height = static_cast<int32_t>(pr->height);
    p.video_codec = pr->video_codec;
    p.audio_codec = pr->audio_codec;
    p.metadata.data = pr->raw;
    VOSTREL_TRY(q.SetStreamVideoProbe(ctx, p));
    VOSTREL_TRY(q.SetAssetSize(ctx, {asset, pr->size}));
    VOSTREL_TRY(q.DeleteAssetAudioTracks(ctx, {tenant, asset}));
    for (const auto& a : pr->audio_streams) {
      VOSTREL_TRY(q.CreateAssetAudioTrack(ctx, {tenant, asset, static_cast<int32_t>(a.index), a.language, a.title,
                                                a.codec, static_cast<int32_t>(a.channels)}));
    }
    return Ok();
  });
  if (!st) return Fail(fail(ctx, st.error(), tenant, asset));

  emit(ctx, "asset.ingested", tenant, asset);
  if (auto_transcode_) auto_transcode_(ctx, tenant, asset);
  return Ok();
}

Status Service::IngestReader(const Context& ctx, storage::Reader& body, int64_t size, const std::string& ext,
                             const Uuid& tenant, const Uuid& asset) {
  const std::string key = SourceKey(tenant, asset, ext);
  VOSTREL_TRY(prepare(ctx, size, tenant, asset));

  std::string suffix = TempSuffix(ext);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-ingest-XXXXXX").string() + suffix;
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(fail(ctx, Error("ingest: temp file: " + ErrnoText(errno)), tenant, asset));
  const std::string tmp(name.data());
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_tmp{tmp};

  if (auto st = StoreSource(ctx, body, fd, size, key, tenant, asset); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(fail(ctx, Error("ingest: close temp: " + ErrnoText(errno)), tenant, asset));
  VOSTREL_TRY(RecordSource(ctx, key, tenant, asset));
  return ProbeSource(ctx, tmp, tenant, asset);
}

Status Service::SetAssetFolder(const Context& ctx, const Uuid& tenant, const Uuid& asset, const Uuid& folder) {
  return store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // The folder's foreign key ignores row-level security: check the tenant here.
    VOSTREL_TRY(q.GetAssetFolder(ctx, {folder, tenant}));
    VOSTREL_TRY(q.SetAssetFolder(ctx, {asset, tenant, folder}));
    return Ok();
  });
}

namespace {

std::string MetadataValue(const FinishedUpload& up, const char* k) {
  auto it = up.metadata.find(k);
  return it == up.metadata.end() ? std::string() : it->second;
}

}  // namespace

Status Service::StoreUpload(FinishedUpload& up) {
  auto tenant = Uuid::Parse(MetadataValue(up, "tenant_id"));
  if (!tenant) return Fail("ingest: upload without a tenant");
  int fd = ::open(up.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("ingest: open upload: " + ErrnoText(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  const Context ctx = Context::Background();
  const std::string filename = MetadataValue(up, "filename");
  if (!up.asset.IsZero()) {
    // The asset of an earlier try may have been deleted since: the bytes
    // then go to a new one.
    auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_TRY(q.GetAsset(ctx, {up.asset, *tenant}));
      return Ok();
    });
    if (!st && !st.error().is(db::kNoRows)) return st;
    if (!st) up.asset = Uuid{};
  }
  if (up.asset.IsZero()) {
    auto a = CreateAsset(ctx, filename, *tenant);
    if (!a) {
      std::fprintf(stderr, "ingest: tus onComplete CreateAsset failed: tenant=%s err=%s\n", tenant->String().c_str(),
                   a.error().message().c_str());
      return Fail(a.error());
    }
    up.asset = a->id;
    // Filed before the bytes go in, so an asset is never seen ready outside its folder.
    if (auto folder = Uuid::Parse(MetadataValue(up, "folder")))
      if (auto st = SetAssetFolder(ctx, *tenant, a->id, *folder); !st)
        std::fprintf(stderr, "ingest: tus onComplete folder: tenant=%s asset=%s err=%s\n", tenant->String().c_str(),
                     a->id.String().c_str(), st.error().message().c_str());
  }
  class FdReader : public storage::Reader {
   public:
    FdReader(int fd, const std::function<void()>& progress) : fd_(fd), progress_(progress) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (progress_) progress_();
      for (;;) {
        ssize_t k = ::read(fd_, buf, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return Fail(std::string("read upload: ") + std::strerror(errno));
        return static_cast<size_t>(k);
      }
    }

   private:
    int fd_;
    const std::function<void()>& progress_;
  } reader(fd, up.progress);
  // The upload's file is the local copy ffprobe reads later: none is made.
  const std::string key = SourceKey(*tenant, up.asset, FileNameExt(filename));
  auto st = prepare(ctx, up.size, *tenant, up.asset);
  if (st) st = StoreSource(ctx, reader, -1, up.size, key, *tenant, up.asset);
  if (st) st = RecordSource(ctx, key, *tenant, up.asset);
  // A failure is on the asset's row (failed, with the error) as well.
  if (!st)
    std::fprintf(stderr, "ingest: tus onComplete ingest: tenant=%s asset=%s err=%s\n", tenant->String().c_str(),
                 up.asset.String().c_str(), st.error().message().c_str());
  return st;
}

void Service::ProbeUpload(const FinishedUpload& up) {
  auto tenant = Uuid::Parse(MetadataValue(up, "tenant_id"));
  if (!tenant || up.asset.IsZero()) return;
  const Context ctx = Context::Background();
  // ffprobe also goes by the file name's extension: it reads the upload's
  // file through a link that carries it.
  std::string link = (std::filesystem::temp_directory_path() / ("vostrel-ingest-" + Uuid::New().String())).string() +
                     TempSuffix(FileNameExt(MetadataValue(up, "filename")));
  if (::symlink(up.path.c_str(), link.c_str()) != 0) {
    (void)fail(ctx, Error("ingest: temp file: " + ErrnoText(errno)), *tenant, up.asset);
    return;
  }
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_link{link};
  if (auto st = ProbeSource(ctx, link, *tenant, up.asset); !st)
    std::fprintf(stderr, "ingest: tus onComplete ingest: tenant=%s asset=%s err=%s\n", tenant->String().c_str(),
                 up.asset.String().c_str(), st.error().message().c_str());
}

}  // namespace vostrel::ingest
