#pragma once
// Fixed paths of a server installation. Every host path the CLI reads or
// writes goes through HostPath, so the whole layout can be moved under a
// scratch root (VOSTREL_ROOT) for tests and staged installs.
#include <string>
#include <string_view>

namespace vostrel::ops {

inline constexpr std::string_view kEnvFile = "/etc/vostrel/vostrel.env";
// The superuser database URL, apart from the shared environment file: only
// the commands that migrate read it (root, mode 0600; no unit loads it).
inline constexpr std::string_view kAdminEnvFile = "/etc/vostrel/admin.env";
inline constexpr std::string_view kInstallLock = "/etc/vostrel/install.lock";
inline constexpr std::string_view kSudoersFile = "/etc/sudoers.d/vostrel";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kInstallDir = "/opt/vostrel";
inline constexpr std::string_view kBinDir = "/opt/vostrel/bin";
// The service manager's transient-unit runner (the update runs in a unit of its own).
inline constexpr std::string_view kSystemdRun = "/usr/bin/systemd-run";
// abs under $VOSTREL_ROOT when that is set and not "/", else abs itself.
std::string HostPath(std::string_view abs);

}  // namespace vostrel::ops
