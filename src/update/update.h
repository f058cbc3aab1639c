#pragma once
// Release check and server-side update of the API host.
//
// The checker reads the release host's "latest.txt" marker. The manager keeps
// the last check and starts `vostrel-cli update` for the newest release. On
// installed hosts (sudo) the command runs in a transient systemd unit of its
// own, outside the API's service: the update restarts that service, which
// would otherwise kill its own updater. sudo resets the environment, so the
// CLI reads the installation's environment file itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "logging/logging.h"
#include "wire/json.h"

namespace vostrel::httpc {
class Client;
}

namespace vostrel::update {

// The zero time of year 1, written for unset times.
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Result of a check.
struct Status {
  std::string current, latest;
  bool update_available = false;
  std::string release_base;
  Time checked_at = kZeroTime;
  VOSTREL_FIELDS(current, latest, update_available, release_base, checked_at)
};

// Progress of a server-side update. Each change replaces the whole record.
struct ApplyStatus {
  std::string state = "idle";  // "idle", "running", "success", "failed"
  wire::OmitEmpty<std::string> version, message;
  Time started_at = kZeroTime, finished_at = kZeroTime;
  VOSTREL_FIELDS(state, version, message, started_at, finished_at)
};

// The default release host when none is configured.
inline constexpr const char* kDefaultReleaseBase = "https://releases.vostrel.io";

class Checker {
 public:
  // base: "" gives kDefaultReleaseBase; trailing "/" are dropped; current is trimmed.
  Checker(std::string base, std::string current);
  ~Checker();
  // One fetch of <base>/latest.txt (first 64 bytes, trimmed). checked_at stays
  // unset; on failure *error holds the reason and latest stays empty.
  Status Check(const Context& ctx, std::string* error) const;
  const std::string& base() const { return base_; }

 private:
  std::string base_, current_;
  std::unique_ptr<httpc::Client> client_;
};

struct ManagerOptions {
  std::string release_base, current_version;
  std::string cli_path;  // "" disables server-side updates
  // Installed hosts: run through `sudo -n` in the transient unit below.
  // Without it a private copy of the CLI runs as a plain child (development).
  bool use_sudo = true;
  // The command put before the CLI when use_sudo is on; tests replace it.
  std::vector<std::string> sudo_prefix = {
      "sudo", "-n", "/usr/bin/systemd-run", "--unit", "vostrel-update", "--collect", "--quiet", "--wait", "--"};
  std::string install_dir = "/opt/vostrel";
  std::optional<logging::Logger> logger;
  std::function<Time()> now;  // the system clock when empty
};

// All state is in memory and guarded by one mutex, never held while fetching
// or while starting or waiting for the child. The waiting thread owns a share
// of the state, so a manager may be destroyed while an update runs.
class Manager {
 public:
  explicit Manager(ManagerOptions o);
  ~Manager();
  // A fresh check; its result (successful or not) becomes the last status.
  Status Check(const Context& ctx, std::string* error);
  Status LastStatus(std::string* error) const;
  ApplyStatus GetApplyStatus() const;
  // Starts the update to the last check's latest version and returns once the
  // child runs. Refused while one runs or without a CLI path.
  vostrel::Status Apply(const Context& ctx);
  const std::string& current() const { return opts_.current_version; }

 private:
  struct State;
  ManagerOptions opts_;
  Checker checker_;
  std::shared_ptr<State> st_;
};

// The periodic check of the API program: first after 30 s, then every
// interval (6 h when zero or below); with auto_apply an available update is
// started. Returns when ctx ends.
void RunChecker(const Context& ctx, Manager& m, bool auto_apply, std::chrono::nanoseconds interval,
                const logging::Logger& log);

// A private copy of the CLI in a fresh temporary folder (mode 0755) and the
// function that removes it.
Result<std::pair<std::string, std::function<void()>>> StageCLICopy(const std::string& cli_path);

}  // namespace vostrel::update
