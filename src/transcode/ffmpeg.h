#pragma once
// Running ffmpeg: the plain runner, the progress runner of the mezzanine
// encodes, error tails, and the safe way to open a tenant's source.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proc/proc.h"

namespace vostrel::transcode {

using ProgressFunc = std::function<void(int)>;

// Outcome of one child process: the process error (start failure, "exit
// status N", "signal: N" or the context's error) and what it wrote.
struct ProcRun {
  std::optional<Error> err;
  std::string out, errout;  // errout: the last 64 KiB at least, unless the caller reads it
  bool started = false;
  bool ok() const { return !err; }
};
ProcRun RunProcess(const Context& ctx, const std::vector<std::string>& argv, const proc::Options& opt = {});

// The last n bytes of s (all of it when shorter).
std::string Tail(std::string_view s, size_t n);
// s trimmed of white space; over n bytes: "..." and its last n bytes.
std::string TrimmedTail(std::string_view s, size_t n);

// Input arguments for a file we did not make: ffmpeg may only use the file
// protocol, so a crafted source cannot reach the network.
std::vector<std::string> SourceInput(const std::string& path);

// Runs ffmpeg to the end, output discarded: "transcode: start ffmpeg: %w" /
// "transcode: ffmpeg failed: %w: %s" (last 800 bytes of error output).
Status RunFFmpeg(const Context& ctx, const std::vector<std::string>& args);
// Runs "ffmpeg -v error" with args to the end, output discarded; a failure
// reads prefix, the run's error and the last 600 bytes of error output.
Status RunFFmpegQuiet(const Context& ctx, const std::vector<std::string>& args, std::string_view prefix);

// ffmpeg with "-progress pipe:1" output turned into 0..80 percent for one
// slot of slots. Failure: "%w: %s" with the trimmed error tail (800 bytes).
Status RunFFmpegWithProgress(const Context& ctx, const std::vector<std::string>& args, int slot, int slots,
                             const ProgressFunc& on_progress, double duration);

// out_time_us= / out_time_ms= (both microseconds) as seconds.
std::optional<double> ParseProgressOutTimeSecs(std::string_view line);
// The percent a time t gives in slot of slots.
int ProgressPercent(double t, double duration, int slot, int slots);

// Names of the non-directory entries of dir, sorted.
Result<std::vector<std::string>> ListOutputs(const std::string& dir);

// Demuxers that open further files or URLs named inside the input
// (playlists, concat lists, manifests); such sources are refused.
bool IsRefusedFormat(std::string_view format_name);
// Probes the source's container and refuses the ones above:
// "transcode: source format %q refused: playlists and file lists are not accepted".
Status CheckSourceFormat(std::string_view format_name);

}  // namespace vostrel::transcode
