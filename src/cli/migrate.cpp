/*
 * Holds two commands: one plans and starts the move of the control plane to another server, the
 * other migrates a database schema up or down. CmdMigrateBrain checks the flags, fills in the edge
 * name and storage settings from the source's env file, prints RenderPlan's text and then passes
 * an Options to the executor in hostmove. CmdMigrateDb finds a database URL and calls the db
 * migration functions directly. In both, 2 means bad input found before any work, while 1 means
 * the work itself failed or, for a move, stopped for the operator.
 */
#include "db/migrate.h"

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/move.h"
#include "cli/update.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/mask.h"
#include "wire/text.h"

namespace vostrel::cli {

// Cuts a URL down to host and port: the scheme goes, then everything from the first slash on. What
// is left of edge.example.com:8443/hls is edge.example.com:8443. Text with no slash comes back
// whole, since find then gives npos. The port is kept because the result stands in for
// --edge-domain; NameOnly drops it where a DNS name is printed.
std::string HostFromUrl(std::string u) {
  if (u.starts_with("https://")) u.erase(0, 8);
  else if (u.starts_with("http://")) u.erase(0, 7);
  return u.substr(0, u.find('/'));
}

namespace {
// A host name without its port: DNS records carry no port.
std::string NameOnly(const std::string& hostport) {
  // For edge.example.com:8443 the last colon is at 16, and the first 16 characters are the name.
  auto c = hostport.rfind(':');
  return c == std::string::npos ? hostport : hostport.substr(0, c);
}
}  // namespace

// What the executor does, phase by phase. Every value stands in ssh and
// shell lines, so each is one quoted shell word: a hostile target, domain or
// base cannot add a command. storage_sync: local storage goes along.
std::string RenderPlan(const std::string& target, const std::string& target_ssh, const std::string& mode,
                       const std::string& domain, bool storage_sync, const std::string& release_base,
                       const std::string& edge_domain) {
  using ops::ShellQuote;
  const std::string to = " \u2192 ";
  std::string s;
  s += "migrate-brain plan \u2192 target " + ShellQuote(target) + " (ssh " + ShellQuote(target_ssh) +
       "), mode=" + mode + ", domain=" + ShellQuote(domain) + "\n";
  s += "  1. preflight : ssh reachable, disk fits (+20%), cli versions match, schema not dirty\n";
  std::string base = release_base;
  // Shortens the copy from its end, so that joining "/install.sh" below does not double the slash.
  // The same trimmed base is shown as --release-base.
  base.resize(TrimSlashes(base).size());
  s += "  2. provision : curl -fsSL " + ShellQuote(base + "/install.sh") + " | ssh " + ShellQuote(target_ssh) +
       " bash -s -- --domain " + ShellQuote(domain) + " --release-base " + ShellQuote(base) +
       (edge_domain.empty() ? "" : " --edge-domain " + ShellQuote(edge_domain)) +
       " ; the script is checked against install.sh.sig here first; JWT/PLAYBACK/SECRET/CDN secrets and the public "
       "URLs from source\n";
  if (mode == "replicate")
    s += "  3. seed      : replication role + hba line on source; pg_basebackup target standby + streaming "
         "replication; wait for near-zero lag\n";
  else
    s += "  3. seed      : pg_dump source | gzip | ssh " + ShellQuote(target_ssh) +
         " 'gunzip | psql' (streamed restore)\n";
  // The final database step differs by mode: a standby only has to catch up and be promoted, while
  // a dump has to be taken again because the seed's copy was made while the source still accepted
  // writes.
  s += "  4. cutover   : maintenance ON (source)" + to + "drain jobs" + to + "FINAL db step (" +
       (mode == "replicate" ? std::string("zero lag + promote") : std::string("dump again")) + ") \u2192\n";
  if (storage_sync) s += "               local storage tar | ssh " + ShellQuote(target_ssh) + " tar \u2192\n";
  s += "               migrate-db (target)" + to + "maintenance OFF + start target services" + to +
       "SMOKE TEST (abort on fail)\n";
  s += "  5. dns       : flip " + ShellQuote(domain) +
       (edge_domain.empty() ? std::string()
                            : " and " + ShellQuote(NameOnly(edge_domain)) + " (when it points at the source)") +
       " source\u2192target (without --cf-token: the records to change are named, run again to go on)\n";
  s += "  6. verify    : " + ShellQuote(domain) + " answers 200 from the target; a ready asset plays through the API " +
       "and edge names pinned to the target\n";
  if (mode == "replicate")
    s += "               + replication role, hba line, listen address (source) and password file (target) "
         "removed\n";
  s += "               source stays up in maintenance (rollback = DNS back)\n";
  return s;
}

int CmdMigrateBrain(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("migrate-brain", err);
  auto* target = fs.String("target", "", "target server IP/host (required)");
  auto* target_ssh = fs.String("target-ssh", "", "ssh destination for the target, e.g. root@IP (required)");
  auto* mode = fs.String("mode", "dump", "DB transfer mode: dump | replicate");
  auto* domain = fs.String("domain", "", "API domain to flip at cutover");
  auto cf_token = fs.SecretString("cf-token", "Cloudflare API token for automatic DNS flip (optional)");
  auto* dry_run = fs.Bool("dry-run", false, "run preflight + print the plan, change nothing");
  auto* rollback = fs.Bool("rollback", false, "revert DNS to source, resume source, stop target");
  auto* decommission = fs.Bool("decommission-source", false, "stop+disable the source (separate, explicit)");
  auto* state = fs.String("state", ops::HostPath("/var/lib/vostrel/migrate-brain.state"), "phase-state file");
  auto* env_file = fs.String("env-file", ops::HostPath(ops::kEnvFile), "source env file for move-as-is secrets");
  auto* release_base = fs.String("release-base", DefaultReleaseBase(),
                                 "release host base URL the target bootstraps from (install.sh + signed bundle)");
  auto* edge_domain = fs.String("edge-domain", "",
                                "edge domain for the target install (single-level, e.g. edge.example.com); defaults "
                                "to the source's VOSTREL_EDGE_BASE_URL host if empty");
  auto* pubkey = fs.String("pubkey", "",
                           "release public key (base64 or PEM file) install.sh is checked against (default: built in)");
  auto* install_args = fs.String("install-args", "", "extra arguments for the target's install, space-separated");
  auto* until = fs.String("until", "", "stop after this phase (preflight|provision|seed|cutover|dns|verify)");
  if (!fs.Parse(args)) return 2;
  auto token = ResolveSecret(cf_token, StdIn());
  if (!token) {
    err << "migrate-brain: " << token.error().message() << "\n";
    return 2;
  }
  // Checked before anything is printed or run: a misspelt phase would never equal a phase the
  // executor finishes, so the move would not stop where the operator wanted it to.
  if (!until->empty() && !hostmove::KnownPhase(*until)) {
    err << "migrate-brain: invalid --until " << wire::Quote(*until)
        << " (preflight|provision|seed|cutover|dns|verify)\n";
    return 2;
  }
  if (*mode != "dump" && *mode != "replicate") {
    err << "migrate-brain: invalid --mode " << wire::Quote(*mode) << " (dump|replicate)\n";
    return 2;
  }
  // A rollback or decommission works on a move already made, so only the domain is demanded here.
  // The rollback itself still compares --target-ssh with the recorded move, and the decommission
  // asks for the domain to be typed again.
  if (*rollback || *decommission) {
    if (domain->empty()) {
      err << "migrate-brain: --domain is required for --rollback / --decommission-source\n";
      return 2;
    }
  } else {
    if (target->empty() || target_ssh->empty()) {
      err << "migrate-brain: --target and --target-ssh are required\n";
      return 2;
    }
    if (domain->empty()) {
      err << "migrate-brain: --domain is required (the target install + cutover DNS-flip need it)\n";
      return 2;
    }
  }
  std::string edge = *edge_domain;
  if (edge.empty()) {
    // An unreadable file or an empty value leaves the edge empty. The plan then shows no
    // --edge-domain, and the executor passes none to the target's install.
    if (auto v = ops::ReadEnvValue(*env_file, "VOSTREL_EDGE_BASE_URL"); v && !v->empty()) edge = HostFromUrl(*v);
  }
  // Local storage goes along at the cutover (the executor copies it when the folder is there).
  std::string backend, root;
  if (auto v = ops::ReadEnvValue(*env_file, "VOSTREL_STORAGE_BACKEND")) backend = *v;
  if (auto v = ops::ReadEnvValue(*env_file, "VOSTREL_STORAGE_LOCAL_ROOT")) root = *v;
  // An unset backend counts as local, the same reading the executor uses in its disk check and its
  // copy. Without a root there is no folder to send, so the plan leaves the tar step out.
  const bool local_storage = (backend.empty() || backend == "local") && !root.empty();
  // Printed for every accepted call, a rollback or decommission included, and before the platform
  // check, so the plan can be read on any OS.
  out << RenderPlan(*target, *target_ssh, *mode, *domain, local_storage, *release_base, edge);
  if (!HostIsLinux()) {
    out << "\n(not Linux: printed plan only; run on the source brain server to execute)\n";
    return 0;
  }
  hostmove::Options o;
  o.target = *target, o.target_ssh = *target_ssh, o.mode = *mode, o.domain = *domain, o.edge_domain = edge;
  o.release_base = *release_base, o.cf_token = *token, o.state_file = *state, o.env_file = *env_file;
  o.pubkey = *pubkey, o.install_args = *install_args, o.until = *until, o.dry_run = *dry_run;
  // A dry run of a rollback or decommission ends here, before either can touch a host. A plain
  // --dry-run goes on to Run, which still carries out the preflight.
  if (*dry_run && (*rollback || *decommission)) {
    out << "(--dry-run: nothing changed)\n";
    return 0;
  }
  // Rollback is tested first, so it wins when both flags are given.
  if (*rollback) return hostmove::Rollback(o, out, err);
  if (*decommission) return hostmove::Decommission(o, out, err);
  return hostmove::Run(o, out, err);
}

int CmdMigrateDb(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("migrate-db", err);
  auto db = fs.SecretString("db-url",
                            "admin/superuser DB URL to migrate (default: VOSTREL_ADMIN_DATABASE_URL or "
                            "VOSTREL_DATABASE_URL from the env file)");
  auto* env_file =
      fs.String("env-file", ops::HostPath(ops::kEnvFile), "env file to read the DB URL from when --db-url is empty");
  auto* admin_env_file = fs.String("admin-env-file", ops::HostPath(ops::kAdminEnvFile),
                                   "env file holding the superuser URL (read first when --db-url is empty)");
  auto* down_to =
      fs.String("down-to", "", "instead of migrating up, run down migrations to this version (-1: before the first)");
  if (!fs.Parse(args)) return 2;
  auto given = ResolveSecret(db, StdIn());
  if (!given) {
    err << "migrate-db: " << given.error().message() << "\n";
    return 2;
  }
  std::string url = *given;
  if (url.empty()) {
    // The first non-empty value wins: the admin URL in its own file, then the admin URL in the
    // main env file, then the app URL. The admin role comes first because migrations change the
    // schema. A missing file or key just moves the search on.
    for (auto [file, key] :
         {std::pair{*admin_env_file, "VOSTREL_ADMIN_DATABASE_URL"}, std::pair{*env_file, "VOSTREL_ADMIN_DATABASE_URL"},
          std::pair{*env_file, "VOSTREL_DATABASE_URL"}}) {
      if (auto v = ops::ReadEnvValue(file, key); v && !v->empty()) {
        url = *v;
        break;
      }
    }
  }
  if (url.empty()) {
    err << "migrate-db: no DB URL (pass --db-url or ensure " << *env_file << " has VOSTREL_DATABASE_URL)\n";
    return 2;
  }
  // Down migration replaces the upward one; a call never does both.
  if (!down_to->empty()) {
    long long v = 0;
    try {
      size_t used = 0;
      v = std::stoll(*down_to, &used);
      // stoll stops quietly at the first character it cannot use: "12abc" gives 12 with used = 2,
      // while the text has 5 characters, so it is refused. Text without a number and numbers out
      // of range throw by themselves and land in the same handler.
      if (used != down_to->size() || v < -1) throw std::invalid_argument("bad");
    } catch (...) {
      err << "migrate-db: invalid --down-to " << wire::Quote(*down_to) << "\n";
      return 2;
    }
    // -1 becomes nullopt, which asks for every migration to be undone. 0 is passed on as a version
    // of its own, and anything below -1 was refused above.
    if (auto s = db::MigrateDownTo(url, v < 0 ? std::nullopt : std::optional<int64_t>(v)); !s) {
      err << "migrate-db: " << s.error().message() << "\n";
      return 1;
    }
    out << "schema migrations rolled back to " << (v < 0 ? std::string("none") : std::to_string(v)) << "\n";
    return 0;
  }
  if (auto s = db::Migrate(url); !s) {
    err << "migrate-db: " << s.error().message() << "\n";
    return 1;
  }
  out << "schema migrations applied\n";
  return 0;
}

}  // namespace vostrel::cli
