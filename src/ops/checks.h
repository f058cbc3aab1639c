#pragma once
// The doctor's checks: each one a function that returns one result line.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::ops {

struct Check {
  std::string name;
  std::string status;  // "PASS", "WARN" or "FAIL"
  std::string detail;
};

using CheckFunc = std::function<Check()>;

// Runs every check in order; the flag is true when none failed.
std::pair<std::vector<Check>, bool> RunChecks(const std::vector<CheckFunc>& checks);

// Whether an `ffmpeg -encoders` listing names the encoder (its second field).
bool FFmpegHasEncoderIn(std::string_view listing, std::string_view name);
// (present, problem): runs ffmpeg -hide_banner -encoders.
std::pair<bool, std::string> FFmpegHasEncoder(std::string_view name);

// host[:port] of a URL, or "(unparseable url)": never user or password.
std::string SafeHost(std::string_view url);

}  // namespace vostrel::ops
