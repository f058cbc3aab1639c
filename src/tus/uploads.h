#pragma once
// The API's upload endpoint: uploads are bound to the creating tenant, their
// metadata kept as the client sent it, and each finished upload handed to
// the ingest side with "tenant_id" (the owner's), "filename" and "folder".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "tus/tus.h"

namespace vostrel::tus {

// What the ingest side gets for one finished upload. The files are removed
// when the FinishedHook returns.
struct Finished {
  std::string path;  // the data file, complete
  int64_t size = 0;
  std::map<std::string, std::string> metadata;  // "tenant_id", "filename", "folder"
  Uuid tenant;
  Uuid user;
  std::string filename;
  std::string folder;
  // What the StoreHook noted (empty before its first try): kept with the
  // upload for its next try, and handed on to the FinishedHook.
  std::string stored;
};

// Stores a finished upload's bytes before the request that finished it is
// answered, calling alive as it works. A refusal is answered to the client,
// whose last bytes then count for nothing, so that it sends them again.
using StoreHook = std::function<std::optional<Refusal>(Finished& f, const std::function<void()>& alive)>;
// Runs on the completion task once the finishing request was answered.
using FinishedHook = std::function<void(const Finished&)>;

// Whether the tenant may create an upload of `size` bytes (-1: deferred
// length); a refusal is answered at creation, before any byte is taken.
using Admission = std::function<std::optional<Refusal>(const Context&, const Uuid& tenant, int64_t size)>;

struct UploadOptions {
  std::string base_path = "/v1/uploads/";
  Admission admit;  // absent: every authenticated tenant
  StoreHook store;  // absent: a finished upload is answered at once
  int64_t max_size = kDefaultMaxSize;
  std::chrono::seconds reap_after = std::chrono::hours(24);
};

// Failures: "ingest: tus tmp dir: %w".
Result<std::shared_ptr<Handler>> NewUploadHandler(const std::string& dir, FinishedHook on_finished,
                                                  UploadOptions o = {});

}  // namespace vostrel::tus
