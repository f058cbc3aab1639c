#pragma once
// Applies one verified release to an installation directory.
//
// Apply checks the signature and the version order, unpacks the bundle into a
// staging directory (every file hashed as it is written), copies the files it
// will replace into a snapshot folder of its own, replaces files one by one
// (each staged inside the installation and renamed over it, so a running
// program is never written in place), then runs the migrate, restart and
// health hooks. When replacing or a hook fails, the old files are copied back
// and the services restarted; files the release added, the snapshot and the
// schema stay (migrations are forward-compatible with the previous release's
// programs), and the error says whether the restore succeeded.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"
#include "release/unpack.h"

namespace vostrel::release {

using Hook = std::function<Status()>;

struct Updater {
  std::string public_key;  // 32 raw bytes; empty refuses every update
  Hook migrate_hook;       // optional
  Hook restart_hook;       // optional; also called after a rollback a hook caused
  Hook healthcheck_hook;   // optional
  // The installed version; a release that is not newer is refused unless allowed.
  std::string current_version;
  bool allow_reinstall = false;
  bool allow_downgrade = false;
  UnpackLimits limits;

  // The snapshot folder made (empty when nothing was backed up), for reports.
  std::string last_snapshot;

  Status Apply(std::string_view bundle, std::string_view signature, const std::string& install_dir, const Manifest& m,
               const std::string& backup_root);
};

// The record of the installed release, inside the protected var/ folder.
inline constexpr std::string_view kInstalledManifest = "var/release/manifest.json";
inline constexpr std::string_view kInstalledSignature = "var/release/manifest.sig";
// The installed release's version ("" when none is recorded).
std::string InstalledVersion(const std::string& install_dir);

// Replaces dst with src's bytes: written to a temporary file beside dst and
// renamed over it; 0755 under any "bin" folder, else 0644.
Status CopyFile(const std::string& src, const std::string& dst);
// As CopyFile, keeping src's mode (snapshots and their restore).
Status CopyFileKeepMode(const std::string& src, const std::string& dst);
// dst becomes another name of src's file (a hard link renamed into place);
// a copy keeping the mode where the two are on different file systems. Safe
// for snapshots because nothing here ever rewrites a file in place.
Status LinkOrCopy(const std::string& src, const std::string& dst);
// Renames a staged file over dst with the mode CopyFile would give it.
Status MoveInto(const std::string& src, const std::string& dst);
Status WriteFileAtomic(const std::string& dst, std::string_view bytes, int mode);
// Every writer above replaces only a regular file or nothing: a directory,
// link, device, pipe or socket at dst is refused with the reason.
Status CheckReplaceable(const std::string& dst);
// path's folder, links resolved, is root or below it (the folder must exist).
Status InsideDir(const std::string& root, const std::string& path);
bool IsBinPath(std::string_view path);
// The whole content of a regular file, read at its size in one buffer.
Result<std::string> ReadFile(const std::string& path);
// Creates dir and its missing parents (0755); the ones it made are appended to
// made when given. Something other than a folder in the way is an error.
Status MakeDirs(const std::string& dir, std::vector<std::string>* made = nullptr);

}  // namespace vostrel::release
