#pragma once
// The installed environment file (KEY=VALUE lines) as the CLI reads it.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::ops {

// Lenient reading: lines trimmed, empty, "#" and "="-less lines skipped, key
// and value trimmed, quote characters stripped from both ends of the value; a
// later line for a key wins.
std::map<std::string, std::string> ParseEnvText(std::string_view text);
// Merges the file into the process environment without overriding what is
// set already; a missing file is ignored.
void LoadInstallEnv(const std::string& path);
// Strict single-key reading: the first line that starts with KEY= (after
// trimming); "%s not found in %s" when none does.
Result<std::string> ReadEnvValue(const std::string& path, std::string_view key);
// The local storage root an installation uses: VOSTREL_STORAGE_LOCAL_ROOT of
// the environment file, else of the process environment, else
// /var/lib/vostrel/storage.
std::string LocalStorageRoot(const std::string& env_file);
// Strips every leading and trailing ' and " character.
std::string StripQuotes(std::string_view v);

}  // namespace vostrel::ops
