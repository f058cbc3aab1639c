/*
 * Fetches a source object to a temporary file, runs the media pipeline on it and stores what the
 * pipeline wrote. Compute drives the work: DownloadTo yields a LocalCopy, WalkFiles lists the HLS
 * tree and PutFile streams each file through a FileReader. The local copy, the job folder and the
 * stored keys each sit in an object whose destructor removes them, so an early return cleans up by
 * leaving scope. An HLS upload error ends the call, while a thumbnail or MP4 upload error only
 * leaves its result field empty. The stored keys are handed to the result after a last check for
 * cancellation.
 */
#include "worker/compute.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "logging/logging.h"
#include "worker/pipeline.h"

namespace vostrel::worker {
namespace fs = std::filesystem;

LocalCopy& LocalCopy::operator=(LocalCopy&& o) noexcept {
  // Without this test a self-move would delete the very file the object holds.
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    // A moved-from string has no guaranteed value; clearing it keeps the other object's destructor
    // from deleting the file now owned here.
    o.path_.clear();
  }
  return *this;
}
LocalCopy::~LocalCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// "a/clip.tar.gz" gives ".gz"; "v1.2/clip" gives ".bin", because the last dot belongs to a folder
// name.
std::string SourceExtension(std::string_view key) {
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  if (key.find_first_of("/\\", dot) != std::string_view::npos) return ".bin";
  return std::string(key.substr(dot));
}

namespace {
// Owns the descriptor it is given. A read of 0 bytes means end of file, and a read interrupted by
// a signal is tried again.
class FileReader : public storage::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
    }
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another open file.
    fd_ = -1;
    return Ok();
  }

 private:
  int fd_;
};

// The HLS and MP4 objects one call stored, deleted again unless the call
// succeeds: a failed or cancelled job leaves no partial output. The
// thumbnails replace the asset's earlier ones under the same names and stay.
class StoredObjects {
 public:
  explicit StoredObjects(storage::Backend& be) : be_(be) {}
  // After keep() the vector is empty, so this does nothing; on any earlier exit it deletes the
  // keys added so far.
  ~StoredObjects() { RemoveOutput(be_, keys_); }
  void add(std::string key) { keys_.push_back(std::move(key)); }
  // The call succeeded: the keys go to its result.
  std::vector<std::string> keep() { return std::move(keys_); }

 private:
  storage::Backend& be_;
  std::vector<std::string> keys_;
};

struct JobTempDir {
  std::string path;
  ~JobTempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
}  // namespace

Result<LocalCopy> DownloadTo(const Context& ctx, storage::Backend& be, std::string_view key) {
  // The object is opened first, so a failed Get leaves no temporary file behind.
  VOSTREL_ASSIGN(storage::ReaderPtr obj, be.Get(ctx, key));
  std::string ext = SourceExtension(key);
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / ("vostrel-src-XXXXXX" + ext)).string();
  // mkstemps fills in the X's in place and must be told how many characters follow them: 4 for
  // ".mp4".
  int fd = mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) {
    (void)obj->Close();  // a read object has nothing left to report
    return Fail(std::string("create temp: ") + std::strerror(errno));
  }
  // From here the file has an owner, so each error return below also deletes it. It must come
  // after mkstemps, when tmpl holds the real name.
  LocalCopy copy(tmpl);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = obj->Read(buf.data(), buf.size());
    if (!n) {
      ::close(fd);
      (void)obj->Close();  // a read object has nothing left to report
      return Fail(n.error());
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked: of 1000 bytes a first call may take 600, then off is
    // 600 and the next call offers the other 400.
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved before the close calls, which may change errno.
        int e = errno;
        ::close(fd);
        (void)obj->Close();  // a read object has nothing left to report
        return Fail(std::string("write ") + tmpl + ": " + std::strerror(e));
      }
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  (void)obj->Close();  // a read object has nothing left to report
  return copy;
}

Status PutFile(const Context& ctx, storage::Backend& be, const std::string& key, const std::string& path,
               int64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("stat " + path + ": " + std::strerror(e));
  }
  // The reader closes fd on each return from here on; the fstat failure above has to close it by
  // hand.
  FileReader r(fd);
  // The length is the one fstat saw, so the file must not change during the upload. The caller's
  // size is set only when the put succeeds.
  VOSTREL_TRY(be.Put(ctx, key, r, st.st_size, ContentTypeFor(key)));
  if (size) *size = st.st_size;
  return Ok();
}

Result<std::vector<std::string>> WalkFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::function<Status(const fs::path&, const std::string&)> walk = [&](const fs::path& p,
                                                                        const std::string& rel) -> Status {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // An error while listing ends the loop and is returned below, so a partial listing never
    // passes for a full one.
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    if (ec) return Fail("read dir " + p.string() + ": " + ec.message());
    // Directory order is unspecified, so each level is sorted by name. Folder "a" holding "x" next
    // to a file "a.txt" gives "a/x", then "a.txt"; sorting the full paths would swap them, as "."
    // sorts before "/".
    std::sort(entries.begin(), entries.end(),
              [](auto& a, auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (auto& e : entries) {
      std::string name = e.path().filename().string();
      std::string r = rel.empty() ? name : rel + "/" + name;
      if (e.is_directory(ec)) VOSTREL_TRY(walk(e.path(), r));
      else out.push_back(r);
    }
    return Ok();
  };
  VOSTREL_TRY(walk(dir, ""));
  return out;
}

void RemoveOutput(storage::Backend& be, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // The job's context may be the one that was cancelled.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(60));
  // One failed delete does not stop the rest; all keys share the 60 seconds.
  for (auto& k : keys)
    if (auto st = be.Delete(ctx, k); !st)
      logging::Default().Warn("compute: partial output not removed", {{"key", k}, {"err", st.error()}});
  cancel();
}

std::string AssetPrefixOf(const ComputeInput& in) {
  if (!in.asset_prefix.empty()) return in.asset_prefix;
  const std::string& o = in.output_key;
  // "t/1/assets/2/hls" loses its last 4 characters and gives "t/1/assets/2"; a key without that
  // ending is used whole.
  if (o.size() > 3 && o.ends_with("/hls")) return o.substr(0, o.size() - 4);
  return o;
}

Result<ComputeResult> Compute(const Context& ctx, storage::Backend& be, const ComputeInput& in) {
  auto log = logging::Default();
  std::string prefix = AssetPrefixOf(in);
  auto src = DownloadTo(ctx, be, in.source_key);
  if (!src) return Wrap(src.error(), "compute: download");

  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "vostrel-hls-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  // Takes over the folder right after its creation, so a failed pipeline run leaves nothing on
  // disk. The output goes inside it and is removed with it.
  JobTempDir job{tmpl};

  PipelineInput pin;
  pin.source_path = src->path();
  pin.output_dir = (fs::path(job.path) / "out").string();
  pin.work_dir = job.path;
  pin.ladder = in.ladder;
  pin.key_hex = in.key_hex;
  pin.encoders = in.encoders;
  pin.encoder = in.encoder;
  pin.duration_secs = in.duration_secs;
  pin.per_title = in.per_title;
  pin.rendition_downloads = in.rendition_downloads;
  pin.on_progress = in.on_progress;
  pin.packager_bin = in.packager_bin;
  VOSTREL_ASSIGN(PipelineResult pr, RunPipeline(ctx, pin));

  ComputeResult res;
  StoredObjects stored(be);
  // The HLS tree in lexical order: each media playlist after its segments,
  // the master playlist last, so players never see a half-uploaded rung.
  std::string hls = (fs::path(pin.output_dir) / "hls").string();
  auto files = WalkFiles(hls);
  if (!files) return Wrap(files.error(), "compute: upload");
  for (auto& rel : *files) {
    int64_t n = 0;
    // Noted before the put, so an upload that breaks off midway is deleted too.
    stored.add(in.output_key + "/" + rel);
    if (auto st = PutFile(ctx, be, in.output_key + "/" + rel, hls + "/" + rel, &n); !st)
      return Fail(st.error().wrap("upload " + rel).wrap("compute: upload"));
    res.total_bytes += n;
  }
  res.renditions = pr.renditions;

  for (auto* f : {&pr.poster_file, &pr.sprite_file, &pr.vtt_file}) {
    if (f->empty()) continue;
    std::string key = prefix + "/" + *f;  // thumbs/<name>
    int64_t n = 0;
    // Thumbnails are optional: a failed put leaves the key empty and adds no bytes, and the job
    // goes on.
    if (!PutFile(ctx, be, key, pin.output_dir + "/" + *f, &n)) continue;
    res.total_bytes += n;
    if (f == &pr.poster_file) res.poster_key = key;
    else if (f == &pr.sprite_file) res.sprite_key = key;
    else res.vtt_key = key;
  }

  if (in.rendition_downloads) {
    if (!pr.m_p4_file.empty()) {
      std::string key = prefix + "/" + pr.m_p4_file;
      int64_t n = 0;
      // The key stays noted even if the put fails, so the stored list may name an object that was
      // never written.
      stored.add(key);
      if (PutFile(ctx, be, key, pin.output_dir + "/" + pr.m_p4_file, &n)) {
        res.m_p4_key = key;
        res.total_bytes += n;
      }
    }
    std::map<std::string, bool> uploaded;  // file name -> stored
    for (auto& r : res.renditions) {
      // Renditions may share a file: it is uploaded and counted once, by the first that names it.
      if (r.m_p4_file.empty() || uploaded.count(r.m_p4_file)) continue;
      int64_t n = 0;
      stored.add(prefix + "/mp4/" + r.m_p4_file);
      auto st = PutFile(ctx, be, prefix + "/mp4/" + r.m_p4_file, pin.output_dir + "/mp4/" + r.m_p4_file, &n);
      if (!st) log.Warn("compute: per-rendition mp4 upload failed; skipping", {{"rung", r.name}, {"err", st.error()}});
      else res.total_bytes += n;
      uploaded[r.m_p4_file] = bool(st);
    }
    // Runs after all uploads so that sharers are treated alike: if two renditions name one file
    // and its put failed, the second was skipped above, and both names are cleared here.
    for (auto& r : res.renditions)
      if (!r.m_p4_file.empty() && !uploaded[r.m_p4_file]) r.m_p4_file.clear();
  }
  // The optional uploads above swallow their errors, cancellation included; without this check a
  // cancelled job could return success. It must precede keep(), so that the objects are still
  // deleted on this return.
  if (ctx.Done()) return Fail(ctx.ErrOr().wrap("compute"));
  res.stored = stored.keep();

  res.width = pr.width;
  res.height = pr.height;
  res.video_codec = pr.video_codec;
  res.audio_codec = pr.audio_codec;
  res.duration_secs = pr.duration_secs;
  return res;
}

}  // namespace vostrel::worker
