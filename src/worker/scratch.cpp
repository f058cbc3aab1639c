/*
 * Gives a process its own temporary folder and clears abandoned ones. The kernel drops an flock
 * once its last descriptor closes, even after a crash, so Claim tests old folders by trying their
 * lock, then makes and locks its own.
 */
#include "worker/scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace vostrel::worker {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLockName = ".lock";

// A folder whose lock can be taken has no live owner.
bool Abandoned(const fs::path& dir) {
  int fd = ::open((dir / kLockName).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No lock yet: a worker starting this instant, or one that died before
    // taking it a while ago.
    std::error_code ec;
    // Claim makes the folder before its lock file, so one 30 seconds old without a lock file is
    // kept.
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(dir, ec);
    return errno == ENOENT && !ec && age > std::chrono::minutes(1);
  }
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}
}  // namespace

Result<Scratch> Scratch::Claim(const std::string& parent) {
  Scratch s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kScratchPrefix, 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    if (!Abandoned(e.path())) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (!rm) ++s.removed_;
  }
  std::string tmpl =
      (fs::path(parent) / (std::string(kScratchPrefix) + std::to_string(::getpid()) + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Fail("worker: scratch folder " + tmpl + ": " + std::strerror(errno));
  s.path_ = tmpl;
  // Close-on-exec keeps programs the worker starts from inheriting the descriptor and holding the
  // lock after it dies.
  s.lock_fd_ = ::open((fs::path(tmpl) / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s.lock_fd_ < 0 || ::flock(s.lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return Fail("worker: scratch lock " + tmpl + ": " + std::strerror(errno));
  return s;
}

Scratch::Scratch(Scratch&& o) noexcept : path_(std::move(o.path_)), lock_fd_(o.lock_fd_), removed_(o.removed_) {
  // The moved-from object must neither close the lock nor remove the folder.
  o.lock_fd_ = -1;
  o.path_.clear();
}

Scratch::~Scratch() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Closed last, so the lock is held throughout the removal.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vostrel::worker
