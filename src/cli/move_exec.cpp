// The move executor: every host action is an argument vector through
// RunCommand; the target is reached by ssh with one quoted remote command, and
// secrets travel over standard input, never in an argument.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cli/common.h"
#include "cli/executor.h"
#include "cli/install.h"
#include "cli/move.h"
#include "cli/update.h"
#include "httpc/httpc.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/mask.h"
#include "playgate/playgate.h"
#include "playtoken/playtoken.h"
#include "redis/redis.h"
#include "version/version.h"
#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::cli::hostmove {
namespace {

using ops::ShellQuote;
using wire::Json;

// Where the CLI is looked for on the target. Preflight tests whether it exists there; the later
// phases call it to stop, migrate and start the services.
constexpr const char* kRemoteCli = "/opt/vostrel/bin/vostrel-cli";
// The slot name ties several steps together: pg_basebackup creates the slot, WaitLag finds the
// standby by it, and DropSlotSql and RemoveReplication take it away. All must use the same name.
constexpr const char* kSlot = "vostrel_move";
constexpr const char* kReplRole = "vostrel_repl";

// Wall-clock time, because the values are kept in the state file and compared by a later process;
// a steady clock has no meaning across restarts.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits on conditions are stretched on slow machines the same way as the tests'.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  const char* s = std::getenv("VOSTREL_TEST_TIME_SCALE");
  // Text that is no number gives 0 from atof, and zero or less falls back to 1, so a bad setting
  // cannot turn a wait into no wait. A factor of 2.5 makes a bound of 60000 ms into 150000 ms.
  double f = s ? std::atof(s) : 1.0;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * (f > 0 ? f : 1.0)));
}

// Polls f until it reports done or the bound passes; f's error ends the wait.
Status WaitFor(std::chrono::milliseconds bound, const std::string& what, const std::function<Result<bool>()>& f) {
  // f is tried at least once, since the deadline is looked at only after an attempt, and an
  // attempt under way is not interrupted. An error from f does not stop the polling: it is kept as
  // the reason shown on timeout, where it may be older than the last attempt.
  auto end = std::chrono::steady_clock::now() + Scaled(bound);
  std::string last;
  while (true) {
    auto r = f();
    if (r && *r) return Ok();
    if (!r) last = r.error().message();
    if (std::chrono::steady_clock::now() >= end)
      return Fail("timed out waiting for " + what + (last.empty() ? "" : " (last: " + last + ")"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The status of s, its error led by what.
template <class T>
Status Within(const std::string& what, const Result<T>& s) {
  // Drops the value of a Result and keeps only success or the wrapped error, so a command run for
  // its effect can be passed to VOSTREL_TRY with a readable lead.
  if (!s) return Wrap(s.error(), what);
  return Ok();
}

// Used to find admin.env beside the env file: /etc/vostrel/vostrel.env gives /etc/vostrel, a bare
// file name gives the current directory. A file directly under the root gives "", which still
// joins correctly to "/admin.env".
std::string DirOf(const std::string& path) {
  auto s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

// Splits on spaces, tabs and newlines; runs of them give no empty words. Quotes have no meaning
// here, so an install argument cannot contain a blank.
std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!cur.empty()) w.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// What the executor knows of the source: its environment files.
struct Source {
  // Read once at the start of a command; later edits to the file are not seen.
  std::map<std::string, std::string> env;
  std::string admin_url;  // owner of the schema with BYPASSRLS: dumps see every row

  // Fails when the main env file cannot be read or no URL is found at all. A missing admin.env is
  // no error, only a step to the next choice.
  static Result<Source> Load(const std::string& env_file) {
    Source s;
    std::string text;
    {
      std::ifstream f(env_file, std::ios::binary);
      if (!f) return Fail("read " + env_file + ": " + std::strerror(errno));
      std::stringstream ss;
      ss << f.rdbuf();
      text = ss.str();
    }
    s.env = ops::ParseEnvText(text);
    // The admin URL is searched for in admin.env, then in the main file, and the app URL is the
    // last resort. With row-level security, a role that cannot bypass it would not see every row
    // when dumping, hence the order.
    if (auto a = ops::ReadEnvValue(DirOf(env_file) + "/admin.env", "VOSTREL_ADMIN_DATABASE_URL"); a && !a->empty())
      s.admin_url = *a;
    else if (auto v = s.env.find("VOSTREL_ADMIN_DATABASE_URL"); v != s.env.end() && !v->second.empty())
      s.admin_url = v->second;
    else s.admin_url = s.env["VOSTREL_DATABASE_URL"];
    if (s.admin_url.empty()) return Fail(env_file + " names no database URL");
    return s;
  }
  // A missing key and an empty value look the same to the callers. find is used because operator[]
  // would insert the key and cannot be called on a const map.
  std::string Get(const std::string& k) const {
    auto it = env.find(k);
    return it == env.end() ? "" : it->second;
  }
};

// Carries one command from start to end. Main, RollbackMain and DecommissionMain are the entry
// points; the first two load src_ before anything else, since the SQL helpers and the phases read
// it. Nothing survives in memory between commands: st_ comes from the state file and is written
// back at each turning point, which is what makes a second run a continuation.
class Mover {
 public:
  Mover(const Options& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {}

  // ssh to the target with one remote shell command.
  Command Remote(const std::string& cmd, std::string stdin_data = "") const {
    // The remote command is the last element, a single argument that the target's shell parses
    // again, so whatever is put into it must already be quoted. DumpRestore and CopyStorage rely
    // on that position when they pop it off. BatchMode makes ssh fail instead of asking for a
    // password nobody can type.
    std::vector<std::string> argv{"ssh"};
    if (const char* cfg = std::getenv("VOSTREL_SSH_CONFIG"); cfg && *cfg) argv.insert(argv.end(), {"-F", cfg});
    argv.insert(argv.end(), {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", o_.target_ssh, "--", cmd});
    return {argv, std::move(stdin_data), {}};
  }
  Result<std::string> RemoteOut(const std::string& cmd, const std::string& stdin_data = "") const {
    // Returns the output untrimmed, with its final newline; callers trim where they compare. A
    // failed command comes back as the error, without the output.
    CommandResult r;
    VOSTREL_TRY(RunCommand(Remote(cmd, stdin_data), &r));
    return r.out;
  }
  // SQL on the source as the schema owner; one value per line, unaligned.
  Result<std::string> SourceSQL(const std::string& sql) const {
    // The connection settings travel in the environment and the SQL over standard input, so
    // neither shows in the process list. ON_ERROR_STOP makes psql exit non-zero at the first
    // failed statement; without it a broken script would count as success. -X keeps a user's
    // psqlrc from changing the output.
    VOSTREL_ASSIGN(auto env, PGEnv(src_.admin_url));
    CommandResult r;
    VOSTREL_TRY(RunCommand({{"psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-f", "-"}, sql, env}, &r));
    return std::string(TrimSpace(r.out));
  }
  // SQL on the source as the postgres superuser over the local socket.
  Result<std::string> SourceSuperSQL(const std::string& sql) const {
    // Needed for what the schema owner may not do: roles, slots, ALTER SYSTEM and promotion
    // settings. It connects to the default database, so the statements given to it must be about
    // the cluster, not about the platform's tables.
    CommandResult r;
    VOSTREL_TRY(RunCommand(
        {{"runuser", "-u", "postgres", "--", "psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-f", "-"},
         sql,
         {}},
        &r));
    return std::string(TrimSpace(r.out));
  }
  Result<std::string> TargetSQL(const std::string& sql, const std::string& db = "vostrel") const {
    // Callers pass "postgres" as db when the statement drops or creates the platform's database,
    // since a database cannot be dropped by a session connected to it.
    VOSTREL_ASSIGN(
        auto o,
        RemoteOut("runuser -u postgres -- psql -X -A -t -q -v ON_ERROR_STOP=1 -d " + ShellQuote(db) + " -f -", sql));
    return std::string(TrimSpace(o));
  }

  // Runs phases until the move is complete, one fails, the operator has to act, or --until is
  // reached. Each turn asks NextPhase where to go on, so a first run and a resumed one take the
  // same path.
  int Main() {
    auto s = Source::Load(o_.env_file);
    if (!s) return fail("read source settings", s.error());
    src_ = *s;
    // Comes before the state file is loaded, so a dry run neither depends on an earlier move nor
    // leaves a record of one.
    if (o_.dry_run) {
      if (auto p = Preflight(); !p) return fail("preflight", p.error());
      out_ << "preflight passed; nothing changed (--dry-run)\n";
      return 0;
    }
    auto st = LoadState(o_.state_file);
    if (!st) return fail("state", st.error());
    st_ = *st;
    // An empty target marks a fresh state. The move's identity is filled in here, before NextPhase
    // compares it with the options; on later runs the recorded values stay and must match.
    if (st_.target.empty())
      st_.target = o_.target, st_.target_ssh = o_.target_ssh, st_.mode = o_.mode, st_.domain = o_.domain;
    // Applies only when no phase stands half-finished; an interrupted phase has to be continued
    // first.
    if (!o_.until.empty() && st_.Done(o_.until) && st_.current.empty()) {
      out_ << "phase " << o_.until << " is already done (--until); nothing to do\n";
      return 0;
    }
    while (true) {
      auto next = NextPhase(st_, o_.target, o_.target_ssh, o_.mode, o_.domain);
      if (!next) return fail("state", next.error());
      if (next->empty()) {
        out_ << "move complete: " << o_.domain << " is served by " << o_.target
             << "; the source keeps running for a rollback (--rollback), retire it with --decommission-source\n";
        report();
        return 0;
      }
      const std::string phase = *next;
      // Asked before the phase is recorded as begun, so a refusal leaves the state file as it was.
      if (auto m = MayRun(st_, phase); !m) return fail(phase, m.error());
      // Written ahead of the work, and a failed write stops the move: were the phase to change a
      // host without this record, the next run could not tell that it had begun.
      st_.current = phase;
      if (auto w = SaveState(o_.state_file, st_); !w) return fail(phase, w.error());
      out_ << "== " << phase << " ==\n" << std::flush;
      Status r = Ok();
      bool stop = false;
      if (phase == "preflight") r = Preflight();
      else if (phase == "provision") r = Provision();
      else if (phase == "seed") r = Seed(false);
      else if (phase == "cutover") r = Cutover();
      else if (phase == "dns") r = Flip(stop);
      else if (phase == "verify") r = Verify();
      // current normally still names the phase, so the next run repeats it; an aborted cutover has
      // cleared it. Saving also keeps what the phase learned before failing, such as record ids or
      // added replication settings.
      if (!r) {
        save();
        return fail(phase, r.error());
      }
      // The phase did its part but waits for the operator. It is not added to done, current stays
      // set, and code 1 tells a calling script that the move is unfinished.
      if (stop) {
        save();
        return 1;
      }
      // Both changes go out in one write, so the file never shows the phase as done and still
      // begun.
      st_.done.push_back(phase);
      st_.current.clear();
      if (auto w = SaveState(o_.state_file, st_); !w) return fail(phase, w.error());
      out_ << phase << ": done\n" << std::flush;
      if (!o_.until.empty() && phase == o_.until) {
        out_ << "stopped after " << phase << " (--until); run the same command again to go on\n";
        return 0;
      }
    }
  }

  // Puts the source back in charge: DNS first if it may have changed, then maintenance off and
  // services up, and only then is the target stopped. rolled_back is written last, so a rollback
  // that fails on the way can be started again.
  int RollbackMain() {
    auto s = Source::Load(o_.env_file);
    if (!s) return fail("read source settings", s.error());
    src_ = *s;
    auto st = LoadState(o_.state_file);
    if (!st) return fail("state", st.error());
    st_ = *st;
    // A missing state file loads as an empty state, so this also catches a wrong --state path.
    if (st_.target.empty()) {
      err_ << "migrate-brain: rollback: no move recorded in " << o_.state_file << "\n";
      return 1;
    }
    if (st_.domain != o_.domain) {
      err_ << "migrate-brain: rollback: the state file records a move of " << st_.domain << ", not " << o_.domain
           << "\n";
      return 1;
    }
    // The rollback stops the services of the host it reaches over ssh: that
    // must be the operator's target, not whatever host the file names.
    if (o_.target_ssh.empty() || o_.target_ssh != st_.target_ssh || (!o_.target.empty() && o_.target != st_.target)) {
      err_ << "migrate-brain: rollback: the state file records a move to " << st_.target << " (ssh " << st_.target_ssh
           << "); pass the same --target-ssh" << (o_.target.empty() ? "" : " and --target") << " to roll it back\n";
      return 1;
    }
    // --target is optional for a rollback, and --mode may have been left at its default. The
    // recorded values are the true ones from here on.
    o_.target = st_.target, o_.mode = st_.mode;
    out_ << "== rollback ==\n";
    // A flip that was begun counts too: it may have changed one record and been cut off before the
    // other.
    if (st_.Done("dns") || st_.current == "dns") {
      struct Back {
        std::string name, address, *zone, *id;
      };
      // The zone and id are pointers into st_, so ids looked up during the rollback are kept by
      // the final save. The API's name is always in the list; the edge is added only if this move
      // took it along.
      std::vector<Back> back{{o_.domain, st_.source_address, &st_.zone_id, &st_.record_id}};
      if (st_.edge_flip)
        back.push_back({st_.edge_domain, st_.edge_source_address, &st_.edge_zone_id, &st_.edge_record_id});
      for (auto& b : back) {
        // Takes the place of the remembered address when SetRecord looks a record up. It would
        // otherwise fill in the record's present content, which after a flip is the target.
        std::string dummy;
        // An unknown address, or no token, does not stop the rollback: the operator is told what
        // to change and the services are still switched back.
        if (b.address.empty()) {
          err_ << "migrate-brain: rollback: the source's address of " << b.name
               << " was not recorded; point it back at the source by hand\n";
        } else if (o_.cf_token.empty()) {
          out_ << "DNS: change the record of " << b.name << " back to " << b.address << " (no --cf-token given)\n";
        } else if (auto r = SetRecord(b.name, *b.zone, *b.id, dummy, b.address); !r) {
          return fail("rollback: DNS", r.error());
        } else {
          out_ << "DNS: " << b.name << " \u2192 " << b.address << "\n";
        }
      }
    }
    // The source takes over again: out of maintenance, its services up.
    if (auto r = SetSourceMaintenance(false); !r) return fail("rollback: maintenance off on the source", r.error());
    // Failing here is fatal, unlike failing to stop the target below: without its services the
    // source cannot take over, whereas a target left running no longer holds up the return.
    if (auto r = RunCommand({{SourceCli(), "start"}, "", {}}); !r)
      return fail("rollback: start source services", r.error());
    if (auto r = RemoteOut(std::string(kRemoteCli) + " stop"); !r)
      err_ << "migrate-brain: rollback: stop target services: " << r.error().message() << " (stop them by hand)\n";
    if (st_.mode == "replicate") RemoveReplication("rollback");
    // From now on NextPhase refuses this state file, so a new move cannot continue from phases
    // whose results have been undone.
    st_.rolled_back = true;
    st_.current.clear();
    if (auto w = SaveState(o_.state_file, st_); !w) return fail("rollback", w.error());
    out_ << "rollback complete: the source serves " << o_.domain << " again; the target is stopped\n";
    return 0;
  }

  // Reads neither the env file nor the move's state; the typed domain is the only gate.
  int DecommissionMain() {
    out_ << "This stops and disables every Vostrel service on THIS host (the source) for good.\n"
         << "Type the domain (" << o_.domain << ") to confirm: " << std::flush;
    // At end of input the answer stays empty, and as the command line demands a non-empty domain,
    // that counts as a refusal. Blanks around the typed name are ignored.
    std::string answer;
    std::getline(StdIn(), answer);
    if (TrimSpace(answer) != o_.domain) {
      err_ << "migrate-brain: not confirmed; nothing changed\n";
      return 1;
    }
    auto sys = NewHostSystem();
    for (const auto& svc : kManagedServices) {
      // Stops at the first service that fails. Those handled before it stay stopped and disabled,
      // and the command can be run again for the rest. Disabling keeps a stopped service from
      // coming back at the next boot.
      if (auto r = sys->Stop(svc); !r) return fail("decommission: stop " + svc, r.error());
      if (HostHasServiceControl())
        if (auto r = RunCommand({{"systemctl", "disable", svc}, "", {}}); !r)
          return fail("decommission: disable " + svc, r.error());
    }
    out_ << "source decommissioned: services stopped and disabled; its data is left in place\n";
    return 0;
  }

 private:
  // Returns the failure code, so that callers can report and leave in one statement.
  int fail(const std::string& what, const Error& e) {
    err_ << "migrate-brain: " << what << ": " << e.message() << "\n";
    return 1;
  }
  // For saves made inside a phase or after a failure: a failed write is reported but does not hide
  // the phase's own outcome. The writes around a phase in Main call SaveState themselves and do
  // stop.
  void save() {
    if (auto w = SaveState(o_.state_file, st_); !w) err_ << "migrate-brain: " << w.error().message() << "\n";
  }
  void report() {
    // Prints only when both times are known and in order, which also covers a clock set back in
    // between. On at 1000 and off at 43000 gives 42000 ms. The end time is taken by Flip, so the
    // span reaches to the DNS change, not to the start of the target's services.
    if (st_.maintenance_on_ms > 0 && st_.maintenance_off_ms >= st_.maintenance_on_ms)
      out_ << "downtime (maintenance on \u2192 off): " << (st_.maintenance_off_ms - st_.maintenance_on_ms) << " ms\n";
  }
  std::string SourceCli() const {
    // The binary running now serves the source, so its commands match this version wherever it is
    // installed. readlink writes no terminating zero, hence the explicit length; if it fails, the
    // name is looked up on the PATH.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : "vostrel-cli";
  }
  // Without trailing slashes, so that base() + "/install.sh" has exactly one.
  std::string base() const {
    std::string b = o_.release_base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }

  // ---- preflight
  Status Preflight() {
    // Reachability comes first, because the disk and version checks below need ssh as well and
    // would fail with less telling errors.
    VOSTREL_TRY(Within("ssh target", RunCommand(Remote("true"))));
    out_ << "ssh: target reachable\n";
    VOSTREL_ASSIGN(auto dirty, SourceSQL("SELECT dirty FROM schema_migrations LIMIT 1"));
    // psql prints a boolean as t or f. Moving a half-migrated schema would carry the damage along,
    // and migrate-db on the target would meet it during the cutover.
    if (dirty == "t") return Fail("the source's schema is dirty (a migration failed half-way); repair it first");
    VOSTREL_ASSIGN(auto dbsize, SourceSQL("SELECT pg_database_size(current_database())"));
    // atoll reads leading digits only. That suits du as well, whose line is the size, a tab and
    // the path.
    long long need = std::atoll(dbsize.c_str());
    std::string storage = src_.Get("VOSTREL_STORAGE_LOCAL_ROOT");
    if ((src_.Get("VOSTREL_STORAGE_BACKEND").empty() || src_.Get("VOSTREL_STORAGE_BACKEND") == "local") &&
        !storage.empty()) {
      CommandResult du;
      // If du fails, its share is left out and the check goes on with the database size alone.
      if (RunCommand({{"du", "-sb", storage}, "", {}}, &du)) need += std::atoll(du.out.c_str());
    }
    // -P keeps the entry on one line even with a long device name and -B1 gives bytes. The fourth
    // column, cols[3], is the space available.
    VOSTREL_ASSIGN(auto df, RemoteOut("mkdir -p /var/lib && df -PB1 /var/lib | tail -n 1"));
    auto cols = SplitWords(df);
    if (cols.size() < 4) return Fail("target disk: cannot read df output " + wire::Quote(df));
    long long avail = std::atoll(cols[3].c_str());
    // A fifth on top, in whole numbers: 1000 bytes of data ask for 1200.
    long long want = need + need / 5;
    if (avail < want)
      return Fail("target disk: " + std::to_string(avail) + " bytes free, the data needs " + std::to_string(want) +
                  " (with 20% to spare)");
    out_ << "disk: target has " << avail << " bytes free, the data needs " << want << " with 20% to spare\n";
    std::string mine = version::Version();
    // On a target without the CLI the remote if does nothing and still succeeds, so empty output
    // means not installed, while a failed ssh remains an error.
    VOSTREL_ASSIGN(auto theirs,
                   RemoteOut(std::string("if [ -x ") + kRemoteCli + " ]; then " + kRemoteCli + " version; fi"));
    std::string t(TrimSpace(theirs));
    // The prefix with its blank is 12 characters, leaving the bare version to compare.
    if (t.starts_with("vostrel-cli ")) t.erase(0, 12);
    if (t.empty()) {
      // Not installed yet: the release it will install must be this one.
      auto latest = HttpGetBytes(base() + "/latest.txt");
      if (!latest) return Wrap(latest.error(), "release host");
      t = std::string(TrimSpace(*latest));
    }
    // Compared as plain text, so any difference counts. Both hosts must agree because the target's
    // CLI migrates and starts what this one copies.
    if (t != mine) return Fail("cli versions differ: source " + mine + ", target " + t);
    out_ << "cli versions match (" << mine << ")\n";
    if (o_.mode == "replicate") {
      VOSTREL_TRY(Within("replicate mode needs the local postgres user",
                         RunCommand({{"runuser", "-u", "postgres", "--", "true"}, "", {}})));
    }
    return Ok();
  }

  // ---- provision
  Status Provision() {
    // Script and signature are both fetched and checked before anything is sent, so a missing or
    // wrong signature leaves the target untouched.
    VOSTREL_ASSIGN(auto script, HttpGetBytes(base() + "/install.sh"));
    VOSTREL_ASSIGN(auto sigtext, HttpGetBytes(base() + "/install.sh.sig"));
    VOSTREL_TRY(VerifyScript(script, sigtext));
    out_ << "install.sh: signature verified\n";
    std::string args = "--domain " + ShellQuote(o_.domain) + " --release-base " + ShellQuote(base());
    if (!o_.edge_domain.empty()) args += " --edge-domain " + ShellQuote(o_.edge_domain);
    // Each word is quoted separately: it stays an argument of its own, and characters such as ; or
    // $ in it reach the installer as text.
    for (const auto& w : SplitWords(o_.install_args)) args += " " + ShellQuote(w);
    // The verified bytes themselves go to the target; it never fetches the script.
    CommandResult r;
    auto s = RunCommand(Remote("bash -s -- " + args, script), &r);
    // Shown before the status is tested, so the installer's own output is there to explain a
    // failure.
    out_ << r.out;
    if (!s) return Wrap(s.error(), "install on target");
    // Sessions and playback links made on the source stay valid on the target,
    // and the secret columns stay readable.
    std::string kv;
    // Keys the source does not set are left out, so the target keeps the value its own install
    // wrote.
    for (auto k : {"VOSTREL_JWT_SECRET", "VOSTREL_PLAYBACK_KEY", "VOSTREL_SECRET_KEY", "VOSTREL_EDGE_CDN_SECRET"})
      if (auto v = src_.Get(k); !v.empty()) kv += std::string(k) + "=" + v + "\n";
    // The names move as they are, so the target issues the links the source
    // did (a port or scheme the operator set on the source included).
    for (auto k : {"VOSTREL_APP_BASE_URL", "VOSTREL_EDGE_BASE_URL", "VOSTREL_EDGE_CORS_ORIGIN"})
      if (auto v = src_.Get(k); !v.empty()) kv += std::string(k) + "=" + v + "\n";
    // A replicated cluster carries the source's role passwords, so the URLs go too.
    if (o_.mode == "replicate")
      if (auto v = src_.Get("VOSTREL_DATABASE_URL"); !v.empty()) kv += "VOSTREL_DATABASE_URL=" + v + "\n";
    // The values go in over standard input, since anything in the command line could be read from
    // the process list on either host.
    VOSTREL_TRY(RemoteOut(MergeEnvScript("/etc/vostrel/vostrel.env"), kv));
    // admin.env is changed only when replicating. A dump restores into the target's own cluster,
    // whose roles keep the passwords its install gave them.
    if (o_.mode == "replicate")
      VOSTREL_TRY(
          RemoteOut(MergeEnvScript("/etc/vostrel/admin.env"), "VOSTREL_ADMIN_DATABASE_URL=" + src_.admin_url + "\n"));
    out_ << "target: JWT secret, playback key, CDN secret and public URLs taken from the source\n";
    return Ok();
  }
  Status VerifyScript(const std::string& script, const std::string& sigtext) {
    std::string key;
    // A key given by the operator replaces the built-in one entirely; one that cannot be loaded is
    // an error, not a reason to fall back.
    if (!o_.pubkey.empty()) {
      VOSTREL_ASSIGN(key, LoadVerifyPubKey(o_.pubkey));
    } else {
      auto k = DecodeRawPubKey(BuiltinReleasePublicKey());
      if (!k) return Fail("no release public key in this build; pass --pubkey");
      key = *k;
    }
    VOSTREL_ASSIGN(auto sig, DecodeDetachedSig(sigtext));
    // sodium_init returns a negative number only on failure, and the verification returns 0 only
    // for a match. The signature covers the exact bytes, so the script must not be trimmed or
    // converted first. The call reads 64 signature bytes and 32 key bytes without being told
    // lengths, so both strings must have those sizes.
    if (sodium_init() < 0 ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                    reinterpret_cast<const unsigned char*>(script.data()), script.size(),
                                    reinterpret_cast<const unsigned char*>(key.data())) != 0)
      return Fail("install.sh does not match the release signature; not running it");
    return Ok();
  }
  // Replaces or appends KEY=VALUE lines (read from standard input) in file, keeping its owner and mode.
  static std::string MergeEnvScript(const std::string& file) {
    // The awk program reads the new lines first: NR==FNR holds while the first file is read, given
    // that it has at least one line. It then goes through the old file. New A=1 and C=3 over old
    // A=0 and B=2 give A=1, B=2, C=3. Splitting at the first = keeps a value that contains one.
    // The result is written back with cat because a rename would bring the temporary file's owner
    // and mode.
    std::string f = ShellQuote(file);
    return "set -e; umask 077; t=$(mktemp); cat > \"$t.in\"; touch " + f +
           "; awk 'NR==FNR { i = index($0, \"=\"); v[substr($0, 1, i - 1)] = substr($0, i + 1); next }"
           " { i = index($0, \"=\"); k = substr($0, 1, i - 1) } i > 0 && (k in v) { print k \"=\" v[k]; delete v[k]; "
           "next }"
           " { print } END { for (k in v) print k \"=\" v[k] }' \"$t.in\" " +
           f + " > \"$t\"; cat \"$t\" > " + f + "; rm -f \"$t\" \"$t.in\"";
  }

  // ---- seed
  Status Seed(bool final_step) {
    // In dump mode the seed is a full copy that the cutover makes again once writes have stopped;
    // it serves as a trial of the path. In replicate mode the seed starts a standby that follows
    // the source until then.
    if (o_.mode == "dump") return DumpRestore();
    if (final_step) return Ok();
    return StartStandby();
  }
  Status DumpRestore() {
    // The target's services are stopped first so that none writes to the database or reconnects
    // while it is replaced.
    VOSTREL_TRY(RemoteOut(std::string(kRemoteCli) + " stop"));
    // Starting from an empty database makes the copy repeatable: the seed and the cutover both
    // call this, and a leftover table would break the restore. FORCE ends sessions that are still
    // connected.
    VOSTREL_TRY(TargetSQL(
        "DROP DATABASE IF EXISTS vostrel WITH (FORCE);\nCREATE DATABASE vostrel OWNER vostrel_admin;\n", "postgres"));
    VOSTREL_ASSIGN(auto env, PGEnv(src_.admin_url));
    // Streamed end to end: nothing of the dump lands on either disk.
    std::vector<std::string> ssh = Remote("").argv;
    // Drops the empty command from the end; what remains is the ssh call itself, to be followed by
    // the command quoted below.
    ssh.pop_back();
    std::string sshline;
    for (const auto& a : ssh) sshline += ShellQuote(a) + " ";
    // pipefail matters: bash otherwise reports only the last command, and a pg_dump that broke off
    // would look like a finished copy. The remote part is quoted once for the local bash and then
    // parsed by the target's shell, so its own pipe runs over there.
    std::string pipeline = "set -o pipefail; pg_dump --format=plain --no-password | gzip -c | " + sshline +
                           ShellQuote("gunzip -c | runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -d vostrel");
    CommandResult r;
    // The connection settings are in the environment of bash, from which pg_dump inherits them, so
    // the password is not part of the command line.
    auto s = RunCommand({{"bash", "-c", pipeline}, "", env}, &r);
    if (!s) return Wrap(s.error(), "pg_dump | gzip | ssh psql");
    out_ << "database copied (pg_dump | gzip | ssh psql)\n";
    return Ok();
  }
  // Local storage goes along, streamed as tar over ssh and owned by the service user there.
  Status CopyStorage() {
    std::string backend = src_.Get("VOSTREL_STORAGE_BACKEND"), root = src_.Get("VOSTREL_STORAGE_LOCAL_ROOT");
    // Nothing to copy is success, not failure: another backend, no root, or a folder this process
    // cannot read.
    if ((!backend.empty() && backend != "local") || root.empty() || ::access(root.c_str(), R_OK) != 0) return Ok();
    std::vector<std::string> ssh = Remote("").argv;
    ssh.pop_back();
    std::string sshline;
    for (const auto& a : ssh) sshline += ShellQuote(a) + " ";
    std::string r = ShellQuote(root);
    // The path is quoted here for the target's shell, and the whole command is quoted again below
    // for the local bash. Both layers are needed for a path with blanks.
    std::string remote = "set -e; install -d -m 0755 " + r + "; tar -C " + r + " -xf -; chown -R vostrel: " + r;
    // Packing "." from inside the root gives relative names, which unpack under the same root on
    // the target. Files already there and not in the archive stay.
    std::string pipeline = "set -o pipefail; tar -C " + r + " -cf - . | " + sshline + ShellQuote(remote);
    VOSTREL_TRY(Within("copy local storage (tar | ssh tar)", RunCommand({{"bash", "-c", pipeline}, "", {}})));
    out_ << "local storage copied (tar | ssh tar)\n";
    return Ok();
  }
  std::string DropSlotSql() const {
    // A slot in use cannot be dropped, so active ones are passed over without an error, and no
    // slot at all is fine too. Callers that need it gone must check afterwards, as
    // RemoveReplication does.
    return std::string("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '") +
           kSlot + "' AND NOT active;\n";
  }
  // Opens the source to one replication client and rebuilds the target's cluster as its standby.
  // It may run again after a failure: the role is made only if missing, an idle slot is dropped,
  // the hba line is looked for before it is added, and the first listen address recorded is kept.
  Status StartStandby() {
    // The source lets the target replicate: a role, an hba line and listening beyond loopback.
    std::string pw(32, '\0');
    {
      // 24 random bytes become 48 hex digits. Hex needs no escaping in the SQL literal or in
      // .pgpass, where a quote or colon would.
      unsigned char raw[24];
      randombytes_buf(raw, sizeof raw);
      static const char* hex = "0123456789abcdef";
      pw.clear();
      // The high half of each byte comes first: 0xAF gives "a" and then "f".
      for (unsigned char c : raw) pw += hex[c >> 4], pw += hex[c & 15];
    }
    // Asks the target which address this connection came from. That is the source as the target
    // sees it, so the standby can connect back to it. Everything from the first blank on is cut
    // off.
    VOSTREL_ASSIGN(auto peer, RemoteOut("echo ${SSH_CLIENT%% *}"));
    std::string source_ip(TrimSpace(peer));
    // The third field of SSH_CONNECTION is the server's address, here the target's own. The hba
    // line admits just that one.
    VOSTREL_ASSIGN(auto target_ip, RemoteOut("echo ${SSH_CONNECTION} | cut -d' ' -f3"));
    std::string tip(TrimSpace(target_ip));
    if (source_ip.empty() || tip.empty()) return Fail("cannot tell the addresses of the ssh connection");
    // A repeat gets a new password each time, which is why ALTER ROLE always runs. A leftover slot
    // must go because pg_basebackup is told to create it and fails when it exists.
    VOSTREL_TRY(SourceSuperSQL(std::string("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '") +
                               kReplRole + "') THEN CREATE ROLE " + kReplRole +
                               " REPLICATION LOGIN; END IF; END $$;\nALTER ROLE " + kReplRole + " PASSWORD '" + pw +
                               "';\n" + DropSlotSql()));
    VOSTREL_ASSIGN(auto hba, SourceSuperSQL("SHOW hba_file"));
    // /32 admits a single address, and only for replication by this role.
    std::string line = std::string("host replication ") + kReplRole + " " + tip + "/32 scram-sha-256";
    // What is added is written down first, so it can be taken away again.
    CommandResult had;
    (void)RunCommand({{"grep", "-qxF", line, hba}, "", {}}, &had).has_value();
    // grep looks for the whole line as fixed text. Exit code 0 means it stands there already,
    // perhaps put there by someone else, so it is neither added nor recorded for removal.
    if (had.code != 0) {
      st_.repl_hba_file = hba, st_.repl_hba_line = line;
      save();
      // Line and path are passed as $1 and $2, so the shell does not parse their content.
      VOSTREL_TRY(RunCommand({{"sh", "-c", "printf '%s\\n' \"$1\" >> \"$2\"", "sh", line, hba}, "", {}}));
    }
    VOSTREL_ASSIGN(auto listen, SourceSuperSQL("SHOW listen_addresses"));
    // An hba change takes effect on a reload; no restart is needed for it.
    VOSTREL_TRY(SourceSuperSQL("SELECT pg_reload_conf();"));
    // "*" already covers every address, and a list naming the source's address needs no widening.
    // Both avoid a restart of the running database.
    if (listen != "*" && listen.find(source_ip) == std::string::npos) {
      VOSTREL_ASSIGN(auto from, SourceSuperSQL("SELECT sourcefile FROM pg_settings WHERE name = 'listen_addresses'"));
      // Only the first value is remembered. A repeated seed could otherwise record the already
      // widened list as the one to go back to.
      if (!st_.repl_listen_set) {
        st_.repl_listen_set = true, st_.repl_listen_before = listen;
        // Tells the two ways back apart: a value from postgresql.auto.conf was itself set by ALTER
        // SYSTEM, and a RESET would lose it.
        st_.repl_listen_auto = from.ends_with("postgresql.auto.conf");
        save();
      }
      // Added to the old list, so local clients keep their way in: localhost becomes localhost
      // plus the source's address.
      VOSTREL_TRY(SourceSuperSQL("ALTER SYSTEM SET listen_addresses = '" + listen + "," + source_ip + "';"));
      // PostgreSQL reads listen_addresses only when it starts, so a reload would not do. This
      // briefly cuts the source's database connections.
      VOSTREL_TRY(Within("restart the source's postgresql to listen",
                         RunCommand({{"systemctl", "restart", "postgresql"}, "", {}})));
    }
    VOSTREL_ASSIGN(auto port, SourceSuperSQL("SHOW port"));
    // The target's cluster becomes a standby of the source's.
    std::string script =
        "set -e; IFS= read -r pw; " + std::string(kRemoteCli) +
        " stop || true; data=$(runuser -u postgres -- psql -X -A -t -c 'SHOW data_directory'); "
        "ver=$(runuser -u postgres -- psql -X -A -t -c 'SHOW server_version_num' | cut -c1-2); "
        "systemctl stop postgresql; rm -rf \"$data\"; install -d -o postgres -g postgres -m 0700 \"$data\"; "
        "home=$(getent passwd postgres | cut -d: -f6); "
        "printf '%s:%s:*:%s:%s\\n' " +
        ShellQuote(source_ip) + " " + ShellQuote(port) + " " + kReplRole +
        " \"$pw\" > \"$home/.pgpass\"; chown postgres \"$home/.pgpass\"; chmod 600 \"$home/.pgpass\"; "
        "runuser -u postgres -- pg_basebackup -h " +
        ShellQuote(source_ip) + " -p " + ShellQuote(port) + " -U " + kReplRole + " -D \"$data\" -R -X stream -C -S " +
        kSlot + " -w; systemctl start postgresql";
    // The script erases the target's data directory, after stopping its services and PostgreSQL.
    // It reads the password as the first line of input and puts it in .pgpass, because -w forbids
    // asking for it. In pg_basebackup, -R writes the standby settings and -C -S creates the slot,
    // which makes the source keep the WAL the standby still needs.
    VOSTREL_TRY(Within("pg_basebackup on target", RemoteOut(script, pw + "\n")));
    // 1 << 20 is 1048576 bytes. Close is enough here, since the source still takes writes; the
    // cutover waits for zero.
    VOSTREL_TRY(WaitLag(1 << 20, std::chrono::minutes(10)));
    out_ << "standby streaming; lag near zero\n";
    return Ok();
  }
  Status WaitLag(long long bytes, std::chrono::milliseconds bound) {
    // The slot's active pid picks out this standby among any others. No row means it is not
    // connected, and -1 that it has reported no replay position yet; both go on waiting. With a
    // limit of 0, only a standby that has replayed everything passes.
    return WaitFor(bound, "replication lag under " + std::to_string(bytes) + " bytes", [&]() -> Result<bool> {
      VOSTREL_ASSIGN(auto lag, SourceSuperSQL(std::string("SELECT coalesce(pg_wal_lsn_diff(pg_current_wal_lsn(), "
                                                          "replay_lsn), -1) FROM pg_stat_replication r JOIN "
                                                          "pg_replication_slots s ON s.active_pid = r.pid WHERE "
                                                          "s.slot_name = '") +
                                              kSlot + "'"));
      if (lag.empty()) return false;
      long long n = std::atoll(lag.c_str());
      return n >= 0 && n <= bytes;
    });
  }

  // ---- cutover
  Status SetSourceMaintenance(bool on) {
    // The message is set only while maintenance is on; turning it off writes an empty one.
    std::string value =
        Json::Object({{"enabled", on}, {"message", on ? "The platform is moving to a new server; back shortly." : ""}})
            .Dump();
    std::string esc;
    // Doubles each single quote for the SQL literal, so it's becomes it''s.
    for (char c : value) esc += c == '\'' ? std::string("''") : std::string(1, c);
    // Inserts or overwrites, so it works on a source that never had the setting and can be
    // repeated.
    VOSTREL_TRY(SourceSQL("INSERT INTO platform_settings (key, value) VALUES ('platform.maintenance', '" + esc +
                          "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;"));
    // The API processes hear it now rather than when their cached state expires.
    if (auto ro = redis::ParseURL(src_.Get("VOSTREL_REDIS_URL").empty() ? "redis://127.0.0.1:6379/0"
                                                                        : src_.Get("VOSTREL_REDIS_URL"))) {
      auto rdb = redis::Client::New(*ro);
      // The database row is what counts. Redis only spreads the news faster, so the context allows
      // two seconds and a failure there is ignored.
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
      if (auto e = rdb->Incr(ctx, playgate::kEpochKey); e)
        (void)rdb->Publish(ctx, playgate::kChannel, std::to_string(*e)).has_value();
      cancel();
    }
    return Ok();
  }
  // Stops writes at the source, brings the target's data level, starts the target and tests it.
  // Every failure after maintenance is on goes through abort, so that the source serves again.
  // Success leaves the source in maintenance, because DNS is about to lead elsewhere.
  Status Cutover() {
    VOSTREL_TRY(SetSourceMaintenance(true));
    // A resumed cutover keeps the first time, so the reported downtime covers the interruption as
    // well.
    if (st_.maintenance_on_ms == 0) st_.maintenance_on_ms = NowMs();
    save();
    out_ << "maintenance ON at the source\n" << std::flush;
    auto abort = [&](const Error& e) -> Status {
      // The move stops here; the source takes traffic again as before.
      err_ << "migrate-brain: cutover: " << e.message() << "; aborting the move\n";
      (void)RemoteOut(std::string(kRemoteCli) + " stop").has_value();
      if (auto r = SetSourceMaintenance(false); !r)
        err_ << "migrate-brain: maintenance off on the source: " << r.error().message() << "\n";
      // Clears the clock and the begun phase: a later attempt measures its own downtime, and no
      // phase counts as interrupted.
      st_.maintenance_on_ms = 0;
      st_.current.clear();
      return Fail("cutover aborted: " + e.message() + "; the source serves again, run the move again when fixed");
    };
    auto drained = WaitFor(std::chrono::minutes(10), "running jobs to drain", [&]() -> Result<bool> {
      // Waits for running jobs to finish by themselves. A job ending after the final copy would
      // leave its result on the source only.
      VOSTREL_ASSIGN(auto n, SourceSQL("SELECT count(*) FROM jobs WHERE status = 'running'"));
      return n == "0";
    });
    if (!drained) return abort(drained.error());
    out_ << "jobs drained\n" << std::flush;
    if (o_.mode == "dump") {
      // The seed's copy lacks what was written since, so the database is dropped and copied once
      // more, now with maintenance on and no job running.
      if (auto r = DumpRestore(); !r) return abort(r.error());
    } else {
      // The order matters: a promoted standby stops following the source, and changes not yet
      // replayed would stay behind. pg_promote is told to wait up to 60 seconds for the promotion.
      if (auto r = WaitLag(0, std::chrono::minutes(2)); !r) return abort(r.error());
      if (auto r = TargetSQL("SELECT pg_promote(true, 60);", "postgres"); !r) return abort(r.error());
      (void)SourceSuperSQL(DropSlotSql()).has_value();
      out_ << "standby promoted\n";
    }
    // Copied after the jobs have drained, so that files written by them are included.
    if (auto r = CopyStorage(); !r) return abort(r.error());
    if (auto r = RemoteOut(std::string(kRemoteCli) + " migrate-db"); !r) return abort(r.error());
    // The target comes up out of maintenance: it takes no traffic before the flip.
    if (auto r = TargetSQL("UPDATE platform_settings SET value = '{\"enabled\":false,\"message\":\"\"}' WHERE key = "
                           "'platform.maintenance';");
        !r)
      return abort(r.error());
    // Comes after the update above: the copied database carries the source's maintenance row in
    // its enabled state, and services started earlier could read it.
    if (auto r = RemoteOut(std::string(kRemoteCli) + " start"); !r) return abort(r.error());
    out_ << "target services started\n" << std::flush;
    // The last step before the phase counts as done, so the DNS flip is not reached with a target
    // that fails to answer.
    if (auto r = Smoke(); !r) return abort(Error(r.error()).wrap("smoke test"));
    out_ << "smoke test passed\n";
    return Ok();
  }
  std::string AppPort() const {
    std::string addr = src_.Get("VOSTREL_HTTP_ADDR");
    // Takes what follows the last colon: ":9090" and "localhost:9090" both give 9090. Without a
    // colon the port is 8080.
    auto c = addr.rfind(':');
    return c == std::string::npos ? "8080" : addr.substr(c + 1);
  }
  Status Smoke() {
    // Asked from the target itself over loopback, since DNS still points at the source.
    std::string url = "http://127.0.0.1:" + AppPort();
    return WaitFor(std::chrono::seconds(60), "the target API", [&]() -> Result<bool> {
      // Each curl prints only its status code, the second after a blank, so two good answers read
      // "200 200". With -f an error status makes the command fail, which WaitFor takes as not yet
      // ready. The second address asks for more of the API than its health check.
      VOSTREL_ASSIGN(
          auto o, RemoteOut("curl -fsS -o /dev/null -w '%{http_code}' " + ShellQuote(url + "/healthz") +
                            " && curl -fsS -o /dev/null -w ' %{http_code}' " + ShellQuote(url + "/v1/public/config")));
      return std::string(TrimSpace(o)) == "200 200";
    });
  }

  // ---- DNS
  std::string ApiBase() const {
    // The environment can point the calls at another server. Trailing slashes go because each path
    // begins with one.
    const char* b = std::getenv("VOSTREL_CF_API_BASE");
    std::string s = b && *b ? b : "https://api.cloudflare.com/client/v4";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  // One call to the DNS API, returning the parsed answer. The token goes only into the header;
  // errors name the method and path.
  Result<Json> cf(const std::string& method, const std::string& path, const std::string& body = "") const {
    httpc::Options ho;
    ho.timeout = std::chrono::seconds(30);
    httpc::Client c(ho);
    httpc::Request req;
    req.method = method;
    req.url = ApiBase() + path;
    req.headers.Set("Authorization", "Bearer " + o_.cf_token);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json"), req.body = body;
    VOSTREL_ASSIGN(auto resp, c.Do(Context::Background(), req));
    auto j = wire::Parse(resp.body);
    // Anything but a 2xx status with a JSON object is an error. The first message in the answer's
    // errors list is added when there is one, so a refusal reads like "status 403: " followed by
    // the reason.
    if (resp.status < 200 || resp.status > 299 || !j || !j->is_object()) {
      std::string why = "status " + std::to_string(resp.status);
      if (j && j->is_object())
        if (const Json* es = j->get("errors"); es && es->is_array() && !es->items().empty())
          if (const Json* m = es->items()[0].get("message"); m && m->is_string()) why += ": " + m->as_string();
      return Fail("DNS API " + method + " " + path + ": " + why);
    }
    return *j;
  }
  // The zone (the longest parent of name the account holds), the id of the
  // name's A, AAAA or CNAME record and, when not known yet, its content.
  Status FindRecord(const std::string& name, std::string& zone, std::string& id, std::string& content) {
    // Ids already known are used as they are. This saves calls, and it leaves content alone when a
    // flip is repeated.
    if (!zone.empty() && !id.empty()) return Ok();
    std::string z = name;
    while (zone.empty()) {
      // Drops one label from the left until a zone is found: api.video.example.com,
      // video.example.com, example.com. A name without a dot ends the search, as a top-level
      // domain is no zone of the account.
      if (z.find('.') == std::string::npos) return Fail("DNS API: no zone holds " + name);
      VOSTREL_ASSIGN(auto found, cf("GET", "/zones?name=" + z));
      if (const Json* r = found.get("result"); r && r->is_array() && !r->items().empty())
        if (const Json* i = r->items()[0].get("id"); i && i->is_string()) zone = i->as_string();
      if (zone.empty()) z = z.substr(z.find('.') + 1);
    }
    VOSTREL_ASSIGN(auto rs, cf("GET", "/zones/" + zone + "/dns_records?name=" + name));
    if (const Json* r = rs.get("result"); r && r->is_array())
      for (const auto& rec : r->items()) {
        const Json* t = rec.get("type");
        // Other records of the same name, such as TXT or MX, do not decide where it leads and are
        // passed over. The first fitting one is taken.
        if (!t || !t->is_string() || (t->as_string() != "A" && t->as_string() != "AAAA" && t->as_string() != "CNAME"))
          continue;
        if (const Json* i = rec.get("id"); i && i->is_string()) id = i->as_string();
        // Filled in only when empty. After a flip the record holds the target, and overwriting the
        // remembered address would lose the way back.
        if (const Json* c = rec.get("content"); c && c->is_string() && content.empty()) content = c->as_string();
        break;
      }
    if (id.empty()) return Fail("DNS API: no A, AAAA or CNAME record named " + name);
    return Ok();
  }
  Status SetRecord(const std::string& name, std::string& zone, std::string& id, std::string& known,
                   const std::string& content) {
    VOSTREL_TRY(FindRecord(name, zone, id, known));
    // The type follows from the new content: a colon means an IPv6 address, digits and dots alone
    // an IPv4 address, anything else a host name. It is sent along because the record may have
    // been of another type before.
    std::string type = content.find(':') != std::string::npos                          ? "AAAA"
                       : content.find_first_not_of("0123456789.") == std::string::npos ? "A"
                                                                                       : "CNAME";
    // PATCH changes just the two fields sent; the record's other settings stay.
    VOSTREL_TRY(cf("PATCH", "/zones/" + zone + "/dns_records/" + id,
                   Json::Object({{"type", type}, {"content", content}}).Dump()));
    return Ok();
  }
  // The form for the API's own name, with its ids and address kept in st_.
  Status SetRecord(const std::string& content) {
    return SetRecord(o_.domain, st_.zone_id, st_.record_id, st_.source_address, content);
  }
  // Where the domain resolves now, through the system's resolver.
  std::vector<std::string> resolve(const std::string& host) const {
    CommandResult r;
    std::vector<std::string> out;
    // getent prints an address, a socket type and sometimes a name on each line. Only words made
    // of digits, dots, colons and a to f are kept, which drops types such as STREAM. The same
    // address can appear several times, and a failed lookup gives an empty list.
    if (RunCommand({{"getent", "ahosts", host}, "", {}}, &r))
      for (const auto& w : SplitWords(r.out))
        if (w.find_first_not_of("0123456789.:abcdef") == std::string::npos && !w.empty()) out.push_back(w);
    return out;
  }
  static bool holds(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  }
  // The edge's public name when it is a name of its own.
  std::string EdgeName() const {
    // Empty when there is no separate edge, which makes Flip leave out all edge handling. The port
    // is cut off because the name is used for DNS lookups.
    return o_.edge_domain.empty() || o_.edge_domain == o_.domain ? "" : HostOnly(o_.edge_domain);
  }
  static std::string HostOnly(const std::string& hostport) {
    auto c = hostport.rfind(':');
    // A bracketed IPv6 address is returned whole, as its colons are not all port separators.
    return c == std::string::npos || hostport.find(']') != std::string::npos ? hostport : hostport.substr(0, c);
  }
  // The installation's edge runs beside the API in direct mode: when the edge
  // name points at the host the API's name points at, it moves with it; a
  // name that points elsewhere (a CDN, a fleet of broker edges) is left.
  void ReportEdgeLeft() {
    // Silent until the edge has been looked at, since edge_flip is false before that as well.
    if (!st_.edge_domain.empty() && !st_.edge_flip)
      out_ << "DNS: " << st_.edge_domain << " points at "
           << (st_.edge_source_address.empty() ? std::string("nothing this host resolves") : st_.edge_source_address)
           << ", not at the source; left as it is\n";
  }
  // Without a token it only looks at DNS and may set stop, which together with Ok means that the
  // operator has to change the records. With a token it changes them itself. Both ways record the
  // old addresses first, as the rollback depends on them.
  Status Flip(bool& stop) {
    const std::string edge = EdgeName();
    if (o_.cf_token.empty()) {
      auto now = resolve(o_.domain);
      // Recorded only while the name does not yet lead to the target. On a later run it may, and
      // the target would then be taken for the address to go back to.
      if (st_.source_address.empty() && !now.empty() && !holds(now, o_.target)) st_.source_address = now.front();
      std::vector<std::string> enow;
      if (!edge.empty()) {
        enow = resolve(edge);
        // Decided once, on the first look. After the operator has changed only the API's record,
        // the two names no longer share an address, and a second decision would come out
        // differently.
        if (st_.edge_domain.empty()) {
          st_.edge_domain = edge;
          // The edge moves along if it shares any address with the API's name, leads to the target
          // already, or does not resolve at all.
          bool same = enow.empty() || holds(enow, o_.target);
          for (const auto& a : enow) same = same || holds(now, a);
          st_.edge_flip = same;
          for (const auto& a : enow)
            if (a != o_.target && st_.edge_source_address.empty()) st_.edge_source_address = a;
        }
      }
      ReportEdgeLeft();
      // An edge that stays where it is does not hold up the move.
      bool api_ok = holds(now, o_.target), edge_ok = !st_.edge_flip || holds(enow, o_.target);
      if (api_ok && edge_ok) {
        out_ << "DNS: " << o_.domain << (st_.edge_flip ? " and " + st_.edge_domain : std::string())
             << " resolve to the target\n";
        st_.maintenance_off_ms = NowMs();
        report();
        return Ok();
      }
      std::string which = "the record of " + o_.domain;
      if (st_.edge_flip) which = "the records of " + o_.domain + " and " + st_.edge_domain;
      out_ << "DNS: change " << which << " to " << o_.target
           << " at your DNS provider (no --cf-token given), then run this command again to finish the move\n";
      // Main saves the state with this phase still begun, so the next run comes back here and
      // checks DNS again.
      stop = true;
      return Ok();
    }
    VOSTREL_TRY(FindRecord(o_.domain, st_.zone_id, st_.record_id, st_.source_address));
    // As without a token, the edge is judged only once, before either record is changed.
    if (!edge.empty() && st_.edge_domain.empty()) {
      VOSTREL_TRY(FindRecord(edge, st_.edge_zone_id, st_.edge_record_id, st_.edge_source_address));
      st_.edge_domain = edge;
      // Equal content means both records name the same host. An edge whose record is an alias of
      // the API's name differs here and needs no change: it follows by itself.
      st_.edge_flip = st_.edge_source_address == st_.source_address;
      if (st_.edge_source_address == o_.domain) out_ << "DNS: " << edge << " is an alias of " << o_.domain << "\n";
    }
    save();  // the source's addresses are kept before anything changes
    // The API's record goes first. If the edge's change then fails, the phase is repeated, and
    // setting the first record to the same content again does no harm.
    VOSTREL_TRY(SetRecord(o_.target));
    if (st_.edge_flip)
      VOSTREL_TRY(SetRecord(edge, st_.edge_zone_id, st_.edge_record_id, st_.edge_source_address, o_.target));
    st_.maintenance_off_ms = NowMs();
    out_ << "DNS: " << o_.domain << " \u2192 " << o_.target << " (was " << st_.source_address << ")\n";
    if (st_.edge_flip)
      out_ << "DNS: " << st_.edge_domain << " \u2192 " << o_.target << " (was " << st_.edge_source_address << ")\n";
    else if (st_.edge_source_address != o_.domain) ReportEdgeLeft();
    report();
    return Ok();
  }

  // ---- verify
  Status Verify() {
    // The source's public address is used, with any port or scheme set there; https on the domain
    // is the fallback.
    std::string app = src_.Get("VOSTREL_APP_BASE_URL");
    if (app.empty()) app = "https://" + o_.domain;
    while (!app.empty() && app.back() == '/') app.pop_back();
    // The answer must come from the target whatever a cache still says.
    httpc::Options ho;
    ho.timeout = std::chrono::seconds(10);
    // Pinning skips DNS for this name, so an old cached record cannot let the source answer in
    // place of the target.
    ho.resolve = {pin(app)};
    httpc::Client c(ho);
    // Connection errors count as not yet ready, so a target still coming up has five minutes
    // before the check fails.
    VOSTREL_TRY(WaitFor(std::chrono::minutes(5), app + " answering 200 from the target", [&]() -> Result<bool> {
      httpc::Request req;
      req.url = app + "/healthz";
      VOSTREL_ASSIGN(auto r, c.Do(Context::Background(), req));
      return r.status == 200;
    }));
    out_ << "verify: " << app << " answers 200 from the target\n";
    VOSTREL_TRY(Playback(app));
    // Comes after playback has passed, when the standby connection is no longer needed.
    if (o_.mode == "replicate") RemoveReplication("verify");
    out_ << "verify: the source stays up for a rollback (--rollback)\n";
    return Ok();
  }
  static std::string HostFromUrlText(std::string u) {
    if (u.starts_with("https://")) u.erase(0, 8);
    else if (u.starts_with("http://")) u.erase(0, 7);
    // Also ends at a question mark, for a link that has a query directly after the host.
    return u.substr(0, u.find_first_of("/?"));
  }
  // "host:port:target" for a URL: its name reaches the target.
  std::string pin(const std::string& url) const {
    // The port comes from the URL if given, otherwise 80 for http and 443 for the rest:
    // app.example.com:8443 becomes app.example.com:8443 followed by a colon and the target.
    std::string hostport = HostFromUrlText(url), host = hostport;
    std::string port = url.starts_with("http://") ? "80" : "443";
    if (auto c = hostport.rfind(':'); c != std::string::npos && hostport.find(']') == std::string::npos)
      host = hostport.substr(0, c), port = hostport.substr(c + 1);
    return host + ":" + port + ":" + o_.target;
  }
  // A real playback on the target: links to one ready asset, each through the
  // public names pinned to the target, open the asset's master playlist, a
  // variant and its first media segment. The links: one the target's public
  // API issues (for an asset with a public slug), and links signed with the
  // moved key on the edge base the source issued before the move and on the
  // one the target issues now.
  Status Playback(const std::string& app) {
    VOSTREL_ASSIGN(auto row, TargetSQL(kReadyAssetSQL));
    auto ids = SplitWords(row);
    // The query gives three words, or nothing when no asset is ready. An installation without
    // videos can thus be moved; the check is skipped and says so.
    if (ids.size() != 3) {
      out_ << "verify: no ready asset on the target; playback not checked\n";
      return Ok();
    }
    std::vector<std::pair<std::string, std::string>> links;  // what, url
    // "-" stands for an asset without a slug, which the public API cannot be asked for. The signed
    // links below are tested all the same.
    if (ids[2] != "-") {
      httpc::Options ho;
      ho.timeout = std::chrono::seconds(20);
      ho.resolve = {pin(app)};
      httpc::Client c(ho);
      httpc::Request req;
      req.method = "POST";
      req.url = app + "/v1/public/watch/" + ids[2] + "/playback";
      req.headers.Set("Content-Type", "application/json");
      req.body = "{}";
      VOSTREL_ASSIGN(auto r, c.Do(Context::Background(), req));
      auto j = wire::Parse(r.body);
      const Json* u = j && j->is_object() ? j->get("url") : nullptr;
      // A failed request is an error here and not retried, since the health check has already seen
      // the API answer.
      if (r.status != 200 || !u || !u->is_string())
        return Fail("POST " + req.url + ": status " + std::to_string(r.status) + ", no playback link");
      links.push_back({"a link the target's API issued", u->as_string()});
    }
    playtoken::Signer signer(src_.Get("VOSTREL_PLAYBACK_KEY"));
    if (!signer.HasKey()) return Fail("the source's playback key is not a signing key");
    // Signed on this host with the source's key and valid for 300 seconds. The target accepts it
    // only if it verifies with the same key, so this also tests that the key was moved.
    std::string token = signer.Sign(ids[0], ids[1], "", static_cast<int64_t>(std::time(nullptr)) + 300);
    // Reads the value from the target's file and not from this host's memory. If the key is there
    // more than once, tail takes the last.
    VOSTREL_ASSIGN(auto theirs,
                   RemoteOut("sed -n 's/^VOSTREL_EDGE_BASE_URL=//p' /etc/vostrel/vostrel.env | tail -n 1"));
    std::string mine = src_.Get("VOSTREL_EDGE_BASE_URL"), target_edge(TrimSpace(theirs));
    // Slashes and quotes go from the end, then quotes from the front, since sed returns the value
    // as written in the file. Both bases are trimmed alike, so the comparison below does not see
    // two where there is one.
    auto trim = [](std::string b) {
      while (!b.empty() && (b.back() == '/' || b.back() == '"' || b.back() == '\'')) b.pop_back();
      while (!b.empty() && (b.front() == '"' || b.front() == '\'')) b.erase(0, 1);
      return b;
    };
    mine = trim(mine), target_edge = trim(target_edge);
    if (mine.empty() && target_edge.empty()) return Fail("neither host names a VOSTREL_EDGE_BASE_URL");
    auto link = [&](const std::string& base) { return base + "/hls/" + ids[0] + "/master.m3u8?token=" + token; };
    if (!mine.empty()) links.push_back({"a link on the source's edge base " + mine, link(mine)});
    // An equal base would test the same link twice. Links given out before the move are covered by
    // the source's base, new ones by this.
    if (!target_edge.empty() && target_edge != mine)
      links.push_back({"a link on the target's edge base " + target_edge, link(target_edge)});
    for (const auto& [what, url] : links) {
      auto played = PlayLink(url);
      // The first link that does not play fails the phase; it can be run again once the cause is
      // mended.
      if (!played) return Wrap(played.error(), what);
      out_ << "verify: asset " << ids[0] << " plays from the target through " << what << " (playlist and " << *played
           << "-byte segment)\n";
    }
    return Ok();
  }
  // The master playlist, its first variant and that variant's first segment
  // through the link's own name pinned to the target; the segment's size.
  Result<size_t> PlayLink(const std::string& master_url) {
    httpc::Options ho;
    ho.timeout = std::chrono::seconds(20);
    // Only the master link's host and port are pinned; a playlist entry naming another host would
    // be looked up in the usual way.
    ho.resolve = {pin(master_url)};
    httpc::Client c(ho);
    std::string query = master_url.find('?') == std::string::npos ? "" : master_url.substr(master_url.find('?') + 1);
    auto get = [&](std::string url) -> Result<std::string> {
      // Playlist entries often come without a query, and the token is in the master's. It is added
      // to those that have none, and an entry with its own query is left as it is.
      if (url.find('?') == std::string::npos && !query.empty()) url += "?" + query;
      httpc::Request req;
      req.url = url;
      VOSTREL_ASSIGN(auto r, c.Do(Context::Background(), req));
      // An empty body counts as failure even with status 200. The query is cut from the message so
      // that the token does not end up in the output.
      if (r.status != 200 || r.body.empty())
        return Fail("GET " + url.substr(0, url.find('?')) + ": status " + std::to_string(r.status));
      return r.body;
    };
    // The first URI of a playlist: a variant of the master, an init or media segment of a variant.
    auto first = [](const std::string& text) {
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::string t(TrimSpace(line));
        if (t.starts_with("#EXT-X-MAP:")) {
          auto q = t.find("URI=\"");
          // For #EXT-X-MAP:URI="init.mp4" q is 11 and the name begins at 16. The closing quote is
          // at 24, so the length is 24 - 11 - 5 = 8.
          if (q != std::string::npos) return t.substr(q + 5, t.find('"', q + 5) - q - 5);
        }
        // The first line that is neither empty nor a tag is a URI.
        if (!t.empty() && t[0] != '#') return t;
      }
      return std::string();
    };
    VOSTREL_ASSIGN(auto master, get(master_url));
    std::string variant_ref = first(master);
    if (variant_ref.empty()) return Fail("the master playlist lists no variant");
    // A relative entry counts from the playlist it stands in: the variant from the master, the
    // segment from the variant.
    std::string variant_url = httpc::ResolveReference(master_url, variant_ref);
    VOSTREL_ASSIGN(auto variant, get(variant_url));
    std::string seg_ref = first(variant);
    if (seg_ref.empty()) return Fail("the variant playlist lists no segment");
    VOSTREL_ASSIGN(auto seg, get(httpc::ResolveReference(variant_url, seg_ref)));
    return seg.size();
  }

  // ---- replication, taken away again
  // Removes what startStandby added: on the source the replication role, its
  // slot, the hba line and the widened listen address; on the target the
  // password file and the standby's connection settings. What cannot be
  // removed is named with the reason; the move does not fail for it.
  void RemoveReplication(const std::string& phase) {
    // Every step is tried even when an earlier one failed, and the failures are collected for the
    // report. All can be repeated: they accept that a role, slot or file is already gone.
    std::vector<std::string> left;
    // Records a failure and returns whether the step worked, so later steps can depend on it.
    auto note = [&](const std::string& what, const Status& r) {
      if (!r) left.push_back(what + " (" + r.error().message() + ")");
      return static_cast<bool>(r);
    };
    // Its walsenders end first: a role in use by replication is still dropped,
    // but the standby must not hold the slot.
    note("the replication role " + std::string(kReplRole) + " on the source",
         Within("drop role", SourceSuperSQL(std::string("SELECT pg_terminate_backend(pid) FROM pg_stat_replication "
                                                        "WHERE usename = '") +
                                            kReplRole + "';\nDROP ROLE IF EXISTS " + kReplRole + ";\n")));
    note("the replication slot " + std::string(kSlot) + " on the source",
         WaitFor(std::chrono::seconds(30), "the replication slot to be released", [&]() -> Result<bool> {
           // Repeated because the slot stays active for a moment after its sender was ended, and
           // DropSlotSql passes over active slots. The count afterwards shows whether it is really
           // gone.
           VOSTREL_TRY(SourceSuperSQL(DropSlotSql()));
           VOSTREL_ASSIGN(auto n, SourceSuperSQL(std::string("SELECT count(*) FROM pg_replication_slots WHERE "
                                                             "slot_name = '") +
                                                 kSlot + "'"));
           return n == "0";
         }));
    bool reload = false;
    // Set only if StartStandby added the line itself; one that stood there before is left.
    if (!st_.repl_hba_line.empty()) {
      if (note("the line " + wire::Quote(st_.repl_hba_line) + " in " + st_.repl_hba_file,
               RunCommand({{"sh", "-c",
                            "set -e; t=$(mktemp); awk -v l=\"$1\" '$0 != l' \"$2\" > \"$t\"; cat \"$t\" > \"$2\"; "
                            "rm -f \"$t\"",
                            "sh", st_.repl_hba_line, st_.repl_hba_file},
                           "",
                           {}})))
        st_.repl_hba_line.clear(), reload = true;
    }
    if (st_.repl_listen_set) {
      // If ALTER SYSTEM had set the old value, it is set again. Otherwise RESET removes the entry
      // from postgresql.auto.conf and the value of the main configuration holds again.
      std::string sql = st_.repl_listen_auto ? "ALTER SYSTEM SET listen_addresses = '" + st_.repl_listen_before + "';"
                                             : std::string("ALTER SYSTEM RESET listen_addresses;");
      // The restart runs only if the setting was changed. If either fails, repl_listen_set stays
      // true in the saved state and a later removal tries again. A successful restart also reads
      // the hba file, so no separate reload is needed.
      if (note("the widened listen address on the source", Within("listen_addresses", SourceSuperSQL(sql))) &&
          note("the widened listen address on the source (restart postgresql to apply)",
               RunCommand({{"systemctl", "restart", "postgresql"}, "", {}})))
        st_.repl_listen_set = false, reload = false;
    }
    if (reload)
      note("the hba change on the source (reload postgresql)",
           Within("reload", SourceSuperSQL("SELECT pg_reload_conf();")));
    note("the replication password file and standby settings on the target",
         Within("target", RemoteOut("set -e; home=$(getent passwd postgres | cut -d: -f6); rm -f \"$home/.pgpass\"; "
                                    "runuser -u postgres -- psql -X -q -c 'ALTER SYSTEM RESET primary_conninfo' -c "
                                    "'ALTER SYSTEM RESET primary_slot_name' -c 'SELECT pg_reload_conf()' >/dev/null")));
    // Keeps what was removed and what was not, so that a rollback after the verify phase does not
    // undo the same thing twice.
    save();
    if (left.empty()) {
      out_ << phase << ": replication removed: role " << kReplRole << ", its slot, hba line and listen address on the "
           << "source; the password file and standby settings on the target\n";
      return;
    }
    for (const auto& l : left) err_ << "migrate-brain: " << phase << ": left in place: " << l << "\n";
    out_ << phase << ": replication could not be removed entirely (see above); remove what is left by hand\n";
  }

  // A copy, not a reference, because RollbackMain replaces the target and mode with the recorded
  // ones.
  Options o_;
  std::ostream& out_;
  std::ostream& err_;
  Source src_;
  // Starts empty and is filled from the state file. Phases write into it as they go, and save puts
  // it on disk.
  State st_;
};

}  // namespace

// Each command gets a new Mover, so two runs share only what the state file holds.
int Run(const Options& o, std::ostream& out, std::ostream& err) { return Mover(o, out, err).Main(); }
int Rollback(const Options& o, std::ostream& out, std::ostream& err) { return Mover(o, out, err).RollbackMain(); }
int Decommission(const Options& o, std::ostream& out, std::ostream& err) {
  return Mover(o, out, err).DecommissionMain();
}

}  // namespace vostrel::cli::hostmove
