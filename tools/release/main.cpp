// vostrel-release: makes the signing key pair and builds a signed release
// (bundle, manifest, signature, latest.txt) from a staged installation tree.
//   vostrel-release keygen --secret-out FILE          prints the public key (base64)
//   vostrel-release build --key FILE --version V --stage DIR --out DIR [--level N]
//   vostrel-release sign --key FILE FILE...           writes FILE.sig: the raw 64-byte
//                                                     signature the installers check
//                                                     with openssl pkeyutl -rawin
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "release/manifest.h"
#include "release/updater.h"
#include "wire/base64.h"
#include "wire/json.h"

using namespace vostrel;

namespace {

// Returns the exit status, so callers can write return usage(). Bad arguments exit with 2, which
// scripts can tell from the 1 that a failed operation gives.
int usage() {
  std::cerr << "usage: vostrel-release keygen --secret-out FILE\n"
               "       vostrel-release build --key FILE --version V --stage DIR --out DIR [--level N]\n"
               "       vostrel-release sign --key FILE FILE...\n";
  return 2;
}

// Reads --name=value and --name value into one map, so "--level 9" and "--level=9" both give
// f["level"] = "9". A repeated name keeps its last value, a final --name with nothing after it is
// dropped, and words without the dashes are skipped. In the two-word form the next argument is
// taken as the value whatever it looks like.
std::map<std::string, std::string> flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> f;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) continue;
    a = a.substr(2);
    if (auto eq = a.find('='); eq != std::string::npos) f[a.substr(0, eq)] = a.substr(eq + 1);
    else if (i + 1 < argc) f[a] = argv[++i];
  }
  return f;
}

// Appends the regular files below root to out, depth first, as paths relative to root. Empty
// directories leave no trace, and a directory that can't be opened adds nothing.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting keeps the archive and manifest order the same between
  // runs. The sort is per directory: "a/b" comes before "a.txt", though comparing whole paths
  // would reverse them.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a symlink is neither a directory nor a regular file here and
    // is left out; a link cycle can't trap the recursion.
    if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk(root, r, out);
    else if (S_ISREG(st.st_mode)) out.push_back(r);
  }
}

int keygen(const std::map<std::string, std::string>& f) {
  auto out = f.find("secret-out");
  if (out == f.end()) return usage();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string text = wire::EncodeStd(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)) + "\n";
  // The secret is stored with owner-only access before the public key is printed, so a printed key
  // always has its secret on disk.
  if (!release::WriteFileAtomic(out->second, text, 0600)) {
    std::cerr << "keygen: write " << out->second << " failed\n";
    return 1;
  }
  std::cout << wire::EncodeStd(std::string_view(reinterpret_cast<char*>(pk), sizeof pk)) << "\n";
  return 0;
}

// Loads the file keygen writes; the trim removes the newline keygen appends. cmd only prefixes the
// error message. An empty file fails on the size check.
std::optional<std::string> readSecret(const char* cmd, const std::string& path) {
  std::ifstream kf(path);
  std::stringstream ks;
  ks << kf.rdbuf();
  auto secret = release::DecodeBase64Lines(std::string(TrimSpace(ks.str())));
  if (!kf || !secret || secret->size() != crypto_sign_SECRETKEYBYTES) {
    std::cerr << cmd << ": " << path << " does not hold a base64 Ed25519 secret key\n";
    return std::nullopt;
  }
  return *secret;
}

// Detached signatures over whole files, as raw bytes: the form openssl
// pkeyutl -verify -rawin reads with -sigfile.
int sign(int argc, char** argv) {
  std::string key;
  std::vector<std::string> files;
  // Parses its own arguments because flags() discards bare words, and here those are the files to
  // sign. Anything that isn't --key counts as a file name.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) key = argv[++i];
    else if (a.starts_with("--key=")) key = a.substr(6);
    else files.push_back(a);
  }
  if (key.empty() || files.empty()) return usage();
  auto secret = readSecret("sign", key);
  if (!secret) return 1;
  // Stops at the first failure; signatures already written for earlier files stay in place.
  for (const auto& file : files) {
    auto body = release::ReadFile(file);
    if (!body) {
      std::cerr << "sign: " << file << ": " << body.error().message() << "\n";
      return 1;
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body->data()), body->size(),
                         reinterpret_cast<const unsigned char*>(secret->data()));
    if (!release::WriteFileAtomic(file + ".sig", std::string_view(reinterpret_cast<char*>(sig), sizeof sig), 0644)) {
      std::cerr << "sign: writing " << file << ".sig failed\n";
      return 1;
    }
    std::cout << file << ".sig\n";
  }
  return 0;
}

int build(const std::map<std::string, std::string>& f) {
  for (const char* k : {"key", "version", "stage", "out"})
    if (!f.count(k)) return usage();
  const std::string stage = f.at("stage"), outdir = f.at("out"), version = f.at("version");
  int level = f.count("level") ? std::atoi(f.at("level").c_str()) : 6;
  // The key is checked before anything is created, so a bad key leaves the output directory
  // untouched.
  auto secret = readSecret("build", f.at("key"));
  if (!secret) return 1;
  std::vector<std::string> files;
  walk(stage, "", files);
  if (files.empty()) {
    std::cerr << "build: nothing staged in " << stage << "\n";
    return 1;
  }
  ::mkdir(outdir.c_str(), 0755);
  // With --out dist and --version 1.2.0 the stem is dist/vostrel-1.2.0-linux-amd64; the bundle,
  // manifest and signature differ only in suffix.
  const std::string stem = outdir + "/vostrel-" + version + "-linux-amd64";
  release::Manifest m;
  m.version = version;
  m.os = "linux";
  m.arch = "amd64";
  char when[32];
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  // --created-at replaces the clock in the manifest only; archive entries keep the current time.
  m.created_at = f.count("created-at") ? f.at("created-at") : when;

  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, (stem + ".tar.gz").c_str()) != ARCHIVE_OK) {
    std::cerr << "build: " << archive_error_string(a) << "\n";
    return 1;
  }
  std::vector<char> buf(1 << 20);
  for (const auto& rel : files) {
    std::string path = stage + "/" + rel;
    struct stat st;
    ::stat(path.c_str(), &st);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, rel.c_str());
    // The tar header precedes the data, so the size has to be known before the first byte is
    // written.
    archive_entry_set_size(e, st.st_size);
    archive_entry_set_filetype(e, AE_IFREG);
    // Modes come from the path, not from the staged file, so the umask of the staging machine
    // doesn't reach the bundle.
    archive_entry_set_perm(e, release::IsBinPath(rel) ? 0755 : 0644);
    archive_entry_set_mtime(e, now, 0);
    archive_write_header(a, e);
    archive_entry_free(e);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    int64_t size = 0;
    ssize_t n;
    // One pass feeds the same bytes to the hash and the archive, so the manifest's digest and size
    // describe what was read for the bundle.
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      crypto_hash_sha256_update(&h, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n));
      archive_write_data(a, buf.data(), static_cast<size_t>(n));
      size += n;
    }
    ::close(fd);
    unsigned char d[32];
    crypto_hash_sha256_final(&h, d);
    static const char* hex = "0123456789abcdef";
    std::string digest(64, '0');
    for (int i = 0; i < 32; ++i) {
      // Each byte becomes two hex digits, high half first: 0xa7 gives 'a' then '7'.
      digest[2 * i] = hex[d[i] >> 4];
      digest[2 * i + 1] = hex[d[i] & 15];
    }
    m.files.push_back({rel, digest, size});
  }
  // Closing flushes the remaining compressed data and the end of the archive, so a full disk may
  // show up only here.
  if (archive_write_close(a) != ARCHIVE_OK) {
    std::cerr << "build: " << archive_error_string(a) << "\n";
    return 1;
  }
  archive_write_free(a);
  // Signing waits until the loop has listed every file, since the signature is made from the
  // finished manifest.
  auto sig = release::Sign(*secret, m);
  if (!sig) {
    std::cerr << "build: " << sig.error().message() << "\n";
    return 1;
  }
  // The && chain stops at the first failed write. latest.txt comes last, so it names this version
  // only once its manifest and signature are in place.
  bool ok = release::WriteFileAtomic(stem + ".manifest.json", wire::Marshal(m) + "\n", 0644) &&
            release::WriteFileAtomic(stem + ".sig", *sig + "\n", 0644) &&
            release::WriteFileAtomic(outdir + "/latest.txt", version + "\n", 0644);
  if (!ok) {
    std::cerr << "build: writing the release files failed\n";
    return 1;
  }
  std::cout << stem << ".tar.gz\n" << stem << ".manifest.json\n" << stem << ".sig\n" << outdir << "/latest.txt\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init must run before the other libsodium calls. It returns 1 when already initialised,
  // so only a negative result is a failure.
  if (argc < 2 || sodium_init() < 0) return usage();
  std::string cmd = argv[1];
  auto f = flags(argc, argv, 2);
  if (cmd == "keygen") return keygen(f);
  if (cmd == "build") return build(f);
  if (cmd == "sign") return sign(argc, argv);
  return usage();
}
