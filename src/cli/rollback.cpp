/*
 * Restores an installation from a backup snapshot, and checks Ed25519 signatures over one file or
 * over a whole installation. Rollback takes the snapshot whose name sorts last, lists its regular
 * files, copies each to the same relative path in the install directory, drops the release record
 * if the snapshot has none, and then restarts the services. Verification first reduces the key and
 * the detached signature to 32 and 64 raw bytes, whatever encoding they came in. Both commands
 * return 0 on success, 1 on failure and 2 on bad usage.
 */
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/update.h"
#include "release/manifest.h"
#include "release/updater.h"

namespace vostrel::cli {
namespace {

// Regular files below dir, depth-first, each folder's entries in name order.
Status Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  // rel is empty only for the top call, so the collected paths carry no leading slash and can be
  // joined to another root as they are.
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting makes the result repeatable. The stream is already
  // closed here, so the recursion below holds no directory descriptors open.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links: a link to a folder is not descended into, which rules out link
    // loops, and links are left out of the list.
    if (::lstat((root + "/" + r).c_str(), &st) != 0) return Fail("lstat " + r + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) VOSTREL_TRY(Walk(root, r, out));
    else if (S_ISREG(st.st_mode)) out.push_back(r);
  }
  return Ok();
}

// The error holds only the errno text, so callers add what they were reading. An empty file gives
// an empty string, not an error.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// Verification later reads exactly 32 bytes from the key without being told its length, so any
// other decoded size has to be refused here.
Result<std::string> DecodeRawPubKey(const std::string& text) {
  auto k = release::DecodeBase64Lines(TrimSpace(text));
  if (!k) return Wrap(k.error(), "decode base64 public key");
  if (k->size() != 32) return Fail("public key is " + std::to_string(k->size()) + " bytes, want 32");
  return *k;
}

Result<std::string> LoadVerifyPubKey(const std::string& value) {
  struct stat st;
  // The value counts as a path only if something other than a directory exists there. Otherwise it
  // is taken as the key text itself, so a mistyped path is reported as a bad key.
  if (::stat(value.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return DecodeRawPubKey(value);
  auto content = ReadWhole(value);
  if (!content) return Wrap(content.error(), "read pub file");
  if (content->find("-----BEGIN") == std::string::npos) return DecodeRawPubKey(*content);
  // The BIO reads content's own buffer without copying it, so content must stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(content->data(), static_cast<int>(content->size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // On success the three output buffers belong to this function and need OPENSSL_free. The block's
  // label is not compared with anything; d2i_PUBKEY decides whether the bytes are a public key.
  int ok = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  if (!ok) return DecodeRawPubKey(*content);
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY moves the pointer it is given, so it works on a copy and der keeps the address that
  // must be freed.
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (!key) return Fail("parse PEM public key: not a PKIX public key");
  if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Fail("PEM public key is not Ed25519");
  }
  std::string raw(32, '\0');
  // rl goes in as the buffer's capacity and comes back as the key's length, which is why it is
  // checked again after the call.
  size_t rl = raw.size();
  int got = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &rl);
  EVP_PKEY_free(key);
  if (got != 1 || rl != 32) return Fail("PEM public key is not Ed25519");
  return raw;
}

Result<std::string> LoadVerifySig(const std::string& path) {
  auto content = ReadWhole(path);
  if (!content) return Wrap(content.error(), "read signature");
  return DecodeDetachedSig(*content);
}

Result<std::string> DecodeDetachedSig(const std::string& content) {
  // Raw bytes are tested before trimming, since a raw signature may begin or end with a byte that
  // looks like whitespace. Base64 of 64 bytes takes 88 characters, so the two forms cannot be
  // confused by length.
  if (content.size() == 64) return content;
  auto s = release::DecodeBase64Lines(TrimSpace(content));
  if (!s) return Wrap(s.error(), "signature is neither 64 raw bytes nor valid base64");
  if (s->size() != 64) return Fail("signature is " + std::to_string(s->size()) + " bytes, want 64");
  return *s;
}

int CmdRollback(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("rollback", err);
  auto* install_dir = fs.String("install-dir", ".", "install directory to roll back (default: current dir)");
  if (!fs.Parse(args)) return 2;
  std::string root = release::JoinPath(*install_dir, "var/backups");
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) {
      err << "rollback: no backups found at " << root << "\n";
    } else {
      err << "rollback: read backups: open " << root << ": " << std::strerror(errno) << "\n";
    }
    return 1;
  }
  std::vector<std::string> snaps;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Plain files and links beside the snapshots are passed over.
    if (::lstat((root + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) snaps.push_back(n);
  }
  ::closedir(d);
  if (snaps.empty()) {
    err << "rollback: no snapshots found at " << root << "\n";
    return 1;
  }
  // The choice rests on byte order of the names alone; modification times are not consulted.
  // Snapshot names must therefore sort in the order they were taken.
  std::sort(snaps.begin(), snaps.end());
  const std::string name = snaps.back(), snap = root + "/" + name;
  std::vector<std::string> files;
  if (auto s = Walk(snap, "", files); !s) {
    err << "rollback: scan snapshot: " << s.error().message() << "\n";
    return 1;
  }
  // Stopping here keeps an empty snapshot from reaching the release record removal and the restart
  // below.
  if (files.empty()) {
    err << "rollback: snapshot " << name << " is empty\n";
    return 1;
  }
  // Each file is written beside the installed one and renamed over it: a
  // running program is never rewritten in place.
  for (const auto& rel : files) {
    std::string dst = release::JoinPath(*install_dir, rel);
    // The copy runs only if the path check passed, so s holds whichever step failed first. A
    // failure ends the command at once: files restored before it stay restored and the services
    // are not restarted.
    auto s = release::InsideDir(*install_dir, dst);
    if (s) s = release::CopyFileKeepMode(snap + "/" + rel, dst);
    if (!s) {
      err << "rollback: restore failed: " << s.error().message() << "\n";
      return 1;
    }
  }
  // The release record follows the files: a snapshot without one was taken
  // before any release was recorded, so the restored files have none either,
  // and the rolled-back release can be applied again.
  if (std::find(files.begin(), files.end(), std::string(release::kInstalledManifest)) == files.end()) {
    for (auto rec : {release::kInstalledManifest, release::kInstalledSignature}) {
      std::string p = release::JoinPath(*install_dir, rec);
      // A record that is already absent counts as removed, so an installation without one can
      // still be rolled back.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        err << "rollback: remove release record: " << p << ": " << std::strerror(errno) << "\n";
        return 1;
      }
    }
  }
  // The list is printed before the restart, so it is still shown when restarting fails and the
  // command returns 1.
  out << "rolled back from snapshot " << name << "\n";
  for (const auto& rel : files) out << "  restored " << rel << "\n";
  if (auto s = RestartAll(sys); !s) {
    err << "rollback: restart services: " << s.error().message() << "\n";
    return 1;
  }
  out << "services restarted.\n";
  return 0;
}

int CmdVerifySelf(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("verify-self", err);
  auto* file = fs.String("file", "", "path to the binary/file to verify");
  auto* sig = fs.String("sig", "", "path to the detached signature (64 raw bytes or base64)");
  auto* pub = fs.String("pub", "", "base64 Ed25519 public key, or a path to a PEM public key file");
  auto* install_dir =
      fs.String("install-dir", "", "check every file of this installation against its installed release manifest");
  if (!fs.Parse(args)) return 2;
  // The --file option wins: if both are given, --install-dir is ignored and the single-file check
  // runs.
  if (!install_dir->empty() && file->empty()) {
    // The installation against the record its last update left.
    auto text = ReadWhole(release::JoinPath(*install_dir, release::kInstalledManifest));
    if (!text) {
      err << "verify-self: read installed manifest: " << text.error().message() << "\n";
      return 1;
    }
    auto m = release::ParseManifest(*text);
    if (!m) {
      err << "verify-self: parse installed manifest: " << m.error().message() << "\n";
      return 1;
    }
    auto sigtext = ReadWhole(release::JoinPath(*install_dir, release::kInstalledSignature));
    if (!sigtext) {
      err << "verify-self: read installed signature: " << sigtext.error().message() << "\n";
      return 1;
    }
    // A key given with --pub takes precedence over the built-in one. A built-in key that does not
    // decode to 32 bytes counts as absent.
    std::string key;
    if (!pub->empty()) {
      auto k = LoadVerifyPubKey(*pub);
      if (!k) {
        err << "verify-self: load public key: " << k.error().message() << "\n";
        return 1;
      }
      key = *k;
    } else if (auto k = DecodeRawPubKey(BuiltinReleasePublicKey())) {
      key = *k;
    } else {
      err << "verify-self: no release public key in this build; pass --pub\n";
      return 1;
    }
    // The manifest's hashes are worth comparing only once its signature holds, so this comes
    // before the loop.
    if (auto v = release::Verify(key, TrimSpace(*sigtext), *m); !v) {
      out << "FAILED: installed manifest: " << v.error().message() << "\n";
      return 1;
    }
    // Mismatches are counted, not returned at the first, so one run reports them all: one missing
    // and two changed files give bad = 3, "FAILED" and exit code 1. Protected paths are neither
    // hashed nor counted, and files the manifest does not list go unnoticed.
    int bad = 0;
    for (const auto& f : m->files) {
      if (release::IsProtected(f.path)) continue;
      auto h = release::HashFile(release::JoinPath(*install_dir, f.path));
      if (!h) {
        out << "MISSING " << f.path << "\n";
        ++bad;
      } else if (h->hex != f.sha256) {
        out << "CHANGED " << f.path << "\n";
        ++bad;
      }
    }
    out << (bad ? "FAILED" : "OK") << "\n";
    return bad ? 1 : 0;
  }
  if (file->empty() || sig->empty() || pub->empty()) {
    err << "verify-self: --file, --sig, and --pub are all required\n";
    return 2;
  }
  auto data = ReadWhole(*file);
  if (!data) {
    err << "verify-self: read file: open " << *file << ": " << data.error().message() << "\n";
    return 1;
  }
  auto key = LoadVerifyPubKey(*pub);
  if (!key) {
    err << "verify-self: load public key: " << key.error().message() << "\n";
    return 1;
  }
  auto s = LoadVerifySig(*sig);
  if (!s) {
    err << "verify-self: load signature: " << s.error().message() << "\n";
    return 1;
  }
  // sodium_init returns 1 if the library was already initialised, so only a negative value is a
  // failure. The verify call takes no length for signature or key; it relies on the loaders having
  // enforced 64 and 32 bytes.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s->data()),
                                  reinterpret_cast<const unsigned char*>(data->data()), data->size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    out << "FAILED\n";
    return 1;
  }
  out << "OK\n";
  return 0;
}

}  // namespace vostrel::cli
