/*
 * Prints a preflight report and returns 1 if it contains a failure. The installed environment is
 * loaded first, the configuration is read from it, and a list of closures then yields one named
 * result each, with PASS, WARN or FAIL and a detail. A configuration that does not load does not
 * end the report: the checks run on a default one and a single entry carries the load error. The
 * edge, database and Redis checks have time limits, so a silent host cannot hold the command. The
 * storage check really writes to the disk.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "config/config.h"
#include "db/db.h"
#include "httpc/httpc.h"
#include "ops/artefacts.h"
#include "ops/checks.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/url.h"
#include "proc/proc.h"
#include "redis/redis.h"
#include "transcode/ladder.h"

namespace vostrel::cli {
namespace {

using ops::Check;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Check OnPath(const std::string& name) {
  std::string p = proc::LookPath(name);
  if (p.empty()) return {name, "FAIL", "not found on PATH"};
  return {name, "PASS", p};
}

// Makes one real request to find out whether the TLS handshake works. A completed request passes
// and its HTTP status is not looked at, since any answer shows that the connection was set up.
Check EdgeTls(const config::Config& cfg) {
  std::string base = cfg.edge_base_url;
  // Trailing slashes are cut, so that the "/" added for the request below does not double one.
  base.resize(TrimSlashes(base).size());
  auto u = ops::ParseURL(base);
  const char* name = "edge TLS";
  if (!u || u->host.empty()) return {name, "WARN", "edge base URL not configured"};
  // Compared by prefix because the host may carry a port, as in "localhost:8081". Such a base, or
  // one that is not https, has no public certificate to test and passes as skipped.
  if (u->scheme != "https" || u->host.starts_with("127.0.0.1") || u->host.starts_with("localhost"))
    return {name, "PASS", base + " (local/non-TLS, skipped)"};
  std::string host = u->host;
  httpc::Options o;
  o.timeout = std::chrono::seconds(8);
  httpc::Client c(o);
  httpc::Request req;
  // HEAD is enough, as only the connection matters and no body is needed.
  req.method = "HEAD";
  req.url = base + "/";
  auto r = c.Do(Context::Background(), req);
  if (r) return {name, "PASS", host + " TLS OK"};
  // The kind of failure is told by words in the lower-cased message. A TLS problem needs an action
  // and is a FAIL; another error, such as a refused connection, may pass by itself and is a WARN.
  std::string msg = r.error().message(), l = Lower(msg);
  if (l.find("certificate") != std::string::npos || l.find("tls") != std::string::npos ||
      l.find("handshake") != std::string::npos || l.find("ssl") != std::string::npos)
    return {name, "FAIL",
            "TLS handshake to " + host +
                " failed - video playback will break (ERR_SSL_VERSION_OR_CIPHER_MISMATCH). Provision a cert: sudo "
                "certbot --nginx -d " +
                host + " --redirect && systemctl reload nginx. (" + msg + ")"};
  return {name, "WARN", host + " not reachable right now (" + msg + ") - if this persists, playback will fail."};
}

// Tests the local root by creating a file in it, which also catches a read-only or full file
// system that permission bits would not show. Other backends are skipped.
Check Storage(const config::Config& cfg) {
  const char* name = "storage";
  if (cfg.storage_backend != "local")
    return {name, "PASS", "backend=" + cfg.storage_backend + " (skipped local write check)"};
  const std::string& root = cfg.storage_local_root;
  std::string path;
  // Creates the root one level at a time: "/a/b" tries "/a", then "/a/b", and the empty piece
  // before the first slash is left out. Going on to i == size includes the last level, and EEXIST
  // means the level is already there.
  for (size_t i = 0; i <= root.size(); ++i) {
    if (i == root.size() || root[i] == '/') {
      path = root.substr(0, i);
      if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return {name, "FAIL", root + ": mkdir " + path + ": " + std::strerror(errno)};
    }
  }
  std::string tmpl = root + "/doctor-XXXXXX.tmp";
  // mkstemps writes the chosen name into its argument, so it needs a changeable, NUL-terminated
  // copy. The 4 passed to it is the length of ".tmp", the part after the six X that stays as it
  // is.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) return {name, "FAIL", root + ": not writable: " + std::strerror(errno)};
  ::close(fd);
  ::unlink(buf.data());
  char abs[4096];
  // The resolved path shows where a relative root or a symbolic link really leads; if it cannot be
  // resolved, the configured text is shown.
  std::string shown = ::realpath(root.c_str(), abs) ? std::string(abs) : root;
  return {name, "PASS", "writable: " + shown};
}

// The files that hold secrets must be private to their owner.
Check SecretFileModes() {
  const char* name = "secret file modes";
  std::string bad, seen;
  for (auto p : {ops::kEnvFile, ops::kAdminEnvFile}) {
    std::string path = ops::HostPath(p);
    struct stat st;
    // A file that cannot be looked up is skipped, not failed. Only when neither was seen does the
    // result become a WARN.
    if (::stat(path.c_str(), &st) != 0) continue;
    seen += (seen.empty() ? "" : ", ") + path;
    // Any permission bit for group or others counts: 0640 & 077 is 040 and is reported, while 0600
    // gives 0 and passes.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      // The mask drops the file type bits, so a regular file's 0100640 prints as "0640"; four
      // digits and the NUL fit the buffer.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      bad += (bad.empty() ? "" : "; ") + path + " is mode " + mode + ", want 0600 (chmod 600 " + path + ")";
    }
  }
  if (!bad.empty()) return {name, "FAIL", bad};
  if (seen.empty()) return {name, "WARN", "no installed env file at " + ops::HostPath(ops::kEnvFile)};
  return {name, "PASS", seen + ": 0600"};
}

// vostrel-live looks stream keys up, and recovers its sessions, across
// tenants on the administrative URL; row-level security must not bind it.
Check AdminRole(const config::Config& cfg) {
  const char* name = "admin role";
  const std::string fix_file = ops::HostPath(ops::kAdminEnvFile);
  if (cfg.admin_database_url.empty())
    return {name, "FAIL",
            "VOSTREL_ADMIN_DATABASE_URL is not set: vostrel-live refuses every stream key. Put the vostrel_admin "
            "role's URL in " +
                fix_file + " (re-run vostrel-cli install)."};
  // The three seconds cover the connection and the query together, as both use this context.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
  auto c = db::Connection::Open(ctx, cfg.admin_database_url);
  if (!c) {
    cancel();
    return {name, "FAIL", ops::SafeHost(cfg.admin_database_url) + ": " + c.error().message()};
  }
  // Asks about the role the session really runs as, not the name in the URL. The two flags arrive
  // as text, "t" for true.
  auto row = c->QueryRow(ctx, "SELECT rolname, rolsuper, rolbypassrls FROM pg_roles WHERE rolname = current_user");
  cancel();
  // Err() is true on success, as a Status is, so the negation selects the failed query.
  if (!row.Err()) return {name, "FAIL", ops::SafeHost(cfg.admin_database_url) + ": " + row.Err().error().message()};
  const db::Rows& r = row.rows();
  std::string role(r.Text(0));
  // Has to come before the BYPASSRLS test: a superuser passes row-level security even when its own
  // rolbypassrls is false, and would otherwise be reported as a failure.
  if (r.Text(1) == "t")
    return {name, "WARN",
            "role " + role + " is a superuser; the vostrel_admin role with BYPASSRLS is all the services need"};
  if (r.Text(2) != "t")
    return {name, "FAIL",
            "role " + role +
                " does not bypass row-level security: vostrel-live refuses every stream key and backups "
                "miss rows. Fix, as the database superuser: ALTER ROLE " +
                ops::QuoteIdentifier(role) + " BYPASSRLS;"};
  return {name, "PASS", ops::SafeHost(cfg.admin_database_url) + " (role " + role + ", BYPASSRLS)"};
}

}  // namespace

int CmdDoctor(SystemManager& sys, std::ostream& out) {
  // Both files must be loaded before config::Load, and in this order, because a value that is
  // already set is not replaced.
  ops::LoadInstallEnv(ops::HostPath(ops::kAdminEnvFile));
  ops::LoadInstallEnv(ops::HostPath(ops::kEnvFile));
  auto loaded = config::Load();
  // On a load failure the checks get a default Config, and load_err keeps the message for the
  // config/secrets entry.
  config::Config cfg = loaded ? *loaded : config::Config{};
  std::string load_err = loaded ? "" : loaded.error().message();

  // The results are printed from this list's checks. The closures hold their own copies of the
  // configuration, while sys is held by reference and must outlive the run.
  std::vector<ops::CheckFunc> checks = {
      [] { return OnPath("ffmpeg"); },
      [] { return OnPath("ffprobe"); },
      [] {
        const char* name = "av1 encoder (libsvtav1)";
        auto [present, problem] = ops::FFmpegHasEncoder("libsvtav1");
        // A problem means that ffmpeg could not be asked, which is kept apart from a clear answer
        // that the encoder is missing. Both only warn, since just the AV1 profiles depend on it.
        if (!problem.empty()) return Check{name, "WARN", problem};
        if (!present)
          return Check{name, "WARN",
                       "MISSING - AV1 profiles will be blocked. Install an ffmpeg built with SVT-AV1 (Debian/Ubuntu: "
                       "apt ffmpeg; RHEL: enable RPMFusion)."};
        return Check{name, "PASS", "present"};
      },
      [] {
        std::string p = transcode::ResolvePackagerBin();
        if (p.empty())
          return Check{"shaka packager", "FAIL",
                       "not found. The release ships its own packager as " + std::string(ops::kBinDir) +
                           "/packager: run 'vostrel-cli update' (or reinstall) to put it back, and keep "
                           "'packager' on PATH or set VOSTREL_PACKAGER_BIN."};
        return Check{"shaka packager", "PASS", p};
      },
      [cfg] { return EdgeTls(cfg); },
      [cfg, load_err] {
        // The load error goes first: testing the default Config for secrets would report them as
        // missing and hide the real cause.
        if (!load_err.empty()) return Check{"config/secrets", "FAIL", load_err};
        if (auto s = cfg.RequireSecrets(); !s) return Check{"config/secrets", "FAIL", s.error().message()};
        return Check{"config/secrets", "PASS", "required secrets present"};
      },
      [cfg] {
        auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
        auto p = db::Connect(ctx, cfg.database_url);
        // The context is cancelled right after the attempt, on success as well, so the early
        // return below needs no clean-up of its own.
        cancel();
        if (!p) return Check{"database", "FAIL", ops::SafeHost(cfg.database_url) + ": " + p.error().message()};
        (*p)->Close();
        return Check{"database", "PASS", ops::SafeHost(cfg.database_url)};
      },
      [cfg] {
        auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
        auto c = redis::Connect(ctx, cfg.redis_url);
        cancel();
        if (!c) return Check{"redis", "FAIL", ops::SafeHost(cfg.redis_url) + ": " + c.error().message()};
        (*c)->Close();
        return Check{"redis", "PASS", ops::SafeHost(cfg.redis_url)};
      },
      [cfg] { return Storage(cfg); },
      [&sys] {
        const char* name = "service-control";
        if (!HostHasServiceControl()) {
          struct utsname u;
          std::string os = ::uname(&u) == 0 ? Lower(u.sysname) : "unknown";
          return Check{name, "WARN", "service control unavailable on this OS (" + os + ")"};
        }
        std::string state;
        // One unit is asked about just to see whether systemd answers. Its state is shown in the
        // detail but does not change the result.
        if (auto s = sys.Status("vostrel-api", state); !s)
          return Check{name, "WARN", "systemd not answering: " + s.error().message()};
        return Check{name, "PASS", "systemd (vostrel-api: " + state + ")"};
      },
      [] { return SecretFileModes(); },
      [cfg] { return AdminRole(cfg); },
  };
  auto [results, ok] = ops::RunChecks(checks);
  out << "vostrel doctor - preflight report\n" << std::string(36, '-') << "\n";
  for (const auto& c : results) {
    out << "[" << c.status << "] " << c.name;
    if (!c.detail.empty()) out << " - " << c.detail;
    out << "\n";
  }
  out << std::string(36, '-') << "\n";
  out << (ok ? "summary: OK (no failures)" : "summary: FAIL (one or more checks failed)") << "\n";
  return ok ? 0 : 1;
}

}  // namespace vostrel::cli
