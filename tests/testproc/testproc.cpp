/*
 * Runs programs as child processes for tests and finds ports for them to listen on.
 * Process::Start() forks and execs with a merged environment, and the object it returns owns the
 * child until it is moved from or destroyed. Running() and Wait() collect the exit status once and
 * keep it; WaitPort(), Stop() and the timed Wait() are polling loops over Running(). FreePort()
 * combines a random pick, a reservation folder shared between processes and a trial bind.
 */
#include "testproc/testproc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/timing.h"

extern char** environ;

namespace vostrel::testproc {

// The copied descriptor refers to the child's own socket, so shutdown() on it acts on the child's
// listener, while close() drops just the copy. Descriptors 3 to 1023 are tried. Accepted
// connections share the listener's local port, hence the SO_ACCEPTCONN test.
bool ShutdownListener(pid_t pid, int port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (int fd = 3; fd < 1024 && !done; ++fd) {
    int dup = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (dup < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (getsockname(dup, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && getsockopt(dup, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening) {
      done = shutdown(dup, SHUT_RDWR) == 0;
    }
    close(dup);
  }
  close(pidfd);
  return done;
}

namespace {

// The ports below the kernel's ephemeral range: bind(0) and outgoing
// connections never take these, so a port handed out here stays free until
// its test binds it.
std::pair<int, int> PickRange() {
  // These values stay in use when the file cannot be opened.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // At least 1000 ports must lie below the ephemeral range: a low of 32768 gives 10000 to 32767,
  // while a low of 10999 leaves 999 and the ports above the range are used.
  if (low - 10000 >= 1000) return {10000, low - 1};
  return {high + 1, 65535};
}

// Free for both protocols: SRT takes a number over UDP that may serve TCP too.
bool Bindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding to every address also fails when a socket holds the port on just one of them.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// Takes the machine-wide reservation of a port: a folder per port, made
// atomically, shared with scripts/port; one older than an hour is stale.
bool Reserve(const std::string& dir, int port) {
  std::string p = dir + "/" + std::to_string(port);
  if (mkdir(p.c_str(), 0755) == 0) return true;
  struct stat st {};
  // A folder 3599 seconds old still holds its port; at 3600 it is removed and made anew. If
  // another process makes it first, the second mkdir() fails and the port counts as taken.
  if (errno != EEXIST || stat(p.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < 3600) return false;
  rmdir(p.c_str());
  return mkdir(p.c_str(), 0755) == 0;
}

}  // namespace

int FreePort() {
  const char* env = std::getenv("VOSTREL_PORTS_DIR");
  std::string dir = env && *env ? env : "/tmp/vostrel-ports";
  // The umask trims the mode given to mkdir(), so it is set again: other users must be able to add
  // reservations here, and the sticky bit keeps them from removing each other's.
  if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
  auto [low, high] = PickRange();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> within(low, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = within(pick);
    // Reserving comes first, so two processes drawing the same number cannot both pass the bind
    // test, whose sockets are closed again at once.
    if (Reserve(dir, port) && Bindable(port)) return port;
  }
  std::fprintf(stderr, "testproc: no free port in %d-%d (reservations in %s)\n", low, high, dir.c_str());
  std::abort();
}

std::string BinPath(const std::string& program) {
  const char* d = std::getenv("VOSTREL_TEST_BIN");
  return std::string(d ? d : "./bin") + "/" + program;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // A child this object still runs is stopped before its pid is overwritten, or nothing would
    // stop or reap it.
    if (pid_ > 0 && !done_) Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    done_ = o.done_;
    log_path_ = std::move(o.log_path_);
    // Leaves the source without a child, so its destructor does not stop the one just handed over.
    o.pid_ = -1;
    o.done_ = true;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !done_) Stop();
}

Process Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& log_path, Inherit inherit) {
  Process p;
  p.log_path_ = log_path;
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    if (inherit == Inherit::kNoVostrel && kv.rfind("VOSTREL_", 0) == 0) continue;
    all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so a VOSTREL_* name left out above can still be passed
  // on purpose.
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  // These pointers lead into argv and envs, which must not change before execve(). Building them
  // ahead of fork() spares the child any allocation, which could hang if another thread held the
  // heap lock at that moment.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The child leads a process group of its own, so a later kill(-pid) also reaches the processes
    // it started.
    setpgid(0, 0);
    execve(cargv[0], cargv.data(), cenv.data());
    // A program that cannot be executed shows up as exit status 127; _exit() skips the exit
    // handlers and buffered output inherited from the test.
    _exit(127);
  }
  p.pid_ = pid;
  return p;
}

bool Process::Running() {
  if (pid_ <= 0 || done_) return false;
  int st = 0;
  // Does not block. Once the child is reaped, done_ prevents further waits and signals on a pid
  // the kernel may reuse.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    done_ = true;
    // Exit code 3 is kept as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

bool Process::WaitPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  while (std::chrono::steady_clock::now() < end) {
    // A child that exits early ends the wait at once instead of using up the timeout.
    if (!Running()) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Process::Wait() {
  if (pid_ <= 0) return status_;
  if (!done_) {
    int st = 0;
    waitpid(pid_, &st, 0);
    done_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  return status_;
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) {
      // The group is killed first, then the pid itself, in case the child has not yet reached
      // setpgid() and no such group exists.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Wait();
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!Running()) return status_;
  // Just the program gets SIGTERM, so it can end its own children in order; the whole group is
  // killed once the grace has passed.
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(grace);
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  return Wait();
}

// Reads the file anew on each call, so it also works while the child is still writing.
std::string Process::Log() const {
  std::ifstream f(log_path_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vostrel::testproc
