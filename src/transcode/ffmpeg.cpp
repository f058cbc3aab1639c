/*
 * Runs ffmpeg as a child process and reports how it ended. Each ffmpeg runner builds an argument
 * list, hands it to RunProcess and turns the ProcRun that comes back into a Status whose message
 * ends with the tail of the error output. The progress runner also cuts standard output into lines
 * and passes the times it finds through ProgressPercent to the caller's callback. Beside the
 * runners stand helpers that build a source's input arguments, list a directory and refuse
 * container formats by name. No state is kept between calls.
 */
#include "transcode/ffmpeg.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/strings.h"

namespace vostrel::transcode {

ProcRun RunProcess(const Context& ctx, const std::vector<std::string>& argv, const proc::Options& opt) {
  ProcRun r;
  proc::Options o = opt;
  // A worker killed in the middle of a job must not leave its encoder running.
  o.die_with_parent = true;
  // Only the end of the error output is ever shown, and a broken source can
  // make ffmpeg write without end: keep a bounded tail.
  std::string tail;
  // A caller that sets its own on_stderr keeps it; the local tail then stays empty and is not used
  // for errout.
  if (!o.on_stderr)
    o.on_stderr = [&tail](std::string_view c) {
      constexpr size_t kKeep = 64 << 10;
      tail.append(c);
      // Cutting waits until 128 KiB have gathered and then drops back to 64 KiB, so the costly
      // erase at the front runs once per 64 KiB or so and not on each chunk.
      if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
      return false;
    };
  auto ex = proc::Run(ctx, argv, o);
  if (!ex) {
    r.err = ex.error();
    // Without a result, started is true just when the context has ended, which lets RunFFmpeg tell
    // a cancelled run from a program that could not be started.
    r.started = ctx.Done();
    return r;
  }
  r.started = true;
  r.out = std::move(ex->out);
  r.errout = opt.on_stderr ? std::move(ex->err) : std::move(tail);
  // The code of a signalled child carries the signal number plus 128, so 137 is reported as
  // "signal: 9".
  if (ex->signaled) r.err = Error("signal: " + std::to_string(ex->code - 128));
  else if (ex->code != 0) r.err = Error("exit status " + std::to_string(ex->code));
  return r;
}

std::string Tail(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

std::string TrimmedTail(std::string_view s, size_t n) {
  s = TrimSpace(s);
  if (s.size() > n) return "..." + std::string(s.substr(s.size() - n));
  return std::string(s);
}

// ffmpeg applies an option to the next file named, so the whitelist must stand before -i.
std::vector<std::string> SourceInput(const std::string& path) { return {"-protocol_whitelist", "file", "-i", path}; }

Status RunFFmpeg(const Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.on_stdout = [](std::string_view) { return false; };
  auto r = RunProcess(ctx, argv, o);
  if (r.ok()) return Ok();
  // A context that ended while ffmpeg ran is a failed run, not a failed start.
  if (!r.started && !ctx.Done()) return Wrap(*r.err, "transcode: start ffmpeg");
  return Fail("transcode: ffmpeg failed: " + r.err->message() + ": " + Tail(r.errout, 800));
}

Status RunFFmpegQuiet(const Context& ctx, const std::vector<std::string>& args, std::string_view prefix) {
  // At this log level the banner and statistics stay out of the error output, so the 600 bytes
  // kept are real messages.
  std::vector<std::string> argv{"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.on_stdout = [](std::string_view) { return false; };
  auto r = RunProcess(ctx, argv, o);
  if (r.ok()) return Ok();
  return Fail(std::string(prefix) + r.err->message() + ": " + Tail(r.errout, 600));
}

// Both keys are 12 characters long, hence the same cut. "out_time_us=2500000" gives 2.5, while a
// value that is no number, such as "N/A", gives nullopt and causes no progress call.
std::optional<double> ParseProgressOutTimeSecs(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("out_time_us=")) rest = line.substr(12);
  else if (line.starts_with("out_time_ms=")) rest = line.substr(12);
  else return std::nullopt;
  rest = TrimSpace(rest);
  if (rest.empty()) return std::nullopt;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  int64_t us = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return double(us) / 1'000'000.0;
}

// Each slot owns an equal share of the 80 percent. With 4 slots a share is 20, so slot 1 at 30 of
// 60 seconds gives 20 + 10 = 30. An unknown duration (0) holds the value at the start of the slot.
int ProgressPercent(double t, double duration, int slot, int slots) {
  double frac = duration > 0 ? t / duration : 0;
  frac = std::clamp(frac, 0.0, 1.0);
  double share = 80.0 / (slots > 0 ? slots : 1);
  double pct = std::clamp(slot * share + frac * share, 0.0, 80.0);
  return int(pct);
}

Status RunFFmpegWithProgress(const Context& ctx, const std::vector<std::string>& args, int slot, int slots,
                             const ProgressFunc& on_progress, double duration) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string pending;
  proc::Options o;
  // A chunk may end in the middle of a line. The unfinished rest waits in pending until a later
  // chunk brings its newline.
  o.on_stdout = [&](std::string_view chunk) {
    if (!on_progress) return false;
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto t = ParseProgressOutTimeSecs(std::string_view(pending).substr(start, nl - start)))
        on_progress(ProgressPercent(*t, duration, slot, slots));
    }
    pending.erase(0, start);
    return false;
  };
  auto r = RunProcess(ctx, argv, o);
  // The last line may come without a newline, so what is left is parsed once more after the
  // process has ended.
  if (on_progress && !pending.empty())
    if (auto t = ParseProgressOutTimeSecs(pending)) on_progress(ProgressPercent(*t, duration, slot, slots));
  if (r.ok()) return Ok();
  return Fail(r.err->message() + ": " + TrimmedTail(r.errout, 800));
}

Result<std::vector<std::string>> ListOutputs(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail("open " + dir + ": " + ec.message());
  for (const auto& e : it) {
    // An entry whose type cannot be read counts as no directory and is listed.
    std::error_code ec2;
    if (!e.is_directory(ec2)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name may be a comma-separated list, as ffmpeg gives for a demuxer with several names. Each
// piece is compared whole and case-sensitively, and one match refuses the source: "hls,applehttp"
// is refused, "mov,mp4" is not.
bool IsRefusedFormat(std::string_view format_name) {
  static constexpr std::string_view kRefused[] = {"hls", "applehttp", "concat", "dash", "imf",   "webm_dash_manifest",
                                                  "sdp", "rtsp",      "rtp",    "sap",  "lavfi", "ffmetadata",
                                                  "tee"};
  size_t start = 0;
  while (start <= format_name.size()) {
    size_t end = format_name.find(',', start);
    if (end == std::string_view::npos) end = format_name.size();
    std::string_view name = format_name.substr(start, end - start);
    for (auto r : kRefused)
      if (name == r) return true;
    start = end + 1;
  }
  return false;
}

Status CheckSourceFormat(std::string_view format_name) {
  if (!IsRefusedFormat(format_name)) return Ok();
  return Fail("transcode: source format \"" + std::string(format_name) +
              "\" refused: playlists and file lists are not accepted");
}

}  // namespace vostrel::transcode
