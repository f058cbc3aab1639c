/*
 * Installs a signed release over a directory and puts the old files back when replacing them or a
 * hook fails. Updater::Apply runs in a fixed order: verify, compare versions, unpack into a
 * staging folder, link the files to be replaced into a snapshot, move the new ones in, run the
 * hooks, and write the record last. Snapshot entries are usually hard links to the installed
 * files, so the scheme rests on the helpers replacing a file by rename; an in-place write would
 * change the backup as well.
 */
#include "release/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "release/version_order.h"
#include "wire/json.h"
#include "wire/url.h"

namespace vostrel::release {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Works from the top down: for x/y with neither present, the inner call makes x first, so made
// lists x before x/y. stat follows links, so a link to a folder passes as a folder.
Status MakeDirs(const std::string& dir, std::vector<std::string>* made) {
  if (dir.empty() || dir == "/" || dir == ".") return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": not a directory");
  }
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) VOSTREL_TRY(MakeDirs(dir.substr(0, slash), made));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process can create the folder between stat and mkdir; it then counts as present and
    // is not added to made.
    if (errno == EEXIST) return Ok();
    return Fail(ErrnoText("mkdir " + dir));
  }
  if (made) made->push_back(dir);
  return Ok();
}

// Only regular files: a folder or device in their place is an error, never empty bytes.
Result<std::string> ReadFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText("open " + p));
  struct stat st;
  // The check uses the open descriptor, so the file tested is the file read even if the name is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + p + ": not a regular file");
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (true) {
    // The reported size is only a first guess. A full buffer must grow before the next read, since
    // a read of length 0 returns 0 and would look like the end. A 100-byte file fills 100, grows
    // to 65636, reads 0 and is cut back to 100.
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Fail(ErrnoText("read " + p));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

namespace {

// lstat keeps a link from being followed: the link itself is unlinked and its target stays. A path
// already gone counts as removed.
Status RemoveAll(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Ok() : Fail(ErrnoText("stat " + p));
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(p.c_str());
    if (!d) return Fail(ErrnoText("open " + p));
    // Names are gathered and the folder closed first, so entries are not deleted under readdir and
    // no descriptor stays open per level of recursion.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (auto& n : names) VOSTREL_TRY(RemoveAll(p + "/" + n));
    if (::rmdir(p.c_str()) != 0) return Fail(ErrnoText("remove " + p));
    return Ok();
  }
  if (::unlink(p.c_str()) != 0) return Fail(ErrnoText("remove " + p));
  return Ok();
}

// Reserves a snapshot folder named after the local time; a second update in
// the same second gets a numbered sibling that sorts after it.
Result<std::string> ReserveSnapshot(const std::string& backup_root, std::vector<std::string>* made) {
  VOSTREL_TRY(MakeDirs(backup_root, made));
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
  for (int i = 0; i < 1000; ++i) {
    std::string dir = backup_root + "/" + name;
    if (i > 0) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%03d", i);
      dir += suffix;
    }
    // mkdir tests and claims the name in one step, so two updates cannot get the same folder. Zero
    // padding keeps -010 after -009 in text order.
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return Fail(ErrnoText("mkdir " + dir));
  }
  return Fail("release: no free snapshot name under " + backup_root);
}

}  // namespace

// The slash before bin matters: opt/bin/x matches, while opt/sbin/x does not.
bool IsBinPath(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p.starts_with("bin/") || p.find("/bin/") != std::string::npos;
}

Status CheckReplaceable(const std::string& dst) {
  struct stat st;
  if (::lstat(dst.c_str(), &st) != 0) return errno == ENOENT ? Ok() : Fail(ErrnoText("stat " + dst));
  if (S_ISREG(st.st_mode)) return Ok();
  const char* kind = S_ISDIR(st.st_mode)                          ? "a directory"
                     : S_ISLNK(st.st_mode)                        ? "a symbolic link"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISFIFO(st.st_mode)                       ? "a pipe"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                  : "not a regular file";
  return Fail("refusing to write " + dst + ": it is " + kind + ", not a regular file");
}

Status InsideDir(const std::string& root, const std::string& path) {
  // The nearest folder that exists: the missing ones below it are made inside it.
  std::string parent = path;
  char rbuf[PATH_MAX], pbuf[PATH_MAX];
  if (!::realpath(root.c_str(), rbuf)) return Fail(ErrnoText("resolve " + root));
  // Climbs until a folder resolves. With root /opt/app and path /opt/app/a/b/f where a is missing,
  // it tries a/b, then a, then /opt/app, which passes. If a were a link to /etc, realpath would
  // give a path under /etc and the write would be refused.
  while (true) {
    auto slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : parent.substr(0, slash == 0 ? 1 : slash);
    if (::realpath(parent.c_str(), pbuf)) break;
    if (errno != ENOENT || parent == "." || parent == "/") return Fail(ErrnoText("resolve " + parent));
  }
  std::string r = rbuf, p = pbuf;
  // The character after the prefix must be a slash, or /opt/app2 would pass as inside /opt/app.
  if (p == r || r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')) return Ok();
  return Fail("refusing to write " + path + ": it resolves to " + p + ", outside " + r);
}

Status WriteFileAtomic(const std::string& dst, std::string_view bytes, int mode) {
  VOSTREL_TRY(CheckReplaceable(dst));
  auto slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : dst.substr(0, slash == 0 ? 1 : slash);
  // The temporary file shares dst's folder because rename cannot cross file systems; readers then
  // see either the old file or the whole new one.
  std::string tmpl = dir + "/.vostrel-tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(ErrnoText("create temp in " + dir));
  std::string tmp = name.data();
  auto fail = [&](const std::string& what) {
    auto e = Fail(ErrnoText(what));
    ::unlink(tmp.c_str());
    return e;
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("write " + tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file as 0600, and fchmod sets the exact mode without the umask taking bits
  // away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    ::close(fd);
    return fail("chmod " + tmp);
  }
  if (::close(fd) != 0) return fail("close " + tmp);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail("rename " + tmp + " to " + dst);
  return Ok();
}

Status CopyFile(const std::string& src, const std::string& dst) {
  VOSTREL_ASSIGN(std::string bytes, ReadFile(src));
  auto slash = dst.rfind('/');
  if (slash != std::string::npos && slash > 0) VOSTREL_TRY(MakeDirs(dst.substr(0, slash)));
  return WriteFileAtomic(dst, bytes, IsBinPath(dst) ? 0755 : 0644);
}

Status CopyFileKeepMode(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(ErrnoText("stat " + src));
  VOSTREL_ASSIGN(std::string bytes, ReadFile(src));
  auto slash = dst.rfind('/');
  if (slash != std::string::npos && slash > 0) VOSTREL_TRY(MakeDirs(dst.substr(0, slash)));
  return WriteFileAtomic(dst, bytes, static_cast<int>(st.st_mode & 07777));
}

Status LinkOrCopy(const std::string& src, const std::string& dst) {
  auto slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : dst.substr(0, slash == 0 ? 1 : slash);
  VOSTREL_TRY(MakeDirs(dir));
  std::string tmpl = dir + "/.vostrel-tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp is used only to find a free name. The file is removed again because link refuses a
  // name that exists, which is also why the link goes to tmp and is then renamed over dst.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(ErrnoText("create temp in " + dir));
  ::close(fd);
  std::string tmp = name.data();
  ::unlink(tmp.c_str());
  struct stat st, cur;
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrnoText("stat " + src));
  if (!S_ISREG(st.st_mode)) return Fail("read " + src + ": not a regular file");
  // Already the same file (a file the update left alone): rename would do nothing and keep tmp.
  if (::lstat(dst.c_str(), &cur) == 0 && cur.st_dev == st.st_dev && cur.st_ino == st.st_ino) return Ok();
  VOSTREL_TRY(CheckReplaceable(dst));
  if (::link(src.c_str(), tmp.c_str()) != 0) return CopyFileKeepMode(src, dst);  // another file system
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    auto e = Fail(ErrnoText("rename " + tmp + " to " + dst));
    ::unlink(tmp.c_str());
    return e;
  }
  return Ok();
}

Status MoveInto(const std::string& src, const std::string& dst) {
  auto slash = dst.rfind('/');
  if (slash != std::string::npos && slash > 0) VOSTREL_TRY(MakeDirs(dst.substr(0, slash)));
  VOSTREL_TRY(CheckReplaceable(dst));
  // Done before the rename, so dst never appears with the staging mode. The rename swaps the
  // directory entry only, and a snapshot link to the old file keeps its content.
  if (::chmod(src.c_str(), IsBinPath(dst) ? 0755 : 0644) != 0) return Fail(ErrnoText("chmod " + src));
  if (::rename(src.c_str(), dst.c_str()) == 0) return Ok();
  if (errno != EXDEV) return Fail(ErrnoText("rename " + src + " to " + dst));
  return CopyFile(src, dst);
}

// A missing, unreadable or malformed record gives the empty text, which Apply takes as no version
// to compare when it is passed as current_version.
std::string InstalledVersion(const std::string& install_dir) {
  auto bytes = ReadFile(JoinPath(install_dir, kInstalledManifest));
  if (!bytes) return "";
  auto m = ParseManifest(*bytes);
  return m ? m->version : "";
}

Status Updater::Apply(std::string_view bundle, std::string_view signature, const std::string& install_dir,
                      const Manifest& m, const std::string& backup_root) {
  // Cleared first, so a refused update does not report the folder of an earlier one.
  last_snapshot.clear();
  if (public_key.empty()) return Fail("release: no embedded public key; updates disabled");
  VOSTREL_TRY(Verify(public_key, signature, m));
  if (!current_version.empty()) {
    // The order ignores text after - or +, so 1.2.0-rc1 over 1.2.0 gives 0 and needs
    // allow_reinstall.
    int c = CompareVersions(m.version, current_version);
    if (c == 0 && !allow_reinstall)
      return Fail("release: version " + m.version + " is already installed (use --force to reinstall)");
    if (c < 0 && !allow_downgrade)
      return Fail("release: version " + m.version + " is older than the installed " + current_version +
                  " (use --allow-downgrade)");
  }

  // Staged inside the installation, so each new file moves into place by a
  // rename instead of a second copy; the folder goes on every way out.
  VOSTREL_TRY(MakeDirs(install_dir));
  std::string tmpl = JoinPath(install_dir, ".vostrel-update-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return Fail(ErrnoText("create staging directory"));
  const std::string stage = name.data();
  struct Cleanup {
    std::string dir;
    // a leftover scratch folder is harmless
    ~Cleanup() { (void)RemoveAll(dir); }
  } cleanup{stage};

  // A bad bundle fails here, before the snapshot exists or an installed file is touched.
  VOSTREL_TRY(Unpack(bundle, stage, m, limits));
  Plan plan = BuildPlan(install_dir, m);

  // The record of the release installed now goes into the snapshot too, so a
  // rollback puts the version back with the files.
  std::vector<std::string> backup = plan.backup;
  std::string record = JoinPath(install_dir, kInstalledManifest);
  bool had_record = Exists(record);
  std::string sig_record = JoinPath(install_dir, kInstalledSignature);
  bool had_sig = Exists(sig_record);
  // var/ is protected, so the plan leaves these two records out and they are added here.
  if (had_record) backup.push_back(std::string(kInstalledManifest));
  if (had_sig) backup.push_back(std::string(kInstalledSignature));

  std::string snap;
  if (!backup.empty()) {
    VOSTREL_ASSIGN(snap, ReserveSnapshot(backup_root, nullptr));
    for (const auto& rel : backup) {
      std::string from = JoinPath(install_dir, rel);
      struct stat st;
      if (::stat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Fail(ErrnoText("stat " + from));
      }
      if (S_ISDIR(st.st_mode)) continue;
      VOSTREL_TRY(LinkOrCopy(from, JoinPath(snap, rel)));
    }
  }
  // Set once the saving is done, so a failure above leaves it empty.
  last_snapshot = snap;

  // Files the release added stay, and so does the snapshot: a later
  // rollback can put the same files back again.
  auto restore = [&]() -> Status {
    Status first = Ok();
    for (const auto& rel : backup) {
      std::string from = JoinPath(snap, rel);
      if (!Exists(from)) continue;
      // One failed file does not stop the rest, and the first error is the one returned. Files not
      // yet replaced usually still share their inode with the snapshot, so LinkOrCopy has nothing
      // to do for them.
      if (auto s = LinkOrCopy(from, JoinPath(install_dir, rel)); !s && first) first = s;
    }
    return first;
  };
  auto rolled_back = [&](const std::string& what, const Error& cause) {
    auto r = restore();
    if (!r)
      return Fail(cause.wrap("release: " + what + " failed, rollback incomplete (" + r.error().message() +
                             "; snapshot kept at " + snap + ")"));
    return Fail(cause.wrap("release: " + what + " failed, rolled back"));
  };

  for (const auto& rel : plan.apply) {
    std::string dst = JoinPath(install_dir, rel);
    auto slash = dst.rfind('/');
    // InsideDir has to come before MakeDirs, or a link inside the installation could make folders
    // be created outside it.
    Status s = InsideDir(install_dir, dst);
    if (s && slash != std::string::npos && slash > 0) s = MakeDirs(dst.substr(0, slash));
    if (s) s = MoveInto(JoinPath(stage, rel), dst);
    if (!s) {
      auto r = restore();
      if (!r) return Fail(s.error().wrap("release: apply failed (rollback incomplete: " + r.error().message() + ")"));
      return Fail(s.error().wrap("release: apply failed"));
    }
  }

  // A migration is never undone here: migrations stay readable by the
  // previous release's programs, which the restore brings back.
  const std::pair<const char*, Hook*> hooks[] = {
      {"migrate", &migrate_hook}, {"restart", &restart_hook}, {"healthcheck", &healthcheck_hook}};
  for (const auto& [hname, hook] : hooks) {
    if (!*hook) continue;
    auto s = (*hook)();
    if (s) continue;
    auto r = rolled_back(hname, s.error());
    // The result is dropped, so the caller sees the hook failure that started the rollback.
    if (restart_hook) (void)restart_hook();  // the old programs come back up whatever the restore said
    return r;
  }

  std::string bytes = wire::Marshal(m);
  VOSTREL_TRY(MakeDirs(JoinPath(install_dir, "var/release")));
  // Written only after the hooks passed. The manifest goes last because InstalledVersion reads it:
  // if the signature write fails, the recorded version is still the old one.
  VOSTREL_TRY(WriteFileAtomic(JoinPath(install_dir, kInstalledSignature), std::string(signature) + "\n", 0644));
  VOSTREL_TRY(WriteFileAtomic(record, bytes, 0644));
  return Ok();
}

}  // namespace vostrel::release
