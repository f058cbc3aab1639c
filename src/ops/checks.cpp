/*
 * Runs the doctor's checks and supplies helpers for writing them: an encoder probe that starts
 * ffmpeg and searches its listing, and a URL shortener for printable details.
 */
#include "ops/checks.h"

#include <sstream>

#include "base/context.h"
#include "ops/url.h"
#include "proc/proc.h"

namespace vostrel::ops {

// A failure does not stop the later checks, so the report is complete. "WARN" leaves the flag
// true, as does an empty list.
std::pair<std::vector<Check>, bool> RunChecks(const std::vector<CheckFunc>& checks) {
  std::vector<Check> out;
  bool ok = true;
  for (const auto& c : checks) {
    out.push_back(c());
    if (out.back().status == "FAIL") ok = false;
  }
  return {out, ok};
}

// Compares the whole second word of a line: " V....D libx264 ..." matches "libx264" but not
// "x264". Lines with fewer than two words are passed over.
bool FFmpegHasEncoderIn(std::string_view listing, std::string_view name) {
  std::istringstream in{std::string(listing)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string a, b;
    if (words >> a >> b && b == name) return true;
  }
  return false;
}

std::pair<bool, std::string> FFmpegHasEncoder(std::string_view name) {
  std::string bin = proc::LookPath("ffmpeg");
  if (bin.empty()) return {false, "ffmpeg not runnable: exec: \"ffmpeg\": executable file not found in $PATH"};
  auto r = proc::Run(Context::Background(), {bin, "-hide_banner", "-encoders"});
  if (!r) return {false, "ffmpeg not runnable: " + r.error().message()};
  if (r->code != 0) return {false, "ffmpeg not runnable: exit status " + std::to_string(r->code)};
  // An empty problem text with false means that ffmpeg ran but does not list the encoder. Both
  // output streams are searched.
  return {FFmpegHasEncoderIn(r->out + r->err, name), ""};
}

std::string SafeHost(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->host.empty()) return "(unparseable url)";
  return u->host;
}

}  // namespace vostrel::ops
