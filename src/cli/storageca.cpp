/*
 * Creates a storage CA and issues a server and a client certificate from it, writing certificates
 * and keys as PEM files. The CA command must have run first, since the node command reads that
 * pair back from disk; the default file names match when both run in the same directory. Every
 * output goes through WritePem, which derives the permissions from the file name. Exit codes are 0
 * for success, 1 for a failed step and 2 for bad usage.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "mtls/mtls.h"
#include "release/manifest.h"
#include "release/updater.h"

namespace vostrel::cli {
namespace {

// Keys are created 0600 and certificates 0644; an existing file keeps its mode.
Status WritePem(const std::string& path, const std::string& text) {
  // The suffix alone decides: "node.key" is created 0600 and "node.crt" 0644, less whatever the
  // umask removes. A private key written under another suffix would be created readable by others.
  mode_t mode = path.ends_with(".key") ? 0600 : 0644;
  VOSTREL_TRY(release::CheckReplaceable(path));
  // O_NOFOLLOW makes the open fail if the final path component is a symbolic link, so the text
  // cannot land in the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  // write may accept only part of the data. With 3000 bytes and a first write of 1000, p moves on
  // by 1000 and the next pass offers the remaining 2000.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      auto e = Fail("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return Ok();
}

// The content is returned unchecked; whether it is usable PEM shows only when a certificate is
// issued from it.
Result<std::string> ReadPem(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string JoinPath(const std::string& dir, const std::string& name) { return release::JoinPath(dir, name); }

}  // namespace

int CmdStorageCa(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "init") {
    err << "usage: vostrel-cli storage-ca init [--out-dir D] [--force]\n";
    return 2;
  }
  FlagSet fs("storage-ca init", err);
  auto* out_dir = fs.String("out-dir", ".", "directory to write storage-ca.crt + storage-ca.key");
  auto* force = fs.Bool("force", false, "overwrite an existing CA key");
  // The first argument is the subcommand, so flag parsing starts at the second.
  if (!fs.Parse(Args(args.begin() + 1, args.end()))) return 2;
  std::string key = JoinPath(*out_dir, "storage-ca.key"), cert = JoinPath(*out_dir, "storage-ca.crt");
  struct stat st;
  // Only the key is guarded: replacing it would cut the link to certificates already issued from
  // it. The test comes before generation, so a refusal leaves both files as they were.
  if (::stat(key.c_str(), &st) == 0 && !*force) {
    err << "refusing to overwrite existing " << key << " (use --force)\n";
    return 1;
  }
  auto ca = mtls::GenerateCA();
  if (!ca) {
    err << "generate CA: " << ca.error().message() << "\n";
    return 1;
  }
  for (auto [path, text] : {std::pair{cert, ca->cert}, std::pair{key, ca->key}}) {
    if (auto s = WritePem(path, text); !s) {
      err << "write " << path << ": " << s.error().message() << "\n";
      return 1;
    }
  }
  out << "wrote " << cert << "\nwrote " << key << "\n\n"
      << "KEEP storage-ca.key SECRET - it is the platform storage CA private key. NEVER commit it.\n";
  return 0;
}

int CmdStorageNode(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "cert") {
    err << "usage: vostrel-cli storage-node cert --host H[,H2] [--ca-cert C] [--ca-key K] [--out-dir D]\n";
    return 2;
  }
  FlagSet fs("storage-node cert", err);
  auto* ca_cert = fs.String("ca-cert", "storage-ca.crt", "CA cert PEM");
  auto* ca_key = fs.String("ca-key", "storage-ca.key", "CA key PEM");
  auto* host = fs.String("host", "", "node host(s) for the server cert SAN, comma-separated DNS/IP (required)");
  auto* out_dir = fs.String("out-dir", ".", "directory to write node.crt/key + client.crt/key");
  if (!fs.Parse(Args(args.begin() + 1, args.end()))) return 2;
  if (host->empty()) {
    err << "--host is required\n";
    return 2;
  }
  auto cc = ReadPem(*ca_cert);
  if (!cc) {
    err << "read ca cert: " << cc.error().message() << "\n";
    return 1;
  }
  auto ck = ReadPem(*ca_key);
  if (!ck) {
    err << "read ca key: " << ck.error().message() << "\n";
    return 1;
  }
  // Splits the list at commas and trims each part. For "h1, h2" the first comma is at 2, so "h1"
  // is added and start becomes 3; no further comma is found, so the rest is trimmed to "h2" and
  // the loop ends. Empty parts are kept, so "h1," yields "h1" and an empty string.
  std::vector<std::string> hosts;
  size_t start = 0;
  while (true) {
    auto comma = host->find(',', start);
    hosts.push_back(
        std::string(TrimSpace(host->substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Both certificates are issued before anything is written, so a failure to issue leaves the
  // output directory untouched. Only the server certificate carries host names.
  auto node = mtls::IssueLeaf(*cc, *ck, "vostrel-store", hosts, mtls::Usage::kServer);
  if (!node) {
    err << "issue node cert: " << node.error().message() << "\n";
    return 1;
  }
  auto client = mtls::IssueLeaf(*cc, *ck, "consumer", {}, mtls::Usage::kClient);
  if (!client) {
    err << "issue client cert: " << client.error().message() << "\n";
    return 1;
  }
  const std::pair<std::string, std::string> files[] = {
      {"node.crt", node->cert}, {"node.key", node->key}, {"client.crt", client->cert}, {"client.key", client->key}};
  // Each path is reported once its file is complete, so after a failure the output shows which
  // files were written. There is no --force test here as there is for the CA key.
  for (const auto& [name, text] : files) {
    std::string path = JoinPath(*out_dir, name);
    if (auto s = WritePem(path, text); !s) {
      err << "write " << path << ": " << s.error().message() << "\n";
      return 1;
    }
    out << "wrote " << path << "\n";
  }
  out << "\nNode needs: node.crt, node.key, " << *ca_cert << " (as VOSTREL_STORE_CERT/_KEY/_CA)\n"
      << "Consumers (api/worker/edge/live) need: client.crt, client.key, " << *ca_cert << "\n"
      << "  (as VOSTREL_STORAGE_AGENT_CLIENT_CERT/_KEY/_CA, with VOSTREL_STORAGE_BACKEND=agent + _AGENT_URL)\n";
  return 0;
}

}  // namespace vostrel::cli
