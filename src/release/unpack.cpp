/*
 * Turns a gzip tar held in memory into checked files under a destination folder, with the manifest
 * as the list of what may be written. Unpack indexes the manifest by cleaned path, walks the
 * archive once, and streams each block of a listed file through the size checks, the hash and the
 * disk. A path enters seen only after its digest matched, and the closing pass over want turns a
 * gap into an error.
 */
#include "release/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/strings.h"
#include "release/updater.h"
#include "wire/text.h"
#include "wire/url.h"

namespace vostrel::release {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string SysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Mismatch(const std::string& path, const std::string& detail) {
  return "release: file hash mismatch: " + path + ": " + detail;
}

}  // namespace

Status Unpack(std::string_view bundle, const std::string& dest_in, const Manifest& m, const UnpackLimits& limits) {
  const std::string dest = wire::CleanPath(dest_in);
  // Keys are cleaned like the entry names below, so both spellings meet in one form. The values
  // point into m.files, which must outlive the call; when two entries clean to one path, the later
  // one wins.
  std::map<std::string, const FileEntry*> want;
  for (const auto& f : m.files) want[wire::CleanPath(f.path)] = &f;
  std::map<std::string, bool> seen;

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bundle.data(), bundle.size()) != ARCHIVE_OK)
    return Fail(std::string("release: open bundle: ") + archive_error_string(a.get()));

  int64_t entries = 0, total = 0;
  std::vector<char> buf;
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Fail(std::string("release: read bundle: ") + archive_error_string(a.get()));
    // Counted before the entry is looked at, so folders and skipped files use up the limit too.
    if (++entries > limits.max_entries)
      return Fail("release: bundle has more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string target = wire::CleanPath(dest + "/" + name);
    // The added slash matters: with dest /t/s, the target /t/s2/x shares the text prefix but not
    // /t/s/, so it is refused.
    if (target != dest && !target.starts_with(dest + "/"))
      return Fail("release: unpack rejected path traversal entry " + wire::Quote(name));
    std::string rel = target == dest ? "." : target.substr(dest.size() + 1);
    auto type = archive_entry_filetype(e);
    // A tar hard link can carry the regular file type, so the type alone would not reveal it.
    if (archive_entry_hardlink(e) || type == AE_IFLNK)
      return Fail("release: unpack rejected link entry " + wire::Quote(name));
    if (type == AE_IFDIR) {
      VOSTREL_TRY(MakeDirs(target));
      continue;
    }
    if (type != AE_IFREG) return Fail("release: unpack rejected special entry " + wire::Quote(name));
    auto it = want.find(rel);
    if (it == want.end()) {  // not part of the release: never written
      archive_read_data_skip(a.get());
      continue;
    }
    const FileEntry& f = *it->second;
    auto slash = target.rfind('/');
    if (slash != std::string::npos) VOSTREL_TRY(MakeDirs(target.substr(0, slash)));
    // O_TRUNC lets a repeated entry start over, and that copy has to pass the same checks.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SysErr("create " + target));
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    int64_t written = 0;
    Status st = Ok();
    while (st) {
      const void* block = nullptr;
      size_t len = 0;
      la_int64_t off = 0;
      int rr = archive_read_data_block(a.get(), &block, &len, &off);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
        st = Fail(std::string("release: read bundle: ") + archive_error_string(a.get()));
        break;
      }
      // Sparse entries hand out offsets; a release file is written densely.
      if (off != written) {
        st = Fail("release: unpack rejected sparse entry " + wire::Quote(name));
        break;
      }
      written += static_cast<int64_t>(len);
      total += static_cast<int64_t>(len);
      // Tested before the block is hashed or written: with a signed size of 10 and blocks of 8 and
      // 4 bytes, written reaches 12 and the file stops at 8.
      if (written > f.size) {
        st = Fail(Mismatch(f.path, "larger than its signed size " + std::to_string(f.size)));
        break;
      }
      if (total > limits.max_total_bytes) {
        st = Fail("release: bundle unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
        break;
      }
      crypto_hash_sha256_update(&h, static_cast<const unsigned char*>(block), len);
      const char* p = static_cast<const char*>(block);
      while (len > 0) {
        // write may take only part of the block, so p and len move by what it took. A failure
        // leaves just this inner loop; st then ends the outer one.
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          st = Fail(SysErr("write " + target));
          break;
        }
        p += n;
        len -= static_cast<size_t>(n);
      }
    }
    // The descriptor is closed before st is returned, and a close error counts only when nothing
    // failed earlier.
    if (::close(fd) != 0 && st) st = Fail(SysErr("close " + target));
    VOSTREL_TRY(st);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, out);
    std::string digest = HexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
    // A file shorter than its signed size has no check of its own; the digest catches it.
    if (digest != f.sha256) return Fail(Mismatch(f.path, "have " + digest + ", want " + f.sha256));
    seen[rel] = true;
  }
  for (const auto& [rel, f] : want)
    if (!seen.count(rel)) return Fail(Mismatch(f->path, "missing from the bundle"));
  return Ok();
}

}  // namespace vostrel::release
