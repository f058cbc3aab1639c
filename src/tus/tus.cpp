/*
 * Serves resumable uploads over the tus 1.0.0 protocol, storing each one as a data file named by
 * its id with a JSON .info file beside it. serve checks the request and passes it to the handler
 * of its method. Writers claim the id in busy, append the body, then record the new offset through
 * commit, which syncs data before the info that vouches for it. A finished upload is answered
 * first and then queued for a background thread, which calls on_complete, remembers the upload in
 * memory and deletes its files. reap removes uploads that have long been idle.
 */
#include "tus/tus.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/expiring.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "wire/base64.h"

namespace vostrel::tus {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before another system call can change it.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Ids become file names in the upload directory. Allowing just 32 lower-case hex digits means that
// an id can't contain a slash, a dot or a suffix such as .info.
bool ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string NewId() {
  std::string s = Uuid::New().String();
  // A UUID's text has 36 characters; without its 4 hyphens it has the 32 that ValidId asks for.
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// A non-negative decimal number, nothing else.
std::optional<int64_t> ParseCount(std::string_view s) {
  // The largest int64 value has 19 digits. A larger number of the same length is caught by
  // from_chars, which reports it as out of range.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to reach the end rejects input such as "12a" or "12 ".
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "key base64,key2 base64"; a key may come without a value.
std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view h) {
  std::map<std::string, std::string> out;
  if (TrimOws(h).empty()) return out;
  while (true) {
    auto comma = h.find(',');
    // Without another comma, find gives npos and substr takes the whole rest, so the last pair
    // needs no special case.
    std::string_view pair = TrimOws(h.substr(0, comma));
    auto sp = pair.find(' ');
    std::string_view key = pair.substr(0, sp);
    // An empty item makes the whole header invalid, so "a,,b" and a trailing comma are both
    // refused.
    if (key.empty()) return std::nullopt;
    std::string value;
    if (sp != std::string_view::npos) {
      auto dec = wire::DecodeStd(TrimOws(pair.substr(sp + 1)));
      if (!dec) return std::nullopt;
      value = *dec;
    }
    // A repeated key keeps its last value.
    out[std::string(key)] = value;
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return out;
}

// Inverse of ParseMetadata. Pairs come out in key order rather than in the order the client sent,
// and an empty value is written as the bare key.
std::string EncodeMetadata(const std::map<std::string, std::string>& m) {
  std::string out;
  for (auto& [k, v] : m) {
    if (!out.empty()) out += ',';
    out += k;
    if (!v.empty()) out += ' ' + wire::EncodeStd(v);
  }
  return out;
}

void TusError(http::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
  http::Error(w, std::string(code) + ": " + std::string(msg), status);
}

// Tells a machine restart from a process restart: unsynced bytes survive
// the latter only.
const std::string& BootId() {
  // Read once at first use; the language makes concurrent first callers wait for that one
  // initialisation.
  static const std::string kId = [] {
    std::string s;
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) s.assign(buf, static_cast<size_t>(k));
      ::close(fd);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? std::string("unknown") : s;
  }();
  return kId;
}

// Makes a rename or removal in the directory durable: syncing a file alone doesn't persist its
// directory entry.
Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText("tus: open dir"));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Fail(ErrnoText("tus: fsync dir"));
  return Ok();
}

// Writes at an explicit offset, so the descriptor's own position plays no part. A short write is
// continued: if 4 of 10 bytes go out at offset 100, the other 6 follow at 104.
Status WriteAll(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, off);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText("tus: write"));
    }
    p += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return Ok();
}

// Closes its descriptor on each return path. It can't be copied, because two owners would close
// the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Checksum of the bytes of one PATCH ("Upload-Checksum: sha1 <base64>").
class Digest {
 public:
  ~Digest() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  // Returns false for an algorithm outside the three that options announces, and also when OpenSSL
  // can't set up the context.
  bool Init(std::string_view algo) {
    const EVP_MD* md = nullptr;
    if (algo == "sha1") md = EVP_sha1();
    else if (algo == "md5") md = EVP_md5();
    else if (algo == "sha256") md = EVP_sha256();
    if (!md) return false;
    ctx_ = EVP_MD_CTX_new();
    return ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  void Update(const char* p, size_t n) {
    if (ctx_) EVP_DigestUpdate(ctx_, p, n);
  }
  // Ends the computation and returns the raw digest bytes, not hex or base64. Needs a successful
  // Init and is to be called once.
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace

void SetCORS(http::ResponseWriter& w, const http::Request& r) {
  std::string origin = r.Header().Get("Origin");
  // Requests without an Origin header don't come from a cross-origin page and get no CORS headers.
  if (origin.empty()) return;
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  // The allowed origin repeats the request's own, so a cache must keep answers for different
  // origins apart.
  h.Set("Vary", "Origin");
  // A browser hides response headers from scripts unless they are listed here, and a client needs
  // Location and Upload-Offset to resume.
  h.Set("Access-Control-Expose-Headers",
        "Location, Tus-Resumable, Tus-Version, Tus-Max-Size, Tus-Extension, Tus-Checksum-Algorithm, Upload-Offset, "
        "Upload-Length, Upload-Defer-Length, Upload-Metadata, Upload-Concat");
  // OPTIONS together with Access-Control-Request-Method marks a browser preflight; a plain OPTIONS
  // is a tus capability query and gets no preflight headers.
  if (r.Method() == "OPTIONS" && !r.Header().Get("Access-Control-Request-Method").empty()) {
    h.Set("Access-Control-Allow-Methods", "POST, GET, HEAD, PATCH, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers",
          "Authorization, Content-Type, Tus-Resumable, Upload-Length, Upload-Defer-Length, Upload-Offset, "
          "Upload-Metadata, Upload-Concat, Upload-Checksum, X-HTTP-Method-Override, X-Requested-With");
    h.Set("Access-Control-Max-Age", "86400");
  }
}

// State shared by the request threads, the completion thread and the reaper. mu guards busy,
// pending and closing; file contents are guarded by holding the upload's id in busy, not by mu, so
// slow disk or network work on one upload doesn't block others.
struct Handler::Impl {
  Config cfg;

  std::mutex mu;
  std::set<std::string> busy;  // being written, removed or completed
  std::condition_variable cv;
  std::deque<Upload> pending;  // handed to the completion task, not yet taken
  bool closing = false;
  std::thread completer;
  // Completed uploads, whose files are gone: a client that lost the last
  // answer still learns from HEAD, for a while, that nothing is left to send.
  ExpiringMap<std::string, Upload> completed{kCompletedKeep};

  std::string data_path(const std::string& id) const { return cfg.dir + "/" + id; }

  // Never waits: a second writer gets false at once, which the handlers turn into 423.
  bool try_lock(const std::string& id) {
    std::lock_guard lk(mu);
    return busy.insert(id).second;
  }
  void unlock(const std::string& id) {
    std::lock_guard lk(mu);
    busy.erase(id);
  }

  // Rebuilds an upload from its info file. It takes no lock, so a caller about to write must load
  // again once it holds the id.
  Result<Upload> load(const std::string& id) {
    if (!ValidId(id)) return Fail("tus: upload not found", &kNotFound);
    std::string info = data_path(id) + ".info";
    int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing info file may also mean that the upload was completed and its files deleted, so
      // memory is asked before answering not found.
      if (auto done = completed.get(id, std::chrono::steady_clock::now())) return *done;
      return Fail("tus: upload not found", &kNotFound);
    }
    Fd guard(fd);
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText("tus: read info"));
      }
      if (k == 0) break;
      text.append(buf, static_cast<size_t>(k));
    }
    // Exceptions are off here: bad JSON yields a discarded value, reported as corruption rather
    // than as a missing upload.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("tus: corrupt info file " + info);
    Upload u;
    u.id = id;
    u.size = j.value("Size", int64_t{0});
    u.size_deferred = j.value("SizeIsDeferred", false);
    u.offset = j.value("Offset", int64_t{0});
    // An info file without SyncedOffset is taken as synced up to its offset.
    u.synced = j.value("SyncedOffset", u.offset);
    u.boot = j.value("Boot", std::string());
    // After a machine restart, only synced bytes are sure to be there; the
    // next PATCH cuts the data file back to them.
    if (u.offset > u.synced && u.boot != BootId()) u.offset = u.synced;
    if (j.contains("MetaData") && j["MetaData"].is_object())
      for (auto& [k, v] : j["MetaData"].items())
        if (v.is_string()) u.metadata[k] = v.get<std::string>();
    u.partial = j.value("IsPartial", false);
    u.final = j.value("IsFinal", false);
    if (j.contains("PartialUploads") && j["PartialUploads"].is_array())
      for (auto& p : j["PartialUploads"])
        if (p.is_string()) u.partials.push_back(p.get<std::string>());
    u.completed = j.value("Completed", false);
    u.owner.tenant = j.value("Tenant", std::string());
    u.owner.user = j.value("User", std::string());
    if (j.contains("Internal") && j["Internal"].is_object())
      for (auto& [k, v] : j["Internal"].items())
        if (v.is_string()) u.internal[k] = v.get<std::string>();
    // The paths are computed from the id again; the Storage entry written by save isn't read back.
    u.path = data_path(id);
    u.info_path = info;
    return u;
  }

  // Written to a temporary file and renamed: a crash leaves either the old
  // or the new info, never a torn one. Durable saves are synced as well.
  Status save(const Upload& u, bool durable = true) {
    nlohmann::json j;
    j["ID"] = u.id;
    j["Size"] = u.size;
    j["SizeIsDeferred"] = u.size_deferred;
    j["Offset"] = u.offset;
    // Stored apart from the offset: together with Boot it lets load decide how much of the data to
    // trust.
    j["SyncedOffset"] = u.synced;
    j["Boot"] = BootId();
    j["MetaData"] = nlohmann::json::object();
    for (auto& [k, v] : u.metadata) j["MetaData"][k] = v;
    j["IsPartial"] = u.partial;
    j["IsFinal"] = u.final;
    j["PartialUploads"] = u.partials;
    if (u.completed) j["Completed"] = true;
    j["Tenant"] = u.owner.tenant;
    j["User"] = u.owner.user;
    if (!u.internal.empty()) j["Internal"] = u.internal;
    j["Storage"] = {{"Type", "filestore"}, {"Path", u.path}, {"InfoPath", u.info_path}};
    // Metadata values are decoded from base64 and may hold bytes that aren't UTF-8. dump would
    // throw on them by default; here they are replaced.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Kept in the same directory, since a rename is atomic within one file system only.
    std::string tmp = u.info_path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(ErrnoText("tus: write info"));
    {
      Fd guard(fd);
      VOSTREL_TRY(WriteAll(fd, text.data(), text.size(), 0));
      // Synced before the rename, so the new name can't come to point at contents that never
      // reached the disk.
      if (durable && ::fsync(fd) != 0) return Fail(ErrnoText("tus: fsync info"));
    }
    if (::rename(tmp.c_str(), u.info_path.c_str()) != 0) return Fail(ErrnoText("tus: rename info"));
    // The directory sync makes the rename itself last.
    return durable ? FsyncDir(cfg.dir) : Ok();
  }

  // Records new bytes at u.offset: synced (data, then info) when the upload
  // is finished or sync_every bytes have come since the last sync.
  Status commit(int fd, Upload& u) {
    // With sync_every at 100 and 160 bytes synced, an offset of 250 is saved without a sync, while
    // 260 triggers one.
    bool sync = u.Finished() || u.offset - u.synced >= cfg.sync_every;
    if (sync) {
      // Data goes to disk first. In the other order a crash could leave an info file promising
      // bytes that the data file lacks.
      if (::fdatasync(fd) != 0) return Fail(ErrnoText("tus: sync data"));
      u.synced = u.offset;
    }
    return save(u, sync);
  }

  // After a crash the data file may hold bytes past the last recorded
  // offset that were never acknowledged (or never reached the disk): cut
  // them so the file and the offset agree.
  Status reconcile(const Upload& u) {
    // Call it with the upload locked, since it may cut the file. A file of 120 bytes with offset
    // 100 is cut to 100; one of 80 is an error, because acknowledged bytes are missing.
    struct stat st {};
    if (::stat(u.path.c_str(), &st) != 0) return Fail(ErrnoText("tus: stat data"));
    if (st.st_size > u.offset && ::truncate(u.path.c_str(), u.offset) != 0) return Fail(ErrnoText("tus: truncate"));
    if (st.st_size < u.offset) return Fail("tus: data file shorter than its offset: " + u.path);
    return Ok();
  }

  void remove_files(const Upload& u) {
    // The info first: without it the upload is unknown at once.
    ::unlink(u.info_path.c_str());
    ::unlink((u.info_path + ".tmp").c_str());
    ::unlink(u.path.c_str());
  }

  // For an upload whose bytes are all in and synced: on_finish, with the
  // request's bounds pushed forward while it works.
  std::optional<Refusal> finish(http::ResponseWriter& w, Upload& u) {
    // An empty result means accepted, so without an on_finish callback no upload is refused here.
    if (!cfg.on_finish) return std::nullopt;
    Bounds b{w, cfg.idle_timeout};
    b.bump();
    try {
      // The callback gets a function to call during long work, so the connection's deadlines don't
      // run out meanwhile.
      return cfg.on_finish(u, [&b] { b.bump(); });
    } catch (...) {
      return Refusal{500, "ERR_INTERNAL_SERVER_ERROR", "the upload could not be finished"};
    }
  }

  // Called with the upload locked by a guard holding locked_id, just before
  // a write is answered. A client sends its next request the moment it reads
  // the answer, so an upload left open is unlocked first. A finished one
  // stays locked: the lock passes to the completion task (see hand_over).
  void release_before_answer(std::string& locked_id, bool finished) {
    // Without an on_complete callback no task exists to release the lock later, so a finished
    // upload is unlocked here as well.
    if (!finished || !cfg.on_complete) unlock(locked_id);
    // The guard's destructor still runs, but with an empty id, which is never in busy. It
    // therefore can't release a lock that now belongs to the task or to the client's next request.
    locked_id.clear();
  }

  // Waits until the completion task has taken the upload over. The caller
  // holds the upload's lock (kept by release_before_answer), which the task
  // releases when it is done.
  void hand_over(const Upload& u) {
    if (!cfg.on_complete) return;
    std::unique_lock lk(mu);
    // Queues a copy, so the task doesn't depend on the request's own object staying alive.
    pending.push_back(u);
    // The task and the waiting requests share one condition variable; waking a single waiter could
    // pick the wrong one.
    cv.notify_all();
    // The wait ends when the task takes the upload, not when on_complete returns. Shutdown ends it
    // too, and the task still works through what is queued.
    cv.wait(lk, [&] {
      return closing || std::none_of(pending.begin(), pending.end(), [&](const Upload& p) { return p.id == u.id; });
    });
  }

  void complete_loop() {
    for (;;) {
      Upload u;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closing || !pending.empty(); });
        // Reached with an empty queue only when closing, so queued uploads are handled before the
        // thread ends.
        if (pending.empty()) return;
        u = std::move(pending.front());
        pending.pop_front();
        // Wakes the request in hand_over, which is waiting for its upload to leave the queue.
        cv.notify_all();
      }
      try {
        cfg.on_complete(u);
      } catch (...) {
        // The consumer's fault must not end the task.
      }
      // Both files go; the upload, marked completed, answers HEAD from memory.
      u.completed = true;
      // Put in memory before the files go. load looks at the info file and then at memory, so the
      // other order would leave a moment in which a finished upload seemed unknown.
      completed.put(u.id, u, std::chrono::steady_clock::now());
      remove_files(u);
      // The lock taken by the writing request ends here, in another thread.
      unlock(u.id);
    }
  }

  std::optional<Owner> caller(const http::Request& r) {
    if (!cfg.owner_of) return std::nullopt;
    return cfg.owner_of(r);
  }

  // An upload of another tenant is answered as missing.
  bool visible(const Upload& u, const http::Request& r) {
    // Compares the tenant alone: another user of the same tenant sees the upload. If no caller can
    // be named, the check doesn't apply.
    auto c = caller(r);
    if (!c) return true;
    return u.owner.tenant == c->tenant;
  }

  std::string location(const std::string& id) const { return cfg.base_path + id; }

  void upload_headers(http::ResponseWriter& w, const Upload& u) {
    auto& h = w.Header();
    h.Set("Upload-Offset", std::to_string(u.offset));
    // An upload without a known length says so instead of stating a length of 0.
    if (u.size_deferred) h.Set("Upload-Defer-Length", "1");
    else h.Set("Upload-Length", std::to_string(u.size));
    if (!u.metadata.empty()) h.Set("Upload-Metadata", EncodeMetadata(u.metadata));
    if (u.partial) h.Set("Upload-Concat", "partial");
    if (u.final) {
      std::string v = "final;";
      // Builds "final;" and then the partial uploads' URLs with a space between them, the form
      // that create accepts.
      for (size_t i = 0; i < u.partials.size(); ++i) v += (i ? " " : "") + location(u.partials[i]);
      h.Set("Upload-Concat", v);
    }
  }

  // Pushes both bounds of the request forward while bytes flow.
  struct Bounds {
    http::ResponseWriter& w;
    std::chrono::milliseconds idle;
    Clock::time_point last{};
    void bump() {
      auto now = Clock::now();
      // Moves the deadlines at most twice a second, so a fast stream of small reads doesn't set
      // them for each one.
      if (now - last < std::chrono::milliseconds(500)) return;
      last = now;
      w.SetReadDeadline(now + idle);
      w.SetWriteDeadline(now + idle);
    }
  };

  // Appends the body at u.offset (at most limit bytes); returns the bytes
  // written and whether the body ended within the limit. Bytes that arrived
  // before a broken connection are kept. Without a checksum to compute, the
  // bytes go from the socket into the file directly where the connection
  // allows (splice), else through the buffer.
  struct Appended {
    // Bytes already in the file; those still in the buffer aren't counted.
    int64_t n = 0;
    // Stays false when the client sent more than the limit, which is how the caller tells excess
    // from a clean end.
    bool body_done = false;
    bool read_failed = false;
    Status st = Ok();
  };
  // off is where the first byte goes; the descriptor's own position isn't used for buffered
  // writes. dg is null when no checksum was asked for.
  Appended append(http::ResponseWriter& w, http::Request& r, int fd, int64_t off, int64_t limit, Digest* dg) {
    Appended a;
    Bounds b{w, cfg.idle_timeout};
    b.bump();
    std::unique_ptr<char[]> buf(new char[cfg.buffer_bytes]);
    size_t fill = 0;
    auto flush = [&]() -> Status {
      if (fill == 0) return Ok();
      VOSTREL_TRY(WriteAll(fd, buf.get(), fill, off + a.n));
      // The digest sees the bytes after they are written and in file order, so it covers the same
      // bytes that a.n counts.
      if (dg) dg->Update(buf.get(), fill);
      a.n += static_cast<int64_t>(fill);
      fill = 0;
      return Ok();
    };
    while (true) {
      // Buffered bytes take up room as well. With limit 1000, 600 written and 300 in the buffer,
      // 100 more may be read.
      int64_t room = limit - a.n - static_cast<int64_t>(fill);
      if (room <= 0) {
        // The upload is full: one more byte means the client sent too much.
        char extra;
        // A read of 0 bytes is the end of the body. An upload that is already full comes straight
        // here, so an empty PATCH to it ends normally.
        auto k = r.Read(&extra, 1);
        a.body_done = k && *k == 0;
        if (!k) a.read_failed = true;
        break;
      }
      // A checksum needs the bytes in memory, which splicing doesn't provide. The buffer must be
      // empty too, or spliced bytes would land in the place of those still waiting in it.
      if (!dg && fill == 0) {
        if (auto k = r.SpliceTo(fd, off + a.n, static_cast<size_t>(room))) {
          if (!*k) {
            if (k->error().is(http::kConnectionClosed)) a.read_failed = true;
            else a.st = Fail(k->error().wrap("tus: write"));
            break;
          }
          a.n += static_cast<int64_t>(**k);
          b.bump();
          continue;
        }
      }
      size_t want = std::min<size_t>(cfg.buffer_bytes - fill, static_cast<size_t>(room));
      auto k = r.Read(buf.get() + fill, want);
      if (!k) {
        a.read_failed = true;
        break;
      }
      if (*k == 0) {
        a.body_done = true;
        break;
      }
      fill += *k;
      b.bump();
      // Written when full rather than after each read, so small network reads become few large
      // writes.
      if (fill == cfg.buffer_bytes) {
        if (auto st = flush(); !st) {
          a.st = st;
          return a;
        }
      }
    }
    a.st = flush();
    return a;
  }

  // ---- methods ----

  void options(http::ResponseWriter& w) {
    auto& h = w.Header();
    h.Set("Tus-Version", "1.0.0");
    h.Set("Tus-Max-Size", std::to_string(cfg.max_size));
    h.Set("Tus-Extension", kExtensions);
    h.Set("Tus-Checksum-Algorithm", "md5,sha1,sha256");
    w.WriteHeader(200);
  }

  // This is how a client finds where to resume: Upload-Offset gives the next byte to send.
  // no-store keeps a cache from answering with an old offset.
  void head(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    auto u = load(id);
    if (!u || !visible(*u, r)) {
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    upload_headers(w, *u);
    w.WriteHeader(200);
  }

  // Validates the headers before touching the disk, then creates the data file, stores the info
  // and takes in whatever the request brought. Later failures that leave no usable upload delete
  // both files again.
  void create(http::ResponseWriter& w, http::Request& r) {
    auto& h = r.Header();
    Upload u;
    u.id = NewId();
    u.path = data_path(u.id);
    u.info_path = u.path + ".info";
    if (auto c = caller(r)) u.owner = *c;

    std::string concat(TrimOws(h.Get("Upload-Concat")));
    std::vector<Upload> parts;
    if (concat == "partial") {
      u.partial = true;
    } else if (concat.rfind("final;", 0) == 0) {
      u.final = true;
      std::string_view rest = std::string_view(concat).substr(6);
      while (!(rest = TrimOws(rest)).empty()) {
        auto sp = rest.find(' ');
        std::string_view url = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
        // Accepts full URLs, paths and bare ids alike, because what follows the last slash is
        // taken as the id.
        auto slash = url.rfind('/');
        std::string pid(slash == std::string_view::npos ? url : url.substr(slash + 1));
        auto p = load(pid);
        // A partial upload of another tenant gets the same answer as one that doesn't exist.
        if (!p || !visible(*p, r)) return TusError(w, 404, "ERR_NOT_FOUND", "partial upload not found: " + pid);
        if (!p->partial) return TusError(w, 400, "ERR_INVALID_CONCAT", "upload is not partial: " + pid);
        if (!p->Finished())
          return TusError(w, 400, "ERR_UPLOAD_NOT_FINISHED", "partial upload is not finished: " + pid);
        parts.push_back(std::move(*p));
      }
      if (parts.empty()) return TusError(w, 400, "ERR_INVALID_CONCAT", "final upload names no partial uploads");
      for (auto& p : parts) {
        u.partials.push_back(p.id);
        // The length of a final upload follows from its parts: 5 and 7 bytes make 12. Any
        // Upload-Length sent with it isn't read.
        u.size += p.size;
      }
      if (u.size > cfg.max_size) return TusError(w, 413, "ERR_MAX_SIZE_EXCEEDED", "maximum size exceeded");
    } else if (!concat.empty()) {
      return TusError(w, 400, "ERR_INVALID_CONCAT", "invalid Upload-Concat header");
    }

    if (!u.final) {
      std::string len = h.Get("Upload-Length");
      std::string defer = h.Get("Upload-Defer-Length");
      // Exactly one of the two has to be given: either the length is known now or its announcement
      // is put off.
      if (!len.empty() && !defer.empty())
        return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "Upload-Length and Upload-Defer-Length both given");
      if (!len.empty()) {
        auto n = ParseCount(len);
        if (!n) return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "invalid Upload-Length header");
        if (*n > cfg.max_size) return TusError(w, 413, "ERR_MAX_SIZE_EXCEEDED", "maximum size exceeded");
        u.size = *n;
      } else if (defer == "1") {
        u.size_deferred = true;
      } else {
        return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "missing or invalid Upload-Length header");
      }
    }

    if (h.Has("Upload-Metadata")) {
      auto m = ParseMetadata(h.Get("Upload-Metadata"));
      if (!m) return TusError(w, 400, "ERR_INVALID_METADATA", "invalid Upload-Metadata header");
      u.metadata = std::move(*m);
    }

    // A creation request may carry the first bytes. A stated length of 0 counts as no body.
    bool with_body = r.Header().Get("Content-Type") == "application/offset+octet-stream" && r.ContentLength() != 0;
    if (u.final && with_body) return TusError(w, 400, "ERR_MODIFY_FINAL", "a final upload cannot carry data");
    if (with_body && !u.size_deferred && r.ContentLength() > u.size)
      return TusError(w, 413, "ERR_SIZE_EXCEEDED", "upload's size exceeded");

    // Runs before anything is on disk, so a refusal leaves nothing to clean up.
    if (cfg.pre_create) {
      if (auto refusal = cfg.pre_create(r, u)) {
        return http::Error(w, refusal->code + ": " + refusal->message, refusal->status);
      }
    }

    // O_EXCL makes the call fail if the file exists, so an upload can't take over another one's
    // data.
    int fd = ::open(u.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot create upload");
    Fd guard(fd);
    // Nobody else knows the id yet, but the reaper must leave it alone.
    try_lock(u.id);
    // Holds the id as a string of its own, so that release_before_answer can empty it and so turn
    // the destructor into a no-op.
    struct Unlock {
      Impl* i;
      std::string id;
      ~Unlock() { i->unlock(id); }
    } unlock_guard{this, u.id};

    if (u.final) {
      int64_t off = 0;
      for (auto& p : parts) {
        int in = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
          remove_files(u);
          return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot read partial upload");
        }
        Fd ig(in);
        int64_t left = p.size;
        loff_t src = 0;
        while (left > 0) {
          ssize_t k =
              ::copy_file_range(in, &src, fd, nullptr, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)), 0);
          // A result of 0 means that the partial file is shorter than its recorded size; that
          // counts as a failure like a real error.
          if (k <= 0) {
            if (k < 0 && errno == EINTR) continue;
            remove_files(u);
            return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot concatenate uploads");
          }
          left -= k;
        }
        off += p.size;
      }
      u.offset = off;
      u.synced = off;
      // The info saved next states these bytes as synced, so they have to be on disk before it.
      if (::fdatasync(fd) != 0) {
        remove_files(u);
        return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot concatenate uploads");
      }
    }
    // Stored before the body is read, so an interrupted transfer leaves a record from which the
    // upload can be found again.
    if (auto st = save(u); !st) {
      remove_files(u);
      return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot store upload info");
    }

    if (with_body) {
      // Without a known length the configured maximum is the bound.
      int64_t limit = u.size_deferred ? cfg.max_size : u.size;
      auto a = append(w, r, fd, 0, limit, nullptr);
      if (a.st) {
        // Bytes that came in before a broken connection count; the client can go on from there.
        u.offset = a.n;
        if (!commit(fd, u)) {
          (void)::ftruncate(fd, 0);
          u.offset = u.synced = 0;
          (void)save(u);  // the commit failed: the upload starts again from 0 either way
        }
      }
    }
    // A finished partial upload is only a building block: it skips on_finish and on_complete and
    // waits to be named by a final one.
    bool done = u.Finished() && !u.partial;
    if (done) {
      if (auto no = finish(w, u)) {
        remove_files(u);  // refused, the client has no upload to resume
        return http::Error(w, no->code + ": " + no->message, no->status);
      }
    }
    w.Header().Set("Location", location(u.id));
    if (with_body) w.Header().Set("Upload-Offset", std::to_string(u.offset));
    // Must come before the answer is sent, since the client may start its next PATCH at once and
    // would otherwise meet 423.
    release_before_answer(unlock_guard.id, done);
    // A declared empty body: the flush below must not turn the answer chunked.
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(201);
    (void)w.Flush();  // a failed write: the client is gone, nobody to tell
    // Comes after the flush, so the client isn't kept waiting for its answer while the task is
    // busy with another upload.
    if (done) hand_over(u);
  }

  // Adds bytes at the stated offset. A check that fails before append leaves the data bytes as
  // they were; a later failure cuts the file back to start, where this request began.
  void patch(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    if (r.Header().Get("Content-Type") != "application/offset+octet-stream")
      return TusError(w, 415, "ERR_INVALID_CONTENT_TYPE", "missing or invalid Content-Type header");
    auto off = ParseCount(r.Header().Get("Upload-Offset"));
    if (!off) return TusError(w, 400, "ERR_INVALID_OFFSET", "missing or invalid Upload-Offset header");
    auto u0 = load(id);
    if (!u0 || !visible(*u0, r)) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    // Comes after the first load, so that an unknown id is answered with 404 and not claimed in
    // busy.
    if (!try_lock(id)) return TusError(w, 423, "ERR_UPLOAD_LOCKED", "upload is being written or completed");
    struct Unlock {
      Impl* i;
      std::string id;
      ~Unlock() { i->unlock(id); }
    } unlock_guard{this, id};
    // Another request may have moved the offset or completed the upload between the first load and
    // the lock.
    auto lu = load(id);  // again, under the lock
    if (!lu) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    Upload u = std::move(*lu);
    if (u.final) return TusError(w, 403, "ERR_MODIFY_FINAL", "a final upload cannot be modified");
    if (u.completed) {
      // Everything arrived already; the client missed the last answer.
      if (*off == u.offset && r.ContentLength() == 0) {
        w.Header().Set("Upload-Offset", std::to_string(u.offset));
        w.WriteHeader(204);
        return;
      }
      w.Header().Set("Upload-Offset", std::to_string(u.offset));
      return TusError(w, 409, "ERR_MISMATCHED_OFFSET", "upload is already complete");
    }
    // The client must continue exactly where the server stands; a gap or an overlap is refused,
    // with the right offset in the answer.
    if (*off != u.offset) {
      w.Header().Set("Upload-Offset", std::to_string(u.offset));
      return TusError(w, 409, "ERR_MISMATCHED_OFFSET", "mismatched offset");
    }
    if (auto len = r.Header().Get("Upload-Length"); !len.empty()) {
      auto n = ParseCount(len);
      if (!n) return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "invalid Upload-Length header");
      if (u.size_deferred) {
        if (*n > cfg.max_size) return TusError(w, 413, "ERR_MAX_SIZE_EXCEEDED", "maximum size exceeded");
        // A length can't be set below what has been received: with 100 bytes stored, 50 is refused
        // and 100 finishes the upload.
        if (*n < u.offset) return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "Upload-Length below the offset");
        u.size = *n;
        u.size_deferred = false;
        // Saved before the body is read, so the length stays known even if the transfer breaks
        // off.
        if (auto st = save(u); !st) return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot store upload info");
      } else if (*n != u.size) {
        return TusError(w, 400, "ERR_INVALID_UPLOAD_LENGTH", "Upload-Length cannot be changed");
      }
    }
    // The room left: size 1000 at offset 600 allows 400 bytes.
    int64_t limit = (u.size_deferred ? cfg.max_size : u.size) - u.offset;
    // Refuses a declared excess before reading any of it. A length that isn't declared is checked
    // by append as the bytes arrive.
    if (r.ContentLength() > limit) return TusError(w, 413, "ERR_SIZE_EXCEEDED", "upload's size exceeded");

    std::optional<Digest> dg;
    std::string want_sum;
    if (auto cs = r.Header().Get("Upload-Checksum"); !cs.empty()) {
      auto sp = cs.find(' ');
      dg.emplace();
      if (sp == std::string::npos || !dg->Init(std::string_view(cs).substr(0, sp)))
        return TusError(w, 400, "ERR_UNSUPPORTED_CHECKSUM_ALGORITHM", "unsupported checksum algorithm");
      auto d = wire::DecodeStd(TrimOws(std::string_view(cs).substr(sp + 1)));
      if (!d) return TusError(w, 400, "ERR_INVALID_CHECKSUM", "invalid Upload-Checksum header");
      // Decoded to raw bytes, the form in which Final returns its digest.
      want_sum = *d;
    }

    // Runs under the lock and before append, so leftover bytes past the offset can't stay in the
    // file behind a shorter new body.
    if (auto st = reconcile(u); !st) return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "upload data unreadable");
    int fd = ::open(u.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "upload data unreadable");
    Fd guard(fd);
    int64_t start = u.offset;
    auto a = append(w, r, fd, start, limit, dg ? &*dg : nullptr);
    // The digest is finished only for a body that ended cleanly; a part of a body can't match the
    // checksum of the whole.
    bool sum_bad = dg && a.st && a.body_done && dg->Final() != want_sum;
    // With a checksum a request counts as a whole or not at all. Without one, a broken transfer
    // keeps the bytes that arrived.
    if (!a.st || sum_bad || (dg && !a.body_done)) {
      // Nothing of a failed or unverifiable PATCH counts.
      (void)::ftruncate(fd, start);
      if (sum_bad) return TusError(w, 460, "ERR_CHECKSUM_MISMATCH", "checksum mismatch");
      if (!a.st) return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot write upload data");
      return;
    }
    // Moved in memory only; on disk the old offset stands until commit.
    u.offset = start + a.n;
    // An upload whose bytes are all in is finished whether or not its client
    // is still there: a HEAD would tell it that nothing is left to send.
    bool done = u.Finished() && !u.partial;
    if (done && cfg.on_finish) {
      // on_finish before the offset counts: a client told that its upload
      // is done must find its bytes kept, and a refusal leaves the offset
      // where this PATCH began.
      if (::fdatasync(fd) != 0) {
        (void)::ftruncate(fd, start);
        return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot store upload data");
      }
      if (auto no = finish(w, u)) {
        (void)::ftruncate(fd, start);
        u.offset = start;
        (void)save(u);  // failed: the info still says start, only on_finish's notes are lost
        // With the connection broken there is nobody to tell about the refusal.
        if (a.read_failed) return;
        w.Header().Set("Upload-Offset", std::to_string(u.offset));
        return http::Error(w, no->code + ": " + no->message, no->status);
      }
    }
    if (auto st = commit(fd, u); !st) {
      (void)::ftruncate(fd, start);
      return TusError(w, 500, "ERR_INTERNAL_SERVER_ERROR", "cannot store upload data");
    }
    if (a.read_failed && !done) return;  // the client is gone; a HEAD tells it where to resume
    release_before_answer(unlock_guard.id, done);
    if (a.read_failed) {
      // Nobody to answer.
    } else if (!a.body_done) {
      // The bytes up to the limit were kept and recorded; the excess alone is refused, so the
      // client gets the new offset with the error.
      w.Header().Set("Upload-Offset", std::to_string(u.offset));
      TusError(w, 413, "ERR_SIZE_EXCEEDED", "upload's size exceeded");
    } else {
      w.Header().Set("Upload-Offset", std::to_string(u.offset));
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(204);
      (void)w.Flush();  // a failed write: the client is gone, nobody to tell
    }
    // Also runs when the client has gone, because the lock kept above has to reach the task that
    // releases it.
    if (done) hand_over(u);
  }

  void del(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    auto u = load(id);
    if (!u || !visible(*u, r)) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    if (!try_lock(id)) return TusError(w, 423, "ERR_UPLOAD_LOCKED", "upload is being written or completed");
    // Drops the remembered copy as well; otherwise HEAD would go on finding the deleted upload.
    completed.erase(id);
    remove_files(*u);
    (void)FsyncDir(cfg.dir);  // the files are gone; only their names' durability is at stake
    unlock(id);
    w.WriteHeader(204);
  }

  void get(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    auto u = load(id);
    // A completed upload is known from memory only and has no file left to send.
    if (!u || !visible(*u, r) || u->completed) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    if (!u->Finished()) return TusError(w, 400, "ERR_UPLOAD_NOT_FINISHED", "only finished uploads can be downloaded");
    int fd = ::open(u->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    Fd guard(fd);
    auto& h = w.Header();
    h.Set("Content-Type", "application/octet-stream");
    h.Set("Content-Disposition", "attachment");
    h.Set("Content-Length", std::to_string(u->size));
    w.WriteHeader(200);
    if (r.Method() == "HEAD") return;
    Bounds b{w, cfg.idle_timeout};
    // 8 MiB a step: small enough to move the deadlines along the way, large enough to keep the
    // number of calls low.
    const int64_t step = 8 << 20;
    std::unique_ptr<char[]> buf;
    for (int64_t off = 0; off < u->size;) {
      // Clearing the time gets past the half-second limit in bump, so each step starts with the
      // full idle time.
      b.last = {};
      b.bump();
      int64_t n = std::min(step, u->size - off);
      if (w.CanSendFile()) {
        if (!w.SendFile(fd, off, n)) return;
      } else {
        if (!buf) buf.reset(new char[step]);
        ssize_t k = ::pread(fd, buf.get(), static_cast<size_t>(n), off);
        // The status and length are already sent, so all that is left is to stop; the client
        // notices by the missing bytes.
        if (k <= 0) return;
        // A short read sends and advances by what was really read.
        n = k;
        if (!w.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) return;
      }
      off += n;
    }
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    auto& h = w.Header();
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("X-Content-Type-Options", "nosniff");
    // Set before any branch, so a script in a browser can read error answers too.
    SetCORS(w, r);
    std::string method = r.Method();
    if (method == "POST") {
      // Lets clients that can't send PATCH or DELETE use POST with the method named in a header.
      if (auto o = r.Header().Get("X-HTTP-Method-Override"); !o.empty()) method = o;
    }
    if (method == "OPTIONS") return options(w);
    // GET and HEAD work without the version header, so a plain browser download is possible.
    if (method != "GET" && method != "HEAD" && r.Header().Get("Tus-Resumable") != "1.0.0") {
      h.Set("Tus-Version", "1.0.0");
      return TusError(w, 412, "ERR_UNSUPPORTED_VERSION", "missing, invalid or unsupported Tus-Resumable header");
    }
    const std::string& path = r.Path();
    std::string rest;
    // With base path /files/, the path /files/abc leaves "abc", and both /files/ and /files leave
    // nothing, which addresses the collection.
    if (path.rfind(cfg.base_path, 0) == 0) rest = path.substr(cfg.base_path.size());
    else if (path + "/" == cfg.base_path) rest = "";
    else return TusError(w, 404, "ERR_NOT_FOUND", "not found");
    if (rest.empty()) {
      if (method == "POST") return create(w, r);
      w.WriteHeader(405);
      return;
    }
    if (method == "POST") {
      w.WriteHeader(405);
      return;
    }
    if (method != "GET" && method != "HEAD" && method != "PATCH" && method != "DELETE") {
      w.WriteHeader(405);
      return;
    }
    if (!ValidId(rest)) return TusError(w, 404, "ERR_NOT_FOUND", "upload not found");
    if (method == "HEAD") return head(w, r, rest);
    if (method == "PATCH") return patch(w, r, rest);
    if (method == "DELETE") return del(w, r, rest);
    return get(w, r, rest);
  }

  int reap() {
    DIR* d = ::opendir(cfg.dir.c_str());
    if (!d) return 0;
    // Names are collected and the directory closed before anything is deleted, so removals don't
    // disturb the listing.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    auto now = std::chrono::system_clock::now();
    auto old = [&](const std::string& p) {
      struct stat st {};
      // A missing file counts as old. A data file whose info was never written is thus removed
      // once it has aged itself.
      if (::stat(p.c_str(), &st) != 0) return true;
      auto m = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      return now - m > cfg.reap_after;
    };
    int n = 0;
    for (auto& name : names) {
      std::string id = name;
      if (id.ends_with(".info.tmp")) id.resize(id.size() - 9);
      else if (id.ends_with(".info")) id.resize(id.size() - 5);
      if (!ValidId(id) || id != name) continue;  // one pass per upload, by its data file
      std::string data = data_path(id);
      // Both files must be old: a recent write to either one shows that the upload is still in
      // use.
      if (!old(data) || !old(data + ".info")) continue;
      // An upload that is being written or completed is left for a later pass.
      if (!try_lock(id)) continue;
      Upload u;
      u.id = id;
      u.path = data;
      u.info_path = data + ".info";
      remove_files(u);
      unlock(id);
      ++n;
    }
    // Info files whose data file is gone (a crash during removal).
    for (auto& name : names) {
      if (!name.ends_with(".info")) continue;
      std::string id = name.substr(0, name.size() - 5);
      if (!ValidId(id)) continue;
      std::string info = cfg.dir + "/" + name;
      struct stat st {};
      // An info file is removed here just when its data file is missing and it has aged too. These
      // removals aren't part of the returned count.
      if (::stat(data_path(id).c_str(), &st) == 0 || !old(info)) continue;
      ::unlink(info.c_str());
      ::unlink((info + ".tmp").c_str());
    }
    return n;
  }
};

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets closing under the mutex, so a thread about to wait can't miss it. The join lets the task
// finish its queue while impl_ still exists.
Handler::~Handler() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
    impl_->cv.notify_all();
  }
  if (impl_->completer.joinable()) impl_->completer.join();
}

Result<std::shared_ptr<Handler>> Handler::New(Config c) {
  if (c.dir.empty()) return Fail("tus: empty upload directory");
  while (c.dir.size() > 1 && c.dir.back() == '/') c.dir.pop_back();
  // serve cuts this prefix off the path and location appends the id to it, so both need the
  // closing slash. An empty path becomes "/".
  if (c.base_path.empty() || c.base_path.back() != '/') c.base_path += '/';
  if (c.buffer_bytes < 4096) c.buffer_bytes = 4096;
  // mkdir -p with 0755.
  for (size_t i = 1; i <= c.dir.size(); ++i) {
    if (i == c.dir.size() || c.dir[i] == '/') {
      std::string p = c.dir.substr(0, i);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoText(("mkdir " + p).c_str()));
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST when the name belongs to a plain file, so the type is checked
  // separately.
  if (::stat(c.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("tus: not a directory: " + c.dir);
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(c);
  // Owned by a shared_ptr from the start, which the shared_from_this call in AsHandler relies on.
  std::shared_ptr<Handler> h(new Handler(std::move(impl)));
  // Started only when there is a callback to run. The thread holds a plain pointer, which stays
  // valid because the destructor joins it.
  if (h->impl_->cfg.on_complete) h->impl_->completer = std::thread([i = h->impl_.get()] { i->complete_loop(); });
  return h;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) { impl_->serve(w, r); }

http::Handler Handler::AsHandler() {
  // The handler lives as long as the server holding it.
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r) { self->impl_->serve(w, r); };
}

int Handler::Reap() { return impl_->reap(); }

// Blocks its caller, passing over the directory once per interval until Sleep returns false, so it
// needs a thread of its own.
void Handler::RunReaper(const Context& ctx, std::chrono::milliseconds interval) {
  // Leftovers of an earlier run go at once.
  do {
    impl_->reap();
  } while (ctx.Sleep(interval));
}

// Goes through load, so it also finds a completed upload that is still remembered, with its
// completed flag set.
Result<Upload> Handler::Get(const std::string& id) { return impl_->load(id); }

// Returns the settings as New adjusted them, such as a directory without its trailing slash and a
// buffer of at least 4096 bytes.
const Config& Handler::config() const { return impl_->cfg; }

}  // namespace vostrel::tus
