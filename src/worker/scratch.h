#pragma once
// The worker's scratch folder: every temporary file of its jobs (sources,
// encodes, packaging, and ffmpeg's own) lives under
// <temp>/vostrel-worker.<pid>.<random>, locked while the worker lives. At
// start, a worker removes the folders of workers that died (their lock is
// free) and never touches a live worker's.
#include <string>

#include "base/error.h"

namespace vostrel::worker {

class Scratch {
 public:
  // Removes dead workers' folders under parent, makes this worker's own and
  // holds its lock. Destruction removes the folder.
  static Result<Scratch> Claim(const std::string& parent);
  Scratch(Scratch&& o) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch();

  const std::string& path() const { return path_; }
  // How many dead workers' folders Claim removed.
  int removed() const { return removed_; }

 private:
  Scratch() = default;
  std::string path_;
  int lock_fd_ = -1;
  int removed_ = 0;
};

inline constexpr const char* kScratchPrefix = "vostrel-worker.";

}  // namespace vostrel::worker
