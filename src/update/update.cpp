/*
 * Compares the running version with the release host's marker and runs the CLI to install a newer
 * one. A check stores its result in the shared State, and Apply takes the version it reports from
 * there. Apply claims the "running" state first, then builds the command line, spawns the child
 * and leaves a detached thread to wait for it. That thread writes the outcome and removes the
 * staged copy. RunChecker drives both steps in a loop.
 */
#include "update/update.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "httpc/httpc.h"
#include "release/manifest.h"
#include "release/updater.h"
#include "release/version_order.h"

// POSIX leaves this declaration to the program; it is what hands the child the API's environment.
extern char** environ;

namespace vostrel::update {

namespace {
constexpr size_t kMarkerBytes = 64;

Time UtcNow(const std::function<Time()>& now) { return now ? now() : Now(); }

// Turns a waitpid status into words: a child that returned 2 gives "exit status 2", one that was
// killed gives "signal: " and the signal's name.
std::string ExitText(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return std::string("signal: ") + strsignal(WTERMSIG(wstatus));
  return "wait status " + std::to_string(wstatus);
}
}  // namespace

Checker::Checker(std::string base, std::string current) : current_(std::string(TrimSpace(current))) {
  if (base.empty()) base = kDefaultReleaseBase;
  // Check and the child's --release-base both use this text, and Check adds "/latest.txt", so a
  // slash left at the end would double.
  base.resize(TrimSlashes(base).size());
  base_ = std::move(base);
  httpc::Options o;
  o.timeout = std::chrono::seconds(15);
  // so_far counts the redirects already followed: 9 lets one more through, 10 ends the fetch with
  // an error.
  o.redirect = [](int so_far, const std::string&) -> vostrel::Status {
    if (so_far >= 10) return Fail("stopped after 10 redirects");
    return Ok();
  };
  client_ = std::make_unique<httpc::Client>(std::move(o));
}

// Defined here because httpc::Client is only forward-declared in the header, and unique_ptr needs
// the full type to delete it.
Checker::~Checker() = default;

Status Checker::Check(const Context& ctx, std::string* error) const {
  Status st;
  st.current = current_;
  st.release_base = base_;
  error->clear();
  httpc::Request req;
  req.url = base_ + "/latest.txt";
  std::string head;
  auto resp = client_->Stream(ctx, req, [&](std::string_view chunk) {
    // Takes no more than the room left: with 60 bytes held, a chunk of 10 adds 4. Returning false
    // then asks for no further chunks, so a large or wrong answer cannot grow the buffer.
    head.append(chunk.substr(0, kMarkerBytes - head.size()));
    return head.size() < kMarkerBytes;
  });
  // Shown to the operator as it is, so it names the host and the cause in words.
  if (!resp) {
    *error = "the release host " + base_ + " could not be reached (" + resp.error().message() + ")";
    return st;
  }
  if (resp->status != 200) {
    *error = "the release host " + base_ + " answered HTTP " + std::to_string(resp->status) + " for latest.txt";
    return st;
  }
  st.latest = std::string(TrimSpace(head));
  // Reached only after a 200, so a failed check reports no available update and RunChecker starts
  // nothing on it.
  st.update_available = release::CompareVersions(st.latest, st.current) > 0;
  return st;
}

Result<std::pair<std::string, std::function<void()>>> StageCLICopy(const std::string& cli_path) {
  // Read before the folder is made, so that an unreadable CLI leaves nothing to remove.
  auto bytes = release::ReadFile(cli_path);
  if (!bytes) return Fail("read cli: " + bytes.error().message());
  std::string tmpl = (std::filesystem::temp_directory_path() / "vostrel-update-cli-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so the buffer must be writable and the folder's
  // real name is known only afterwards.
  if (!mkdtemp(tmpl.data())) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  std::string dir = tmpl;
  // Holds the folder name by value because it runs long after this function has returned. The
  // error_code form keeps a failed removal from throwing, which in the waiter thread would end the
  // whole process.
  auto cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::string path = dir + "/vostrel-cli";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      cleanup();
      return Fail("write cli copy: " + path);
    }
  }
  if (chmod(path.c_str(), 0755) != 0) {
    // The text is taken before cleanup, whose own system calls may change errno.
    std::string e = std::strerror(errno);
    cleanup();
    return Fail("chmod cli copy: " + e);
  }
  return std::pair<std::string, std::function<void()>>{path, cleanup};
}

// Shared between the manager and the waiter thread, and so kept apart from the manager's own
// members.
struct Manager::State {
  mutable std::mutex mu;  // guards the three below
  Status last;
  std::string last_err;
  ApplyStatus apply;
};

// checker_ is built from opts_, not from o, which is already moved from; this relies on opts_
// being declared before checker_ in the class.
Manager::Manager(ManagerOptions o)
    : opts_(std::move(o)), checker_(opts_.release_base, opts_.current_version), st_(std::make_shared<State>()) {
  opts_.current_version = std::string(TrimSpace(opts_.current_version));
}

Manager::~Manager() = default;

Status Manager::Check(const Context& ctx, std::string* error) {
  Status st = checker_.Check(ctx, error);
  // Stamped on failure as well, so the time tells when the host was last asked, not when it last
  // answered.
  st.checked_at = UtcNow(opts_.now);
  std::lock_guard lock(st_->mu);
  st_->last = st;
  st_->last_err = *error;
  return st;
}

Status Manager::LastStatus(std::string* error) const {
  // Error and status are read under one lock, so they belong to the same check.
  std::lock_guard lock(st_->mu);
  *error = st_->last_err;
  return st_->last;
}

ApplyStatus Manager::GetApplyStatus() const {
  std::lock_guard lock(st_->mu);
  return st_->apply;
}

vostrel::Status Manager::Apply(const Context&) {
  std::string version;
  {
    // The test for "running" and the claim of it share one lock, so two calls at once cannot both
    // start a child. Every way out after this block must end the claim, through fail or the
    // waiter, or later calls would be refused for good.
    std::lock_guard lock(st_->mu);
    if (st_->apply.state == "running") return Fail("update: an apply is already in progress");
    if (opts_.cli_path.empty()) return Fail("update: cli path not configured (server-side apply unavailable)");
    // Kept for the record and the log; the command line below carries the release base and the
    // install folder, not this version.
    version = st_->last.latest;
    ApplyStatus a;
    a.state = "running";
    a.version = version;
    a.started_at = UtcNow(opts_.now);
    st_->apply = a;
  }
  // Takes the mutex itself, so it must not be called where the lock is already held.
  auto fail = [&](const std::string& message) {
    ApplyStatus a;
    a.state = "failed";
    a.version = version;
    a.message = message;
    a.finished_at = UtcNow(opts_.now);
    std::lock_guard lock(st_->mu);
    st_->apply = a;
  };

  std::vector<std::string> argv;
  // Does nothing unless a copy is staged, so the code below can call it on either path.
  std::function<void()> cleanup = [] {};
  if (opts_.use_sudo) {
    argv = opts_.sudo_prefix;
    argv.push_back(opts_.cli_path);
  } else {
    auto staged = StageCLICopy(opts_.cli_path);
    if (!staged) {
      fail(staged.error().message());
      return Fail("update: stage cli: " + staged.error().message());
    }
    argv.push_back(staged->first);
    cleanup = staged->second;
  }
  for (const char* a : {"update", "--release-base"}) argv.push_back(a);
  argv.push_back(checker_.base());
  argv.push_back("--install-dir");
  argv.push_back(opts_.install_dir);

  // The child keeps the API's environment, folder and output streams, so its
  // lines land in the service log.
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // The p variant searches PATH, which the bare "sudo" in the default prefix needs. The error
  // comes back as the result, not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    cleanup();
    std::string why = std::string("exec: \"") + argv[0] + "\": " + std::strerror(rc);
    fail(why);
    return Fail("update: spawn cli: " + why);
  }

  // The waiter holds its own share of the state; it never stops the child.
  std::thread([st = st_, pid, cleanup, version, now = opts_.now] {
    int wstatus = 0;
    pid_t got;
    // A signal handled by this thread can interrupt the wait while the child still runs, so EINTR
    // only repeats it.
    do got = waitpid(pid, &wstatus, 0);
    while (got < 0 && errno == EINTR);
    cleanup();
    ApplyStatus a;
    a.version = version;
    a.finished_at = UtcNow(now);
    // Only a normal exit with 0 is a success; a child ended by a signal has failed, whatever it
    // had done by then.
    if (got == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
      a.state = "success";
    } else {
      a.state = "failed";
      a.message = got == pid ? ExitText(wstatus) : std::string("wait: ") + std::strerror(errno);
    }
    std::lock_guard lock(st->mu);
    if (st->apply.state == "running") st->apply = a;
  }).detach();

  if (opts_.logger)
    opts_.logger->Info("update apply started", {{"version", version}, {"pid", static_cast<int64_t>(pid)}});
  return Ok();
}

void RunChecker(const Context& ctx, Manager& m, bool auto_apply, std::chrono::nanoseconds interval,
                const logging::Logger& log) {
  // Without this a zero interval would check the host without a pause.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(6);
  if (!ctx.Sleep(std::chrono::seconds(30))) return;
  while (!ctx.Done()) {
    std::string err;
    auto st = m.Check(ctx, &err);
    if (!err.empty()) log.Warn("update check failed", {{"err", err}});
    if (st.update_available) {
      log.Info("update available", {{"current", st.current}, {"latest", st.latest}, {"auto", auto_apply}});
      // Apply works from the status that Check has just stored in m. While an earlier update still
      // runs it refuses, which ends here as a warning and not as a second child.
      if (auto_apply)
        if (auto applied = m.Apply(ctx); !applied)
          log.Warn("auto-update apply failed", {{"err", applied.error().message()}});
    }
    if (!ctx.Sleep(std::chrono::duration_cast<Context::Clock::duration>(interval))) return;
  }
}

}  // namespace vostrel::update
