// Real-time headroom of the default live ladder (480p + 720p from a 1080p30
// publisher) with the software encoder, as bench/live/realtime.sh runs it:
// pinned to two cores while a CPU hog spins on two others.
//   - capacity: the session's ffmpeg arguments (BuildArgs) reading a 1080p30
//     FLV file as fast as it can; ffmpeg's reported speed at the end, over
//     the whole file (goal >= 1.2x real time);
//   - lateness: the same arguments reading the file at its own pace (-re, as
//     a publisher sends it); each new segment of the 720p playlist against
//     the wall clock, relative to the first one. A player (hls.js) holds
//     three target durations behind the playlist's edge, so its distance
//     behind the live edge is 3 x target + the worst lateness (goal <= 3 x
//     target + 2 s). bench/live/latency.mjs measures that distance in
//     hls.js itself, playing this run's output.
// The anchor, run in the same invocation, alternately: the same lists with
// the live encoder settings taken out (libx264's default preset, no tune),
// as sessions ran before. "ratio: X (goal 1.2)" is the live ladder's speed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/args.h"

using namespace vostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs argv to its end, each standard output line to on_line; the exit status.
int run(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line = {}) {
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(out[1], 1);
    dup2(null, 2);
    close(out[0]);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      if (on_line) on_line(pending.substr(0, nl));
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The list without the live encoder settings: the sessions' old arguments.
std::vector<std::string> withoutLiveSettings(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-preset:v:") || a.starts_with("-tune:v:") || a.starts_with("-g:v:") ||
        a.starts_with("-sc_threshold:v:")) {
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> command(const std::vector<std::string>& args, bool realtime) {
  std::vector<std::string> argv = {"ffmpeg"};
  for (const auto& a : args) {
    if (a == "-i" && realtime) argv.push_back("-re");
    argv.push_back(a);
  }
  return argv;
}

// ffmpeg's reported speed at the end of a run as fast as it can go.
double capacity(const std::vector<std::string>& args, double* wall) {
  double speed = 0;
  auto t0 = Clock::now();
  int rc = run(command(args, false), [&](const std::string& l) {
    if (l.starts_with("speed=")) speed = std::atof(l.c_str() + 6);  // "speed=1.52x"; "N/A" reads 0
  });
  *wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "ffmpeg failed (%d)\n", rc);
  return speed;
}

struct Lateness {
  double target = 0;  // the playlist's target duration
  double worst = 0;   // the latest segment, seconds behind the first one's schedule
  double p95 = 0;
  size_t segments = 0;
};

// Segments of a media playlist: name -> duration; and its target duration.
void parsePlaylist(const std::string& text, std::vector<std::pair<std::string, double>>& segs, double& target) {
  std::istringstream in(text);
  double dur = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-TARGETDURATION:")) target = std::atof(line.c_str() + 22);
    else if (line.starts_with("#EXTINF:")) dur = std::atof(line.c_str() + 8);
    else if (!line.empty() && line[0] != '#') segs.emplace_back(line, dur);
  }
}

Lateness lateness(const std::vector<std::string>& args, const std::string& dir) {
  Lateness r;
  std::atomic<bool> done{false};
  std::vector<double> lags;
  std::thread watch([&] {
    std::map<std::string, bool> seen;
    double media = 0, media0 = -1;
    Clock::time_point wall0{};
    std::string playlist = dir + "/v1.m3u8";
    while (!done) {
      std::ifstream f(playlist);
      std::stringstream ss;
      ss << f.rdbuf();
      auto now = Clock::now();
      std::vector<std::pair<std::string, double>> segs;
      parsePlaylist(ss.str(), segs, r.target);
      for (const auto& [name, d] : segs) {
        if (seen.count(name)) continue;
        seen[name] = true;
        media += d;
        if (media0 < 0) {
          media0 = media;
          wall0 = now;
          continue;
        }
        double lag = std::chrono::duration<double>(now - wall0).count() - (media - media0);
        lags.push_back(lag);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  run(command(args, true));
  done = true;
  watch.join();
  std::sort(lags.begin(), lags.end());
  r.segments = lags.size() + (lags.empty() ? 0 : 1);
  if (!lags.empty()) {
    r.worst = std::max(0.0, lags.back());
    r.p95 = std::max(0.0, lags[std::min(lags.size() - 1, size_t(0.95 * double(lags.size())))]);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  // VOSTREL_BENCH_LIVE_DIR: a folder a player can watch (realtime.sh runs
  // latency.mjs on its "late" folder).
  const char* keep = std::getenv("VOSTREL_BENCH_LIVE_DIR");
  std::string dir = keep && *keep
                        ? std::string(keep)
                        : (fs::temp_directory_path() / ("vostrel-bench-realtime-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  std::string src = dir + "/src.flv";
  std::printf("making a %d s 1080p30 source...\n", secs);
  std::fflush(stdout);
  run({"ffmpeg",
       "-nostdin",
       "-v",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc2=size=1920x1080:rate=30",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440",
       "-t",
       std::to_string(secs),
       "-c:v",
       "libx264",
       "-preset",
       "ultrafast",
       "-b:v",
       "6M",
       "-g",
       "60",
       "-c:a",
       "aac",
       "-f",
       "flv",
       src});

  auto listFor = [&](const std::string& out) {
    live::ArgsConfig a;
    a.input = src;
    a.input_format = "flv";
    a.out_dir = out;
    fs::remove_all(out);
    fs::create_directories(out);
    return live::BuildArgs(a);
  };
  struct Side {
    const char* name;
    bool live;
    double speed = 0, wall = 0;
    Lateness late;
  } sides[] = {{"live ladder (superfast, zerolatency)", true}, {"anchor (libx264 defaults)", false}};
  // Alternately: capacity of each, then lateness of each.
  for (auto& s : sides) {
    auto args = listFor(dir + "/cap");
    s.speed = capacity(s.live ? args : withoutLiveSettings(args), &s.wall);
    std::printf("%s: speed %.2fx over %d s of media (%.1f s wall)\n", s.name, s.speed, secs, s.wall);
    std::fflush(stdout);
  }
  for (auto& s : sides) {
    auto args = listFor(dir + "/late");
    s.late = lateness(s.live ? args : withoutLiveSettings(args), dir + "/late");
    std::printf(
        "%s: %zu segments of %.0f s; newest segment late by p95 %.2f s, worst %.2f s -> player distance "
        "<= 3 x %.0f + %.2f = %.2f s (goal <= %.0f s)\n",
        s.name, s.late.segments, s.late.target, s.late.p95, s.late.worst, s.late.target, s.late.worst,
        3 * s.late.target + s.late.worst, 3 * s.late.target + 2);
    std::fflush(stdout);
  }
  std::printf("ratio: %.2f (goal 1.2)\n", sides[0].speed);
  fs::remove_all(dir);
  return 0;
}
