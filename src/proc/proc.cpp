/*
 * Starts a child process, feeds its stdin, collects its output and waits for it. Run finds the
 * program with LookPath, then starts it through SpawnInGroup or, when it must die with its parent,
 * SpawnDyingWithParent. Both make the child the leader of a new process group, which lets Run kill
 * it and its descendants in that group through the negative pid. One poll loop serves the three
 * pipes, and the child is reaped after they are closed.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vostrel::proc {

namespace {

// A child in a process group of its own, with default signals and none blocked.
int SpawnInGroup(pid_t* pid, const std::string& bin, int in, int out, int err, const std::string& cwd,
                 char* const* argv, char* const* envp) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the child copies without close-on-exec, so 0, 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  // Signals ignored in this process would otherwise stay ignored across exec.
  posix_spawnattr_setsigdefault(&at, &all);
  int rc = posix_spawn(pid, bin.c_str(), &fa, &at, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return rc;
}

// posix_spawn cannot ask for a parent-death signal, so this child is forked:
// after fork it calls only async-signal-safe functions. An exec failure is
// sent back as its errno over a close-on-exec pipe, as posix_spawn reports it.
int SpawnDyingWithParent(pid_t* pid, const std::string& bin, int in, int out, int err, const std::string& cwd,
                         char* const* argv, char* const* envp) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  // Read before the fork, so that the child can tell whether it has already been handed to another
  // parent.
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    int e = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (!e && getppid() != parent) _exit(127);  // the parent died before the signal was asked for
    if (!e && setpgid(0, 0) != 0) e = errno;
    if (!e && (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)) e = errno;
    if (!e && !cwd.empty() && chdir(cwd.c_str()) != 0) e = errno;
    if (!e) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // The calls for SIGKILL and SIGSTOP fail, which does no harm: those two cannot be changed
      // anyway.
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(bin.c_str(), argv, envp);
      e = errno;
    }
    // Reached only when a step above failed; a successful exec closes the pipe without writing to
    // it.
    ssize_t w = write(report[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would not see end of file after a
  // successful exec.
  close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A full errno means that the program never ran. The child is reaped here, because the caller
  // gets no pid for it.
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  *pid = child;
  return 0;
}

}  // namespace

std::string LookPath(std::string_view name) {
  // A name with a slash is a path and is not looked up in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return access(p.c_str(), X_OK) == 0 ? p : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view ps = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets a trailing colon yield one last empty entry. Empty entries mean the current
  // directory: "/a::/b" tries "/a", "." and "/b".
  while (start <= ps.size()) {
    size_t end = ps.find(':', start);
    if (end == std::string_view::npos) end = ps.size();
    std::string dir(ps.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

Result<Exit> Run(const Context& ctx, const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty()) return Fail("exec: no command");
  std::string bin = LookPath(argv[0]);
  if (bin.empty()) return Fail(Error("exec: \"" + argv[0] + "\": " + kNotFound.name, &kNotFound));
  if (ctx.Done()) return Fail(ctx.ErrOr());

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child; a child holding the write end of its
  // own stdin would not see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    return Fail(std::string("exec: pipe: ") + std::strerror(errno));

  std::vector<std::string> envs;
  if (!opt.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      // Variables set in opt.env are left out here and added below, so no name appears twice
      // because of an override.
      if (eq != std::string::npos && opt.env.count(kv.substr(0, eq))) continue;
      envs.push_back(std::move(kv));
    }
  }
  for (auto& [k, v] : opt.env) envs.push_back(k + "=" + v);
  // These arrays point into argv and envs, so neither may change until the child has been started.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int rc = opt.die_with_parent
               ? SpawnDyingWithParent(&pid, bin, in[0], out[1], err[1], opt.cwd, cargv.data(), cenv.data())
               : SpawnInGroup(&pid, bin, in[0], out[1], err[1], opt.cwd, cargv.data(), cenv.data());
  // The child has its own copies. While this process held the write ends of out and err, their
  // reads would not reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return Fail("exec: " + argv[0] + ": " + std::strerror(rc));
  }

  // The group is killed when the context ends; the pipes then close and the loop ends.
  auto reg = ctx.OnDone([pid] { kill(-pid, SIGKILL); });

  Exit ex;
  size_t in_pos = 0;
  // -1 marks a pipe that is finished; the loop ends when all three are.
  int fds[3] = {opt.stdin_data.empty() ? -1 : in[1], out[0], err[0]};
  // Without input the child sees end of file at once. With input the write end must not block: a
  // child that fills its stdout before reading stdin would otherwise leave both sides waiting.
  if (fds[0] < 0) close(in[1]);
  else fcntl(in[1], F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (fds[1] >= 0 || fds[2] >= 0 || fds[0] >= 0) {
    pollfd p[3];
    int n = 0, map[3];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      map[n++] = i;
    }
    // After EINTR the revents are still the zeros set above, so the pass below does nothing and
    // the poll is repeated.
    if (poll(p, n, 500) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      int i = map[k];
      if (!p[k].revents) continue;
      if (i == 0) {
        ssize_t w = write(fds[0], opt.stdin_data.data() + in_pos, opt.stdin_data.size() - in_pos);
        if (w > 0) in_pos += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) in_pos = opt.stdin_data.size();
        // Closing the pipe after the last byte tells the child that its input is complete.
        if (in_pos >= opt.stdin_data.size()) {
          close(fds[0]);
          fds[0] = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(r));
      auto& cb = i == 1 ? opt.on_stdout : opt.on_stderr;
      std::string& dst = i == 1 ? ex.out : ex.err;
      bool keep = cb ? cb(chunk) : true;
      // With a limit of 16 and 10 bytes held, a chunk of 20 adds 6. Reading goes on beyond the
      // limit, since a full pipe would stall the child.
      if (keep && dst.size() < opt.max_capture) dst.append(chunk.substr(0, opt.max_capture - dst.size()));
    }
  }
  for (int i = 0; i < 3; ++i)
    if (fds[i] >= 0) close(fds[i]);
  int st = 0;
  // The child may close its outputs and still run. The kill on context end stays registered during
  // this wait, so it still applies.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  reg.Reset();
  if (WIFEXITED(st)) {
    ex.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    ex.signaled = true;
    // The shell's convention: SIGKILL gives 137.
    ex.code = 128 + WTERMSIG(st);
  }
  // Checked after the reap, so a killed child leaves no zombie; the context's error takes
  // precedence over the exit status and output.
  if (ctx.Done()) return Fail(ctx.ErrOr());
  return ex;
}

}  // namespace vostrel::proc
