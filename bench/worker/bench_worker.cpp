// Wall time of RunPipeline against /bin/sh running the same commands.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "direct_script.h"
#include "proc/proc.h"
#include "transcode/encoders.h"
#include "transcode/mezzanine.h"
#include "transcode/mp4.h"
#include "transcode/package.h"
#include "transcode/thumbs.h"
#include "worker/pipeline.h"

using namespace vostrel;
using namespace vostrel::transcode;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using benchscript::Script;

namespace {

// True only when the process could be started and exited with code 0. Otherwise it prints either
// the command's own error text or the reason it did not run, so callers just stop.
bool Run(const std::vector<std::string>& argv) {
  auto r = proc::Run(Context::Background(), argv);
  if (!r || r->code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// CPU seconds of every waited-for descendant so far.
double ChildCPU() {
  // The counter only grows, so callers read it before and after a run and add the difference. User
  // and system time are summed: 3 s + 1 s and 500000 + 250000 microseconds give 4.75.
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  std::string packager = ResolvePackagerBin();
#ifdef VOSTREL_PACKAGER_PATH
  // The built-in path is a fallback, used only when ResolvePackagerBin finds nothing.
  if (packager.empty()) packager = VOSTREL_PACKAGER_PATH;
#endif
  if (packager.empty()) {
    std::fprintf(stderr, "no packager: set VOSTREL_PACKAGER_BIN\n");
    return 2;
  }
  int rounds = 2;
  // atoi turns text without a number into 0, and the floor of 1 keeps the divisions by rounds
  // below from seeing zero.
  if (const char* r = getenv("VOSTREL_BENCH_ROUNDS")) rounds = std::max(1, atoi(r));
  std::string tmpl = (fs::temp_directory_path() / "vostrel-bench-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs the writable buffer of tmpl.
  std::string dir = mkdtemp(tmpl.data());
  std::string src = dir + "/source.mp4";
  std::printf("making a 60 s 1080p source...\n");
  std::fflush(stdout);
  if (!Run({"ffmpeg", "-v",      "error",    "-y",
            "-f",     "lavfi",   "-i",       "testsrc2=size=1920x1080:rate=30:duration=60",
            "-f",     "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=60",
            "-c:v",   "libx264", "-preset",  "veryfast",
            "-crf",   "20",      "-pix_fmt", "yuv420p",
            "-c:a",   "aac",     "-b:a",     "128k",
            src}))
    return 1;

  // Both sides copy this input and change only output_dir, so ladder, key and duration stay equal.
  worker::PipelineInput in;
  in.source_path = src;
  in.ladder = Ladder{DefaultLadder()};
  in.key_hex = "00112233445566778899aabbccddeeff";
  // Must match the clip made above: Script derives the poster time and the sprite grid from it.
  in.duration_secs = 60;
  in.rendition_downloads = true;
  in.packager_bin = packager;
  in.work_dir = dir;

  // Rounds alternate which side goes first; the best time of each side
  // makes the ratio, so load from other programs weighs less.
  double ours = 0, direct = 0, best_ours = 1e300, best_direct = 1e300, cpu_ours = 0, cpu_direct = 0;
  auto run_direct = [&]() -> bool {
    worker::PipelineInput d = in;
    d.output_dir = dir + "/direct";
    // Old output goes before the clock starts, so neither deleting it nor writing the script is
    // timed.
    fs::remove_all(d.output_dir);
    std::string script = dir + "/direct.sh";
    // The temporary stream closes at the end of this statement, which flushes the script before sh
    // reads it.
    std::ofstream(script) << Script(d, packager, dir + "/direct-job");
    double c0 = ChildCPU();
    auto t0 = Clock::now();
    if (!Run({"sh", script})) return false;
    cpu_direct += ChildCPU() - c0;
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    direct += t;
    best_direct = std::min(best_direct, t);
    return true;
  };
  // RunPipeline runs inside this process, so cpu_ours holds the CPU time of the commands it waits
  // for, not of its own threads.
  auto run_ours = [&]() -> bool {
    worker::PipelineInput o = in;
    o.output_dir = dir + "/ours";
    fs::remove_all(o.output_dir);
    double c0 = ChildCPU();
    auto t0 = Clock::now();
    auto r = worker::RunPipeline(Context::Background(), o);
    cpu_ours += ChildCPU() - c0;
    if (!r) {
      std::fprintf(stderr, "pipeline: %s\n", r.error().message().c_str());
      return false;
    }
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += t;
    best_ours = std::min(best_ours, t);
    return true;
  };
  for (int i = 0; i < rounds; ++i) {
    // A failure on one side skips the other and ends the benchmark, so both sums cover the same
    // rounds when divided by i + 1.
    bool ok = i % 2 == 0 ? run_direct() && run_ours() : run_ours() && run_direct();
    if (!ok) return 1;
    std::printf("round %d: ours %.2f s, direct %.2f s (means so far)\n", i + 1, ours / (i + 1), direct / (i + 1));
    std::fflush(stdout);
  }
  std::printf(
      "pipeline (4 rungs h264, audio, cbcs CMAF, thumbnails, MP4s), %d round(s): ours best %.2f s mean %.2f s, "
      "direct best %.2f s mean %.2f s\n",
      rounds, best_ours, ours / rounds, best_direct, direct / rounds);
  std::printf(
      "child CPU: ours %.1f s, direct %.1f s per round (the same commands; the wall times carry the "
      "machine's load)\n",
      cpu_ours / rounds, cpu_direct / rounds);
  // Above 1 the pipeline is slower: 22 s against 20 s prints 1.100.
  std::printf("ratio: %.3f (goal 1.10)\n", best_ours / best_direct);
  fs::remove_all(dir);
  return 0;
}
