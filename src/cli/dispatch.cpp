/*
 * Turns the first argument into a call of one command function and hands that function's exit code
 * back. The usage text is built once from a list of entries, and the help of a single command is
 * cut out of the same text, so its indentation is a format that code reads and not just a matter
 * of looks. The service functions at the end work through kManagedServices: status and control go
 * on past a service that fails, while RestartAll stops there and returns the failure.
 */
#include <algorithm>
#include <set>
#include <string>

#include "cli/cli.h"
#include "cli/flags.h"
#include "version/version.h"
#include "wire/text.h"

namespace vostrel::cli {
namespace {

// Builds the whole text in two layouts: short entries hold name and description on one line, long
// ones put the description on lines below. An entry line must start with exactly two blanks,
// because CommandUsage finds entries by that.
std::string BuildUsage() {
  struct Short {
    const char* left;
    const char* desc;
  };
  struct Long {
    const char* line;
    std::vector<const char*> desc;
    int indent;
  };
  auto pad = [](std::string s) {
    // Pads to 24 columns and, through max, never cuts a longer text. "doctor" gets 18 blanks, so
    // with the two leading ones its description starts after 26 columns, in line with the long
    // entries indented by 26.
    s.resize(std::max<size_t>(s.size(), 24), ' ');
    return s;
  };
  std::string u = "vostrel-cli - operations control surface\n\nusage: vostrel-cli <command> [args]\n\ncommands:\n";
  auto short_entry = [&](const Short& e) { u += "  " + pad(e.left) + e.desc + "\n"; };
  auto long_entry = [&](const Long& e) {
    u += std::string("  ") + e.line + "\n";
    // The indent must be greater than two: a description line with just two blanks would pass for
    // a new entry in CommandUsage and end the one before it.
    for (const char* d : e.desc) u += std::string(static_cast<size_t>(e.indent), ' ') + d + "\n";
  };
  short_entry({"version", "print the build version"});
  short_entry({"status", "show the status of all managed services"});
  short_entry({"start   [service]", "start a service (or all if omitted)"});
  short_entry({"stop    [service]", "stop a service (or all if omitted)"});
  short_entry({"restart [service]", "restart a service (or all if omitted)"});
  long_entry({"logs    [service] [--lines N]", {"show recent service logs (default 50 lines)"}, 26});
  short_entry({"doctor", "run preflight/health checks"});
  long_entry({"install [--db-url U] [--redis-url U] [--domain D] [--dry-run]",
              {"install Vostrel natively (Linux; --dry-run anywhere)"},
              26});
  long_entry({"uninstall [--purge] [--admin-db-url U] [--yes] [--dry-run]",
              {"remove services + binaries (keeps data unless --purge)"},
              26});
  long_entry({"backup  [--out DIR] [--db-url U] [--dry-run]",
              {"dump the database (pg_dump) + archive storage to a backup dir"},
              26});
  long_entry({"restore --from DIR [--db-url U] [--yes] [--dry-run]",
              {"stop services, restore a backup dir (database + storage), migrate, start"},
              26});
  long_entry({"update  --bundle B [--manifest M] [--sig S] [--install-dir D] [--pubkey K]",
              {"verify + apply a signed release bundle (rolls back on failure)"},
              26});
  long_entry({"rollback [--install-dir D]", {"restore the most recent snapshot and restart services"}, 26});
  long_entry(
      {"verify-self --file F --sig S --pub P",
       {"verify a raw Ed25519 detached signature over a file", "(--pub: base64 raw key or path to a PEM public key)"},
       26});
  long_entry({"platform-admin create --email=E [--password=P] [--name=N] [--db-url=U]",
              {"create a platform (super-admin) account"},
              26});
  long_entry({"tenant create --name=N --slug=S --email=E [--password=P] [--db-url=U]",
              {"create a tenant with a verified owner (no verification mail)"},
              26});
  long_entry(
      {"totp-reset --email=E [--db-url=U]",
       {"disable 2FA for an account (super-admin OR tenant user)", "- lockout recovery when the authenticator is lost"},
       24});
  long_entry({"admin-password-reset --email=E [--password=P] [--db-url=U]",
              {"reset a platform super-admin (owner) login password",
               "- generates + prints a strong one when --password omitted"},
              24});
  long_entry(
      {"storage-ca init [--out-dir D] [--force]", {"generate the storage mTLS CA (keep storage-ca.key secret)"}, 26});
  long_entry({"storage-node cert --host H[,H2] [--ca-cert C] [--ca-key K] [--out-dir D]",
              {"issue a node server cert + a consumer client cert"},
              26});
  long_entry({"migrate-brain --target=IP --target-ssh=root@IP [--mode=dump|replicate] [--domain=D] [--dry-run]",
              {"migrate the API/brain server to a new host (zero/minimal downtime)"},
              24});
  return u;
}

bool IsHelpWord(const std::string& a) { return a == "-h" || a == "--help" || a == "-help" || a == "help"; }

}  // namespace

const std::string& UsageText() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for callers.
  static const std::string kU = BuildUsage();
  return kU;
}

// Walks the usage text line by line with one flag that says whether the current line belongs to
// cmd. For "logs", the line with "[--lines N]" sets it, the description line below keeps it, and
// the "doctor" entry clears it again.
std::string CommandUsage(const std::string& cmd) {
  // An entry starts at a line of two blanks and its name; its description
  // lines are indented further.
  std::string out;
  bool in = false;
  size_t pos = 0;
  const std::string& u = UsageText();
  while (pos < u.size()) {
    // A last line without a newline is handled too: substr then takes the rest, and pos jumps to
    // the end, which stops the loop.
    size_t nl = u.find('\n', pos);
    std::string line = u.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? u.size() : nl + 1;
    bool entry = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
    // The name must be followed by a blank or the end of the line, so "storage" does not match the
    // entry "storage-ca". An empty cmd matches nothing, since the character after the two blanks
    // of an entry is not a blank.
    if (entry)
      in = line.compare(2, cmd.size(), cmd) == 0 && (line.size() == 2 + cmd.size() || line[2 + cmd.size()] == ' ');
    else if (line.empty() || line[0] != ' ') in = false;
    if (in) out += line + "\n";
  }
  // The heading is added only when an entry was found, which keeps the result empty for an unknown
  // command.
  return out.empty() ? std::string() : "usage: vostrel-cli\n" + out;
}

int Run(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    // Usage printed for want of a command is a diagnostic and goes to err with code 2; asked for
    // by a help word, the same text goes to out with code 0.
    err << UsageText();
    return 2;
  }
  const std::string& cmd = args[0];
  // Needs the empty check above, as begin() + 1 is valid only with at least one argument. The
  // commands receive their arguments without the command name.
  Args rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out << UsageText();
    return 0;
  }
  if (cmd == "-v" || cmd == "--version" || cmd == "version") {
    out << "vostrel-cli " << version::Version() << "\n";
    return 0;
  }
  // Commands that take no flags of their own (or a subcommand first) answer
  // a help request themselves, before anything runs.
  static const std::set<std::string> kNoFlagSet = {"status", "start",      "stop",         "restart",        "doctor",
                                                   "tenant", "storage-ca", "storage-node", "platform-admin", "version"};
  // Must come before the dispatch below: for "stop help", the word would otherwise reach
  // CmdServiceControl as the name of a service.
  if (kNoFlagSet.count(cmd) && !rest.empty() && IsHelpWord(rest[0])) {
    out << CommandUsage(cmd);
    return 0;
  }
  if (cmd == "status") return CmdStatus(sys, out);
  if (cmd == "start" || cmd == "stop" || cmd == "restart") return CmdServiceControl(cmd, rest, sys, out, err);
  if (cmd == "logs") return CmdLogs(rest, sys, out, err);
  if (cmd == "doctor") return CmdDoctor(sys, out);
  if (cmd == "install") return CmdInstall(rest, sys, out, err);
  if (cmd == "uninstall") return CmdUninstall(rest, sys, out, err);
  if (cmd == "backup") return CmdBackup(rest, out, err);
  if (cmd == "restore") return CmdRestore(rest, sys, out, err);
  if (cmd == "update") return CmdUpdate(rest, sys, out, err);
  if (cmd == "rollback") return CmdRollback(rest, sys, out, err);
  if (cmd == "verify-self") return CmdVerifySelf(rest, out, err);
  if (cmd == "platform-admin") return CmdPlatformAdmin(rest, out, err);
  if (cmd == "tenant") return CmdTenant(rest, out, err);
  if (cmd == "totp-reset") return CmdTotpReset(rest, out, err);
  if (cmd == "admin-password-reset") return CmdAdminPasswordReset(rest, out, err);
  if (cmd == "storage-ca") return CmdStorageCa(rest, out, err);
  if (cmd == "storage-node") return CmdStorageNode(rest, out, err);
  if (cmd == "migrate-brain") return CmdMigrateBrain(rest, out, err);
  if (cmd == "migrate-db") return CmdMigrateDb(rest, out, err);
  err << "unknown command " << wire::Quote(cmd) << "\n" << UsageText();
  return 2;
}

// Reports and does not judge: a service whose query fails still gets its line, with whatever state
// was filled in and the error after it, and the exit code stays 0.
int CmdStatus(SystemManager& sys, std::ostream& out) {
  for (const auto& s : kManagedServices) {
    std::string state;
    auto r = sys.Status(s, state);
    if (r) out << s << ": " << state << "\n";
    else out << s << ": " << state << " (error: " << r.error().message() << ")\n";
  }
  return 0;
}

int CmdServiceControl(const std::string& action, const Args& args, SystemManager& sys, std::ostream& out,
                      std::ostream& err) {
  // Starts from all services and narrows to one if a name is given. An empty string as the name
  // counts as omitted, so the action then applies to all of them.
  std::vector<std::string> targets = kManagedServices;
  if (!args.empty() && args[0].starts_with("-")) {
    err << action << ": unknown flag " << args[0] << "\n" << CommandUsage(action);
    return 2;
  }
  if (!args.empty() && !args[0].empty()) {
    // Root runs this: only the platform's own units go to the service manager.
    if (std::find(kManagedServices.begin(), kManagedServices.end(), args[0]) == kManagedServices.end()) {
      // The accepted names are joined for the message, with a comma before each name but the
      // first.
      std::string known;
      for (const auto& s : kManagedServices) known += (known.empty() ? "" : ", ") + s;
      err << action << ": unknown service " << wire::Quote(args[0]) << " (one of " << known << ")\n";
      return 2;
    }
    targets = {args[0]};
  }
  // A failure is remembered and the loop goes on, so one broken service does not keep the rest
  // from being stopped or started. One failure among them is enough for exit code 1.
  bool failed = false;
  for (const auto& s : targets) {
    // Whatever is neither "start" nor "stop" restarts, so callers must pass one of the three
    // action names, as Run does.
    vostrel::Status r = action == "start" ? sys.Start(s) : action == "stop" ? sys.Stop(s) : sys.Restart(s);
    if (!r) {
      err << action << " " << s << ": FAILED: " << r.error().message() << "\n";
      failed = true;
    } else {
      out << action << " " << s << ": ok\n";
    }
  }
  return failed ? 1 : 0;
}

int CmdLogs(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err) {
  FlagSet fs("logs", err);
  int* lines = fs.Int("lines", 50, "number of log lines to show");
  Args flags;
  std::string service;
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') flags.push_back(a);
    else if (service.empty()) service = a;
    else flags.push_back(a);
  }
  if (!fs.Parse(flags)) return 2;
  // Without a name the first managed service is shown, which relies on kManagedServices not being
  // empty.
  if (service.empty()) service = kManagedServices[0];
  std::string text;
  auto r = sys.Logs(service, *lines, text);
  if (r) {
    out << text << "\n";
    return 0;
  }
  err << "logs " << service << ": FAILED: " << r.error().message() << "\n";
  // Text that arrived before the failure is still printed, as it may help to explain it; the exit
  // code is 1 all the same.
  if (!text.empty()) out << text << "\n";
  return 1;
}

vostrel::Status RestartAll(SystemManager& sys) {
  // The others keep their order from kManagedServices, and vostrel-api is left out here so that it
  // restarts once, at the end.
  std::vector<std::string> order;
  for (const auto& s : kManagedServices)
    if (s != "vostrel-api") order.push_back(s);
  order.push_back("vostrel-api");
  // On a failure the services earlier in the order have already restarted and the later ones are
  // untouched. The name of the failing service is put in front of its error.
  for (const auto& s : order)
    if (auto r = sys.Restart(s); !r) return Fail(r.error().wrap("restart " + s));
  return Ok();
}

}  // namespace vostrel::cli
