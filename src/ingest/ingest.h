#pragma once
// Ingest: a stream of bytes becomes a stream asset. The source is stored while
// a local copy is written beside it for ffprobe; the result is recorded, the
// tenant event "asset.ingested" emitted and the asset handed to automatic
// transcoding. Finished tus uploads and URL/Drive pulls all come through here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logging.h"
#include "storage/backend.h"
#include "store/queries.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::events {
class Emitter;
}
namespace vostrel::httpc {
class Client;
}

namespace vostrel::ingest {

inline constexpr ErrorKind kNoWritableStorage{"ingest: no writable storage node available"};
inline constexpr ErrorKind kStreamNotEnabled{"stream capability not enabled"};
// The database could not be read where the ingest needed it (503, not a storage refusal).
inline constexpr ErrorKind kDatabaseUnavailable{"ingest: database unavailable"};
// The probed source has no video stream: it cannot be streamed.
inline constexpr ErrorKind kNoVideo{"ingest: the file has no video stream; only video can be streamed"};
Error ErrNoWritableStorage();
Error ErrStreamNotEnabled();

// The largest source a pull reads, and the largest tus upload.
inline constexpr int64_t kMaxSourceBytes = 53687091200;  // 50 GiB

// Collaborators, each optional.
// The storage quota: an error (the plans quota error) when add more bytes do not fit.
using StorageQuota = std::function<Status(const Context&, const store::Queries&, const Uuid& tenant, int64_t add)>;
// The storage node of a new asset (role "stream"); nothing for the primary backend.
using Placer = std::function<std::optional<Uuid>(const Context&, const store::Queries&, std::string_view role,
                                                 const Uuid& tenant)>;
// The tenant's capabilities JSON text.
using CapsReader = std::function<Result<std::string>(const Context&, const Uuid& tenant)>;
using AutoTranscodeHook = std::function<void(const Context&, const Uuid& tenant, const Uuid& asset)>;
using ParentWritesHook = std::function<bool(const Context&)>;

// The outgoing client of pulls.
struct PullOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  // Which dialled addresses are refused; empty: the guarded client's rule
  // (loopback, private, link-local, ... refused).
  std::function<bool(std::string_view ip)> blocked;
  // Drive's public download endpoint (https://drive.google.com/uc).
  std::string drive_download_url;
};

// A finished upload as the tus endpoint hands it over.
struct FinishedUpload {
  std::string path;  // the complete data file
  int64_t size = 0;
  std::map<std::string, std::string> metadata;  // "tenant_id", "filename", "folder"
  // The asset an earlier try made (zero: none yet); StoreUpload records the
  // one it makes.
  Uuid asset;
  // Called as the bytes go into storage.
  std::function<void()> progress;
};

// How a pull went: the asset id (zero when none was made) and the outcome.
struct PullResult {
  Uuid asset;
  Status err;
};

class Service {
 public:
  Service(const store::Store* store, storage::BackendPtr backend, const events::Emitter* emitter,
          std::optional<logging::Logger> log = std::nullopt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Service& WithPlans(StorageQuota q);
  Service& WithPlacement(Placer p);
  Service& WithCapabilities(CapsReader c);
  Service& WithAutoTranscode(AutoTranscodeHook h);
  Service& WithParentWrites(ParentWritesHook h);
  Service& WithPullOptions(PullOptions o);

  // Whether an upload of `size` bytes (<= 0: not declared) can become an
  // asset of the tenant, checked before any byte arrives: the `stream`
  // capability (ErrStreamNotEnabled) and the storage quota (the plans quota
  // error). A size declared later is counted as the bytes arrive.
  Status Admit(const Context& ctx, const Uuid& tenant, int64_t size);
  // A new stream asset with its stream video ("created"), slug and node.
  Result<store::Asset> CreateAsset(const Context& ctx, const std::string& name, const Uuid& tenant);
  // Stores and probes the source of an asset made by CreateAsset. size <= 0:
  // unknown (the quota is then counted as the bytes arrive). ext has its dot.
  // Every failure but that of the "uploading" status leaves the asset "failed".
  Status IngestReader(const Context& ctx, storage::Reader& body, int64_t size, const std::string& ext,
                      const Uuid& tenant, const Uuid& asset);
  // Puts the asset into a folder of the same tenant (refused otherwise).
  Status SetAssetFolder(const Context& ctx, const Uuid& tenant, const Uuid& asset, const Uuid& folder);

  PullResult PullFromURL(const Context& ctx, const std::string& name, const std::string& link, const Uuid& tenant);
  PullResult PullFromDrive(const Context& ctx, const std::string& name, const std::string& link, const Uuid& tenant);

  // A finished tus upload becomes an asset in two steps. StoreUpload runs
  // before the uploading client is answered: it makes the asset (or takes
  // up.asset, made by an earlier try) and stores the file as its source, so
  // that its error is what the client is told. ProbeUpload follows, on the
  // completion task: it probes the file and records what it holds.
  Status StoreUpload(FinishedUpload& up);
  void ProbeUpload(const FinishedUpload& up);

  const store::Store* store() const { return store_; }
  const storage::BackendPtr& backend() const { return backend_; }

 private:
  Status SetStatus(const Context& ctx, const Uuid& tenant, const Uuid& asset, const std::string& status,
                   const std::string& err);
  Error fail(const Context& ctx, Error err, const Uuid& tenant, const Uuid& asset);
  Status prepare(const Context& ctx, int64_t size, const Uuid& tenant, const Uuid& asset);
  Status StoreSource(const Context& ctx, storage::Reader& body, int copy_fd, int64_t size, const std::string& key,
                     const Uuid& tenant, const Uuid& asset);
  Status RecordSource(const Context& ctx, const std::string& key, const Uuid& tenant, const Uuid& asset);
  Status ProbeSource(const Context& ctx, const std::string& path, const Uuid& tenant, const Uuid& asset);
  void emit(const Context& ctx, std::string_view type, const Uuid& tenant, const Uuid& asset);
  Status CheckQuota(const Context& ctx, const Uuid& tenant, int64_t add);

  const store::Store* store_;
  storage::BackendPtr backend_;
  const events::Emitter* emitter_;
  StorageQuota plans_;
  Placer placement_;
  AutoTranscodeHook auto_transcode_;
  ParentWritesHook parent_writes_;
  CapsReader caps_;
  std::optional<logging::Logger> log_;
  PullOptions pull_opts_;
  std::unique_ptr<httpc::Client> client_;
};

// "t/%s/assets/%s/source%s".
std::string SourceKey(const Uuid& tenant, const Uuid& asset, std::string_view ext);

// Extension of a file name (tus "filename"): from its last "." on; ".bin" when none.
std::string FileNameExt(std::string_view name);
// Extension of a pulled link: from the last path segment only (query and
// fragment never count); ".bin" when none.
std::string UrlExt(std::string_view link);
// The link with user information and query dropped, for logs and audit rows.
std::string RedactUrl(std::string_view link);

// Drive links.
std::string DriveFileID(std::string_view link);
bool IsDriveURL(std::string_view link);
std::string ExtractConfirmToken(std::string_view page);
std::string ExtractDownloadWarningCookie(std::string_view page);
// From "Content-Disposition" (file name) or "Content-Type"; ".mp4" by default.
std::string ExtFromHeaders(std::string_view content_disposition, std::string_view content_type);
bool IsHtmlContentType(std::string_view content_type);

}  // namespace vostrel::ingest
