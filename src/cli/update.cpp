/*
 * Installs a signed release over an existing one, with the download, health-check and env-file
 * helpers that this needs. CmdUpdate gathers bundle, manifest and signature from a release host or
 * from local files, settles the public key, loads the config, and gives release::Updater the key,
 * the version rules and hooks for migration, restart and health check. The code here writes
 * nothing to disk before it calls Updater::Apply. After a successful Apply it appends missing
 * auto-update settings to the env file and, if it added some, restarts the services again.
 */
#include "cli/update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "config/config.h"
#include "db/migrate.h"
#include "http/status.h"
#include "httpc/httpc.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "proc/proc.h"
#include "release/updater.h"
#include "version/version.h"
#include "wire/json.h"

#ifndef VOSTREL_RELEASE_PUBKEY
#define VOSTREL_RELEASE_PUBKEY ""
#endif
#ifndef VOSTREL_DEFAULT_RELEASE_BASE
#define VOSTREL_DEFAULT_RELEASE_BASE "https://releases.vostrel.io"
#endif

namespace vostrel::cli {
namespace {

Result<std::string> ReadAll(const std::string& path) { return release::ReadFile(path); }

Result<std::string> DecodeKey(const std::string& text) {
  // Trimming lets a key with a trailing newline through. A raw Ed25519 public key is 32 bytes, so
  // a 64-byte signature passed by mistake is refused here.
  auto k = release::DecodeBase64Lines(std::string(TrimSpace(text)));
  if (!k || k->size() != 32) return Fail("not a 32-byte key");
  return *k;
}

// The file a release folder holds beside the bundle: the bundle's stem (as
// the release host names them), else the whole bundle name, plus ending.
std::string BesideBundle(const std::string& bundle, const std::string& ending) {
  // For v.tar.gz and the ending .sig, the stem form is v.sig and the long form is v.tar.gz.sig; 7
  // is the length of .tar.gz.
  if (bundle.ends_with(".tar.gz")) {
    std::string stem = bundle.substr(0, bundle.size() - 7) + ending;
    struct stat st;
    // The long form is chosen only when it exists and the stem form does not. When neither exists
    // the stem is returned, so the read error that follows names the usual file.
    if (::stat(stem.c_str(), &st) == 0 || ::stat((bundle + ending).c_str(), &st) != 0) return stem;
  }
  return bundle + ending;
}

const httpc::Client& ReleaseClient() {
  // Built once on first use and shared by the downloads; C++ makes this initialisation
  // thread-safe. The redirect callback accepts n up to 10 and fails at 11, which ends a redirect
  // loop.
  static const httpc::Client kC([] {
    httpc::Options o;
    o.timeout = std::chrono::seconds(120);
    o.redirect = [](int n, const std::string&) -> Status {
      if (n > 10) return Fail("stopped after 10 redirects");
      return Ok();
    };
    return o;
  }());
  return kC;
}

// The migrations belong to the release being installed, so they run through
// its own CLI when it has one; the URL goes over standard input, never argv.
Status RunReleaseMigrate(const std::string& install_dir, const std::string& url, std::ostream& out, std::ostream& err) {
  std::string cli = release::JoinPath(install_dir, "bin/vostrel-cli");
  struct stat st;
  // A release that ships no CLI is migrated in-process by the running program instead.
  if (::stat(cli.c_str(), &st) != 0) return db::Migrate(url);
  // The "-" makes the CLI take the URL from standard input, which stdin_data fills. /dev/null as
  // env file keeps the settings of an installed one out of the child.
  std::vector<std::string> argv{cli, "migrate-db", "--db-url-file", "-", "--env-file", "/dev/null"};
  proc::Options o;
  o.stdin_data = url;
  auto r = proc::Run(Context::Background(), argv, o);
  if (!r) return Fail(r.error().wrap("run " + cli));
  out << r->out;
  err << r->err;
  // A missing r above means the program could not be run; a non-zero code means it ran and failed.
  // In the second case its stderr is also copied into the error, so the caller's message carries
  // the cause.
  if (r->code != 0) {
    std::string detail = r->err;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return Fail(cli + " migrate-db: exit status " + std::to_string(r->code) + (detail.empty() ? "" : ": " + detail));
  }
  return Ok();
}

}  // namespace

const std::string& BuiltinReleasePublicKey() {
  static const std::string k_ = VOSTREL_RELEASE_PUBKEY;
  return k_;
}
const std::string& DefaultReleaseBase() {
  static const std::string kB = VOSTREL_DEFAULT_RELEASE_BASE;
  return kB;
}

// Version 1.4.0 and arch amd64 give a file name of vostrel-1.4.0-linux-amd64.tar.gz under the
// base. DownloadLatestBundle cuts the ending off again, so both have to agree on .tar.gz.
std::string DeriveBundleUrl(std::string base, const std::string& version, const std::string& arch) {
  return std::string(TrimSlashes(base)) + "/vostrel-" + version + "-linux-" + arch + ".tar.gz";
}

// Without an explicit URL this points at the version of the running build, unlike
// DownloadLatestBundle, which asks the host for its newest one.
std::string ResolveBundleUrl(const std::string& explicit_url, const std::string& release_base) {
  if (!explicit_url.empty()) return explicit_url;
  return DeriveBundleUrl(release_base.empty() ? DefaultReleaseBase() : release_base, version::Version(), "amd64");
}

Result<std::string> HttpGetBytes(const std::string& url) {
  httpc::Request req;
  req.url = url;
  std::string body;
  bool over = false;
  auto resp = ReleaseClient().Stream(Context::Background(), req, [&](std::string_view chunk) {
    // Tested before the append, so body stays within the cap. With 536870900 bytes held, a chunk
    // of 12 still fits exactly and a chunk of 13 stops the stream.
    if (static_cast<int64_t>(body.size() + chunk.size()) > kMaxDownloadBytes) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Stopping from the callback may come back as a failed request. Checking over keeps that case
  // for its own message below.
  if (!resp && !over) return Fail(resp.error());
  if (resp && (resp->status < 200 || resp->status > 299))
    return Fail("GET " + url + ": status " + std::to_string(resp->status) + " " +
                std::string(http::StatusText(resp->status)));
  if (over) return Fail("GET " + url + ": body exceeds " + std::to_string(kMaxDownloadBytes) + " bytes");
  return body;
}

Result<Download> DownloadLatestBundle(std::string base, std::ostream& out) {
  base.resize(TrimSlashes(base).size());
  // latest.txt has to come first, because the names of the other three files are built from the
  // version in it.
  auto latest = HttpGetBytes(base + "/latest.txt");
  if (!latest) return Wrap(latest.error(), "fetch latest.txt");
  std::string version(TrimSpace(*latest));
  if (version.empty()) return Fail("empty latest.txt");
  std::string bundle_url = DeriveBundleUrl(base, version, "amd64");
  std::string stem = bundle_url.substr(0, bundle_url.size() - std::string(".tar.gz").size());
  out << "    latest version " << version << "; downloading " << bundle_url << "\n";
  Download d;
  auto b = HttpGetBytes(bundle_url);
  if (!b) return Wrap(b.error(), "download bundle");
  d.bundle = std::move(*b);
  auto m = HttpGetBytes(stem + ".manifest.json");
  if (!m) return Wrap(m.error(), "download manifest");
  auto s = HttpGetBytes(stem + ".sig");
  if (!s) return Wrap(s.error(), "download signature");
  auto parsed = release::ParseManifest(*m);
  if (!parsed) return Wrap(parsed.error(), "parse manifest");
  d.manifest = std::move(*parsed);
  // The signature file is text and may end in a newline, so it is trimmed; the bundle is kept byte
  // for byte.
  d.signature = std::string(TrimSpace(*s));
  return d;
}

// An empty result means that nothing was missing, that the file could not be read, or that the
// write failed; callers cannot tell these apart. A key the file already has keeps its value.
std::vector<std::string> EnsureAutoUpdateEnv(const std::string& path, const std::string& release_base) {
  auto text = ReadAll(path);
  if (!text) return {};
  auto present = ops::ParseEnvText(*text);
  const std::pair<std::string, std::string> wanted[] = {
      {"VOSTREL_AUTO_UPDATE_CHECK", "true"},
      {"VOSTREL_AUTO_UPDATE", "false"},
      {"VOSTREL_RELEASE_BASE", release_base.empty() ? DefaultReleaseBase() : release_base},
  };
  std::vector<std::string> added;
  std::string t = *text;
  for (const auto& [k, v] : wanted) {
    if (present.count(k)) continue;
    // Without this, a file ending in A=1 and no newline would have the first new key glued onto
    // that value.
    if (!t.empty() && t.back() != '\n') t += '\n';
    t += k + "=" + v + "\n";
    added.push_back(k);
  }
  if (added.empty()) return {};
  struct stat st;
  // Passes the current permission bits on to the rewritten file, so the update does not open up or
  // lock down an env file that may hold secrets. If stat fails, 0600 limits it to the owner.
  int mode = ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0600;
  if (!release::WriteFileAtomic(path, t, mode)) return {};
  return added;
}

Status Healthcheck(const std::string& addr_in, std::chrono::milliseconds bound) {
  // A listen address such as :8080 has no host part, so it becomes localhost:8080.
  std::string addr = addr_in.starts_with(":") ? "localhost" + addr_in : addr_in;
  std::string url = "http://" + addr + "/healthz";
  httpc::Options o;
  o.timeout = std::chrono::seconds(10);
  o.connect_timeout = std::chrono::seconds(2);
  httpc::Client c(o);
  // The steady clock is used so that a change of the system time during the wait cannot stretch or
  // cut it.
  auto deadline = std::chrono::steady_clock::now() + bound;
  Error last;
  while (true) {
    httpc::Request req;
    req.url = url;
    auto r = c.Do(Context::Background(), req);
    if (r && r->status >= 200 && r->status <= 299) return Ok();
    last = r ? Error("healthcheck " + url + " returned status " + std::to_string(r->status))
             : r.error().wrap("healthcheck GET " + url);
    // Gives up when the next attempt would start at or after the deadline, so at least one request
    // is made. With a bound of one second and instant refusals, tries fall at about 0, 250, 500
    // and 750 ms. A slow request can run past the bound by its own timeout.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline) return Fail(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int CmdUpdate(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("update", err);
  auto* bundle_path = fs.String("bundle", "", "path to the release bundle (.tar.gz)");
  auto* manifest_path =
      fs.String("manifest", "", "path to the manifest .json (default: the bundle's .manifest.json beside it)");
  auto* sig_path = fs.String("sig", "", "path to the detached signature (default: the bundle's .sig beside it)");
  auto* install_dir = fs.String("install-dir", ".", "install directory to update (default: current dir)");
  auto* pubkey = fs.String("pubkey", "", "base64 Ed25519 public key (overrides the embedded release key)");
  auto* release_base =
      fs.String("release-base", "", "download the latest signed bundle from this release host (instead of --bundle)");
  auto* force = fs.Bool("force", false, "reinstall a release of the installed version");
  auto* downgrade = fs.Bool("allow-downgrade", false, "install a release older than the installed one");
  auto* health_wait = fs.Int("health-timeout", 60, "seconds to wait for the API's health check after the restart");
  if (!fs.Parse(args)) return 2;
  if (bundle_path->empty() && release_base->empty()) {
    err << "update: --bundle or --release-base is required\n";
    return 2;
  }

  std::string bundle, signature;
  release::Manifest manifest;
  // --release-base wins when both sources are given; --bundle, --manifest and --sig are then not
  // read.
  if (!release_base->empty()) {
    auto d = DownloadLatestBundle(*release_base, out);
    if (!d) {
      err << "update: download: " << d.error().message() << "\n";
      return 1;
    }
    bundle = std::move(d->bundle);
    signature = std::move(d->signature);
    manifest = std::move(d->manifest);
  } else {
    auto b = ReadAll(*bundle_path);
    if (!b) {
      err << "update: read bundle: " << b.error().message() << "\n";
      return 1;
    }
    bundle = std::move(*b);
    auto mtext = ReadAll(manifest_path->empty() ? BesideBundle(*bundle_path, ".manifest.json") : *manifest_path);
    if (!mtext) {
      err << "update: read manifest: " << mtext.error().message() << "\n";
      return 1;
    }
    auto m = release::ParseManifest(*mtext);
    if (!m) {
      err << "update: parse manifest: " << m.error().message() << "\n";
      return 1;
    }
    manifest = std::move(*m);
    auto s = ReadAll(sig_path->empty() ? BesideBundle(*bundle_path, ".sig") : *sig_path);
    if (!s) {
      err << "update: read signature: " << s.error().message() << "\n";
      return 1;
    }
    signature = std::string(TrimSpace(*s));
  }

  std::string key;
  if (auto k = DecodeKey(BuiltinReleasePublicKey())) key = *k;
  // A key given by flag replaces the embedded one. If it does not decode, the command stops and
  // does not fall back to the embedded key, since the operator asked for another one.
  if (!pubkey->empty()) {
    auto k = DecodeKey(*pubkey);
    if (!k) {
      err << "update: --pubkey is not a valid base64 Ed25519 public key\n";
      return 1;
    }
    key = *k;
  }
  if (key.empty()) {
    err << "update: no release public key embedded in this build and no --pubkey given; updates are disabled "
           "(fail-closed). Supply --pubkey <base64> from a trusted source to proceed.\n";
    return 1;
  }

  // Under sudo the environment is reset: the installed files say where things are.
  LoadInstalledEnvironment();
  auto cfg = config::Load();
  if (!cfg) {
    err << "update: load config: " << cfg.error().message() << "\n";
    return 1;
  }

  std::string backup_root = release::JoinPath(*install_dir, "var/backups");
  release::Updater u;
  u.public_key = key;
  u.current_version = release::InstalledVersion(*install_dir);
  // The version recorded in the install directory comes first, as this program may not be the one
  // installed there. It is the base for the reinstall and downgrade rules.
  if (u.current_version.empty()) u.current_version = version::Version();
  u.allow_reinstall = *force;
  u.allow_downgrade = *downgrade;

  // A rollback never runs down migrations (they could drop what was written
  // since): each migration stays readable by the previous release's programs.
  const std::string db_url = cfg->MigrateURL();
  if (!db_url.empty()) {
    // The hooks capture locals by reference, which holds because Apply is called in this same
    // function. A dirty schema is refused before the new release's migrations start.
    u.migrate_hook = [&]() -> Status {
      auto v = db::CurrentSchemaVersion(db_url);
      if (!v) return Fail(v.error());
      if (v->dirty) return Fail("schema version " + std::to_string(*v->version) + " is dirty; fix it before updating");
      return RunReleaseMigrate(*install_dir, db_url, out, err);
    };
  } else {
    out << "migrate: skipped (no database URL configured)\n";
  }
  u.restart_hook = [&] { return RestartAll(sys); };
  const std::string http_addr = cfg->http_addr;
  // Zero or a negative --health-timeout is raised to one second.
  const auto bound = std::chrono::seconds(std::max(*health_wait, 1));
  u.healthcheck_hook = [&] { return Healthcheck(http_addr, bound); };

  if (auto s = u.Apply(bundle, signature, *install_dir, manifest, backup_root); !s) {
    err << "update failed: " << s.error().message() << "\n";
    return 1;
  }

  // Runs after Apply, so a failed update leaves the env file alone.
  auto added = EnsureAutoUpdateEnv(ops::HostPath(ops::kEnvFile), *release_base);
  if (!added.empty()) {
    std::string joined;
    for (const auto& k : added) joined += (joined.empty() ? "" : ", ") + k;
    out << "env: added " << joined << " (restart to apply auto-update)\n";
    // The update itself already succeeded; a failed restart here is only reported.
    if (auto r = RestartAll(sys); !r) err << "update: restart after env change: " << r.error().message() << "\n";
  }
  out << "update applied: version " << manifest.version << " (" << manifest.os << "/" << manifest.arch << ")\n";
  out << "install dir: " << *install_dir << "\n";
  out << "snapshots:  " << backup_root << "\n";
  return 0;
}

}  // namespace vostrel::cli
