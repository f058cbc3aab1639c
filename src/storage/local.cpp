// The local backend: each object is a file under the root. Writes go to a
// temporary file beside the target and are renamed into place, so a failed or
// interrupted upload leaves the previous content (or nothing).
#include "storage/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "storage/backend.h"
#include "wire/text.h"
#include "wire/url.h"

namespace vostrel::storage {

// The address of kErrNotFound gives the error its identity, so callers compare that and not the
// text.
Error ErrNotFound() { return Error("storage: object not found", &kErrNotFound); }

Error ErrnoError(int n) {
  char buf[256];
  // This form of strerror_r returns the text's address, which may be a static string instead of
  // buf, so the result is read through s.
  const char* s = strerror_r(n, buf, sizeof buf);
  std::string m = s;
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return Error(m);
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // pos_ never passes the size, since Seek clamps it, so the subtraction can't wrap.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status StringReader::Seek(int64_t offset) {
  if (offset < 0) return Fail("storage: negative seek");
  // Seeking past the end is allowed: for 5 bytes, offset 9 becomes 5 and the next Read gives 0.
  pos_ = std::min(static_cast<size_t>(offset), data_.size());
  return Ok();
}

Result<std::vector<ObjectInfo>> Backend::ListObjects(const Context& ctx, std::string_view prefix) {
  VOSTREL_ASSIGN(auto keys, List(ctx, prefix));
  std::vector<ObjectInfo> out;
  out.reserve(keys.size());
  for (auto& k : keys) {
    auto info = Stat(ctx, k);
    if (!info) {
      // The object vanished after the listing, so it is skipped; any other failure ends the whole
      // call.
      if (IsNotFound(info.error())) continue;
      return Fail(info.error());
    }
    info->key = std::move(k);
    out.push_back(std::move(*info));
  }
  return out;
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    VOSTREL_ASSIGN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so the result never exceeds limit; a body of exactly limit bytes
    // passes.
    if (out.size() + n > limit) return Fail("storage: body over limit");
    out.append(buf, n);
  }
}

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    // "/a//b/" gives "a" and "b": where two slashes meet, or one stands at either end, j equals i
    // and nothing is added.
    if (j > i) out.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// Put places this mark in temporary names and walk hides dot files that contain it, so unfinished
// uploads don't appear in listings.
constexpr std::string_view kTmpMark = ".vostrel-tmp-";

// umask(2) can't be read without setting it, which would affect files other threads create
// meanwhile, so the value comes from /proc, with 022 as the fallback. It is read once, and later
// changes of the mask go unnoticed.
mode_t ProcessUmask() {
  static const mode_t kM = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return kM;
}

// Creates missing parents first, by recursion that stops at a path already present.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) VOSTREL_TRY(MkdirAll(path.substr(0, slash)));
  // EEXIST is accepted because another thread or process may create the same folder between the
  // stat and this call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError(errno).wrap("mkdir " + path));
  }
  return Ok();
}

// Owns the descriptor. left_ is negative for a whole-file reader and otherwise counts down the
// bytes still allowed, which is also what decides whether seeking and the descriptor are offered.
class FileReader : public Reader {
 public:
  FileReader(int fd, int64_t size, int64_t limit) : fd_(fd), size_(size), left_(limit) {}
  // closing a read descriptor loses nothing
  ~FileReader() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Fail("storage: read of a closed file");
    if (left_ == 0) return size_t{0};
    // A bounded reader never reads past its range: with 10 bytes left, a 64 KiB request becomes
    // 10.
    if (left_ > 0 && static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Fail(ErrnoError(errno).wrap("read"));
      if (left_ > 0) left_ -= k;
      return static_cast<size_t>(k);
    }
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }
  // Only a whole-file reader is offered for seeking; a bounded one is a plain stream.
  bool CanSeek() const override { return left_ < 0; }
  Status Seek(int64_t off) override {
    if (::lseek(fd_, off, SEEK_SET) < 0) return Fail(ErrnoError(errno).wrap("seek"));
    return Ok();
  }
  // The size of the whole file, even when the reader covers just a range.
  int64_t Size() const override { return size_; }
  // A bounded reader hides its descriptor, since a direct send from it would not honour left_.
  int Fd() const override { return left_ < 0 ? fd_ : -1; }

 private:
  int fd_;
  int64_t size_;
  int64_t left_;  // -1: unbounded
};

class Local : public Backend {
 public:
  explicit Local(std::string root) : root_(std::move(root)) {}

  Result<std::string> resolve(std::string_view key) const {
    // The system calls stop at a NUL, so the file opened would differ from the path checked here.
    if (key.find('\0') != std::string_view::npos) {
      return Fail("storage: key escapes root: " + wire::Quote(key));
    }
    std::string p = wire::CleanPath(root_ + "/" + std::string(key));
    // The character after the root must be a slash: with root "/data", a cleaned path "/data2/x"
    // shares the prefix but has "2" there and is refused. A root of "/" already ends in the slash,
    // so that test is skipped for it.
    if (p == root_ || (p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
                       (root_ == "/" || p[root_.size()] == '/'))) {
      return p;
    }
    return Fail("storage: key escapes root: " + wire::Quote(key));
  }

  Status Put(const Context&, std::string_view key, Reader& body, int64_t size, std::string_view) override {
    VOSTREL_ASSIGN(std::string path, resolve(key));
    size_t slash = path.find_last_of('/');
    std::string dir = path.substr(0, slash);
    if (auto st = MkdirAll(dir); !st) return Wrap(st.error(), "storage: mkdir");
    // Staying in the target's folder keeps both names on one file system, which rename needs. For
    // "b.mp4" the template is ".b.mp4.vostrel-tmp-XXXXXX".
    std::string tmpl = dir + "/." + path.substr(slash + 1) + std::string(kTmpMark) + "XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError(errno).wrap("open " + path).wrap("storage: create"));
    std::string tmp(name.data());
    // For failures while fd is open. The caller builds the error before the call, so close and
    // unlink can't overwrite the errno it came from.
    auto abandon = [&](Error e) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected<Error>(std::move(e));
    };
    // mkostemp creates the file with mode 0600; this gives it the mode of an ordinary new file,
    // 0644 under a mask of 022.
    if (::fchmod(fd, 0666 & ~ProcessUmask()) != 0) return abandon(ErrnoError(errno).wrap("storage: create"));
    std::vector<char> buf(256 * 1024);
    int64_t total = 0;
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n) return abandon(n.error().wrap("storage: write"));
      if (*n == 0) break;
      size_t off = 0;
      // write may take fewer bytes than offered, so the rest is sent again from off.
      while (off < *n) {
        ssize_t k = ::write(fd, buf.data() + off, *n - off);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return abandon(ErrnoError(errno).wrap("write " + path).wrap("storage: write"));
        off += static_cast<size_t>(k);
      }
      total += static_cast<int64_t>(*n);
    }
    // A body that ends before its declared length is a cut-off upload, not an object.
    if (size >= 0 && total != size) {
      return abandon(Error("unexpected EOF: got " + std::to_string(total) + " of " + std::to_string(size) + " bytes")
                         .wrap("storage: write"));
    }
    // Some file systems report a write error only at close, so the rename waits for its result.
    // From here on abandon must not be used: it would close fd a second time, and another thread
    // may have been given that number.
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(ErrnoError(e).wrap("close " + path).wrap("storage: write"));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(ErrnoError(e).wrap("rename " + path).wrap("storage: write"));
    }
    return Ok();
  }

  Result<ReaderPtr> open(std::string_view key, int64_t offset, int64_t length) {
    VOSTREL_ASSIGN(std::string path, resolve(key));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR means that a parent in the key is a plain file, so the object can't exist either.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotFound());
      return Fail(ErrnoError(errno).wrap("open " + path).wrap("storage: open"));
    }
    struct stat st;
    // Opening a directory for reading succeeds on its own, so it has to be turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return Fail(ErrnoError(e).wrap("read " + path).wrap("storage: open"));
    }
    // An offset beyond the end isn't an error: lseek accepts it and the first Read gives 0.
    if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError(e).wrap("seek " + path).wrap("storage: seek"));
    }
    // Any negative length becomes -1, the unbounded mark, while 0 remains a range with no bytes.
    return ReaderPtr(new FileReader(fd, st.st_size, length < 0 ? -1 : length));
  }

  Result<ReaderPtr> Get(const Context&, std::string_view key) override { return open(key, 0, -1); }
  bool AnswersLocally(std::string_view) const override { return true; }
  Result<ReaderPtr> GetRange(const Context&, std::string_view key, int64_t offset, int64_t length) override {
    return open(key, offset, length);
  }

  Result<ObjectInfo> Stat(const Context&, std::string_view key) override {
    VOSTREL_ASSIGN(std::string path, resolve(key));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotFound());
      return Fail(ErrnoError(errno).wrap("stat " + path).wrap("storage: stat"));
    }
    ObjectInfo info;
    info.key = std::string(key);
    info.size = st.st_size;
    // Nanoseconds are cut to whole microseconds, the unit Time is built from here.
    info.last_modified =
        Time(std::chrono::microseconds(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000));
    return info;
  }

  Status Delete(const Context&, std::string_view key) override {
    VOSTREL_ASSIGN(std::string path, resolve(key));
    // A missing object counts as deleted, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return Fail(ErrnoError(errno).wrap("remove " + path).wrap("storage: remove"));
    }
    return Ok();
  }

  // Reads a whole folder and closes it before descending, so deep trees don't hold one descriptor
  // per level. Sorting is by name within each folder: the contents of folder "a" come before a
  // file "a-b", although "a-b" sorts before "a/x" as plain text.
  Status walk(const std::string& dir, const std::string& rel, std::string_view prefix, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Fail(ErrnoError(errno).wrap("open " + dir));
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir;
      // Some file systems don't report the entry type, so it is asked for separately. lstat
      // doesn't follow links, so a link to a folder is listed as a key and not entered, just as
      // when the type is known.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat((dir + "/" + n).c_str(), &st) != 0) {
          int err = errno;
          ::closedir(d);
          return Fail(ErrnoError(err).wrap("lstat " + dir + "/" + n));
        }
        is_dir = S_ISDIR(st.st_mode);
      } else {
        is_dir = e->d_type == DT_DIR;
      }
      entries.emplace_back(std::move(n), is_dir);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (auto& [n, is_dir] : entries) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      if (is_dir) {
        // A folder none of whose keys can start with prefix is not entered.
        std::string d = r + "/";
        // Compares as far as the shorter text goes. For prefix "t/ab", folder "t/" matches on 2
        // characters and "t/abc/" on 4, so both are entered; "t/ax/" differs within 4 and is
        // skipped.
        size_t common = std::min(d.size(), prefix.size());
        if (d.compare(0, common, prefix, 0, common) != 0) continue;
        VOSTREL_TRY(walk(dir + "/" + n, r, prefix, out));
      } else if (n.find(kTmpMark) == std::string::npos || n[0] != '.') {
        if (r.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(r));
      }
    }
    return Ok();
  }

  Result<std::vector<std::string>> List(const Context&, std::string_view prefix) override {
    std::vector<std::string> out;
    if (auto st = walk(root_, "", prefix, out); !st) return Wrap(st.error(), "storage: list");
    return out;
  }

  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override {
    return Fail("storage: local backend does not support presigned URLs");
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace

Result<BackendPtr> NewLocal(std::string_view root) {
  std::string p(root);
  if (p.empty() || p[0] != '/') {
    char cwd[PATH_MAX];
    // The working directory is applied once, so a later chdir doesn't move the store.
    if (!::getcwd(cwd, sizeof cwd)) return Fail(ErrnoError(errno).wrap("storage: resolve root"));
    p = std::string(cwd) + "/" + p;
  }
  // resolve compares cleaned paths with root_ as text, so the root must be in the same form.
  p = wire::CleanPath(p);
  if (auto st = MkdirAll(p); !st) return Wrap(st.error(), "storage: create root");
  return BackendPtr(std::make_shared<Local>(std::move(p)));
}

Result<std::string> LocalResolve(std::string_view root, std::string_view key) {
  // The root is used as given, neither made absolute nor created, so it must already be absolute
  // and clean for resolve to accept keys under it.
  Local l{std::string(root)};
  return l.resolve(key);
}

}  // namespace vostrel::storage
