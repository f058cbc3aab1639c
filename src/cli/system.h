#pragma once
// Service control behind one interface: systemd on a Linux server, a
// do-nothing manager elsewhere, and a recording fake in tests. Every command
// that touches the system services goes through SystemManager.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vostrel::cli {

// The default targets of the service commands, in visiting order.
inline const std::vector<std::string> kManagedServices = {"vostrel-api", "vostrel-worker", "vostrel-edge",
                                                          "vostrel-live"};

class SystemManager {
 public:
  virtual ~SystemManager() = default;
  virtual vostrel::Status EnableNow(const std::string& unit) = 0;
  virtual vostrel::Status InstallUnit(const std::string& unit, const std::string& text) = 0;
  // The last `lines` log lines as one text; the text may be set on error too.
  virtual vostrel::Status Logs(const std::string& service, int lines, std::string& text) = 0;
  virtual vostrel::Status RemoveUnit(const std::string& unit) = 0;
  virtual vostrel::Status Restart(const std::string& service) = 0;
  virtual vostrel::Status Start(const std::string& service) = 0;
  // A short state text ("active", "inactive", "failed", ...).
  virtual vostrel::Status Status(const std::string& service, std::string& state) = 0;
  virtual vostrel::Status Stop(const std::string& service) = 0;
};

// For hosts without systemd: records each call ("start:vostrel-api") and changes nothing.
class NoopSystem : public SystemManager {
 public:
  std::vector<std::string> calls;
  vostrel::Status EnableNow(const std::string& unit) override;
  vostrel::Status InstallUnit(const std::string& unit, const std::string& text) override;
  vostrel::Status Logs(const std::string& service, int lines, std::string& text) override;
  vostrel::Status RemoveUnit(const std::string& unit) override;
  vostrel::Status Restart(const std::string& service) override;
  vostrel::Status Start(const std::string& service) override;
  vostrel::Status Status(const std::string& service, std::string& state) override;
  vostrel::Status Stop(const std::string& service) override;

 private:
  void record(const std::string& op, const std::string& arg) { calls.push_back(op + ":" + arg); }
};

// systemd through systemctl and journalctl (argument vectors, never a shell).
// Unit files live under unit_dir (HostPath of /etc/systemd/system).
struct SystemdOptions {
  std::string systemctl = "systemctl";
  std::string journalctl = "journalctl";
  std::string unit_dir;
};
std::unique_ptr<SystemManager> NewSystemdSystem(SystemdOptions o = {});

// The manager for this host: systemd on Linux, unless VOSTREL_SERVICE_MANAGER
// is "none"; the do-nothing manager elsewhere.
std::unique_ptr<SystemManager> NewHostSystem();
// Whether this host's services are really controlled (false for the do-nothing manager).
bool HostHasServiceControl();

}  // namespace vostrel::cli
