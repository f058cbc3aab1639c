#pragma once
// A tus 1.0.0 resumable-upload server over a file-system store: core,
// creation, creation-with-upload, creation-defer-length, termination,
// concatenation, checksum and downloads of finished uploads; CORS answers for
// browser clients of other origins.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/response.h"

namespace vostrel::tus {

inline constexpr int64_t kDefaultMaxSize = 53687091200;  // 50 GiB
// How long a completed upload, whose files are removed at completion, is
// still known (in memory) to HEAD and PATCH.
inline constexpr std::chrono::minutes kCompletedKeep{15};
inline constexpr const char* kExtensions =
    "creation,creation-with-upload,termination,concatenation,creation-defer-length,checksum";

// Who sent a request, as recorded with the uploads it creates. An upload with
// a tenant answers only requests of that tenant.
struct Owner {
  std::string tenant;
  std::string user;
};

// One upload as kept in its info file.
struct Upload {
  std::string id;
  int64_t size = 0;
  bool size_deferred = false;
  int64_t offset = 0;  // bytes acknowledged
  // Bytes known to have reached the disk. Offsets past it are trusted only
  // while the machine has not restarted since they were recorded (boot).
  int64_t synced = 0;
  std::string boot;
  std::map<std::string, std::string> metadata;
  bool partial = false;
  bool final = false;
  std::vector<std::string> partials;  // ids of a final upload's parts
  // Past on_complete: both files are gone, and the upload is kept in memory
  // for kCompletedKeep, so a client that lost the last answer learns from
  // HEAD that nothing is left to send.
  bool completed = false;
  Owner owner;
  // The server's own notes (Config::on_finish), kept in the info file and
  // never answered to clients.
  std::map<std::string, std::string> internal;
  std::string path;       // the data file
  std::string info_path;  // path + ".info"

  bool Finished() const { return !size_deferred && offset == size; }
};

// CORS for browser clients of other origins, set on every answer to a
// request that names an Origin: the origin echoed (credentials are never
// allowed; tus clients send a bearer token), the tus headers exposed, and on
// a preflight the methods and headers a tus client sends.
void SetCORS(http::ResponseWriter& w, const http::Request& r);

// A refusal of the pre-create hook: answered as "code: message\n", plain text.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};

struct Config {
  std::string dir;  // created with mode 0755 when missing
  std::string base_path = "/v1/uploads/";
  int64_t max_size = kDefaultMaxSize;
  // The caller of a request; absent: uploads are not bound to anyone.
  std::function<Owner(const http::Request&)> owner_of;
  // May rewrite the new upload's metadata or refuse its creation.
  std::function<std::optional<Refusal>(http::Request&, Upload&)> pre_create;
  // Runs on the request that finishes an upload (not a partial one), with
  // its data synced, before that request is answered: what must hold before
  // a client is told that its upload is done (its bytes stored elsewhere).
  // It calls `alive` as it works, so that the connection outlasts it. A
  // refusal is answered ("code: message"); the finishing request's bytes then
  // count for nothing and the upload stays, so that the client sends them
  // again (a creation that carried them is removed). What it notes in
  // u.internal is kept for its next try and handed to on_complete.
  std::function<std::optional<Refusal>(Upload& u, const std::function<void()>& alive)> on_finish;
  // Runs on the single completion task for each finished upload (not for
  // partial ones), after its last request was answered; both files are
  // removed when it returns. Absent: finished uploads stay (downloadable)
  // until the reaper takes them.
  std::function<void(const Upload&)> on_complete;
  // Uploads idle longer than this are removed by Reap.
  std::chrono::seconds reap_after = std::chrono::hours(24);
  // While body bytes flow, the request's read and write bounds are pushed
  // this far ahead after every read.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  size_t buffer_bytes = 4 << 20;
  // Upload data is synced to disk when an upload finishes and whenever this
  // much has arrived since the last sync, not on every PATCH.
  int64_t sync_every = int64_t{1} << 30;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Creates the directory and starts the completion task.
  static Result<std::shared_ptr<Handler>> New(Config c);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // A request handler bound to this object (keeps it alive).
  http::Handler AsHandler();

  // Removes uploads idle longer than reap_after (except those being written
  // or handed to completion); returns how many were removed.
  int Reap();
  // Reaps every interval until ctx ends.
  void RunReaper(const Context& ctx, std::chrono::milliseconds interval = std::chrono::minutes(10));

  // The upload as stored (for tests and tools).
  Result<Upload> Get(const std::string& id);
  const Config& config() const;

  struct Impl;

 private:
  explicit Handler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::tus
