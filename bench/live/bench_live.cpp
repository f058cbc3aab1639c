// Live ingest cost and latency. A 1080p30 FLV source is published with
// `ffmpeg -re -c copy` to our RTMP server; each session runs the real
// pipeline (ffmpeg child, sync thread, local storage). Measured:
//   - CPU of our own work (this process: RTMP, FLV re-mux, pipe writes,
//     sync and uploads) against the CPU of the session's ffmpeg child;
//   - glass-to-playlist latency: a segment renamed into place in the
//     session's folder until a stored playlist names it;
//   - the anchor: the same ffmpeg live command reading the file itself (-re),
//     run right after in the same invocation.
// The goal is our CPU at most 5 % of the child's: "ratio: X (goal 0.05)".
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "live/args.h"
#include "live/ingest.h"
#include "live/pipeline.h"
#include "proc/proc.h"
#include "storage/backend.h"
#include "transcode/encoders.h"

using namespace vostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs argv to its end; its own CPU seconds from wait4.
double runChild(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "%s failed (%d)\n", argv[0].c_str(), st);
  return cpu(ru);
}

// One session: the Sessions a connection talks to, with the real pipeline.
struct BenchSessions : live::Sessions {
  live::PipelineFactory factory;
  std::unique_ptr<live::Pipeline> p;
  Uuid id = Uuid::New();
  Uuid tenant = Uuid::New();
  Result<live::Publisher> Publish(const Context& ctx, std::string_view) override {
    live::PipelineRequest r;
    r.tenant = tenant;
    r.stream = id;
    r.input_format = "flv";
    r.encoder = transcode::CPUEncoder();
    VOSTREL_ASSIGN(p, factory(ctx, r));
    return live::Publisher{id};
  }
  Result<size_t> Write(const live::Publisher&, std::string_view b) override { return p->Write(b); }
  void Stop(const live::Publisher&) override {
    if (p) (void)p->Close();  // bench teardown
    done = true;
  }
  std::atomic<bool> done{false};
};

// Watches the session's folder (segments closed) and the storage folder
// (playlists written) and keeps each segment's latency.
struct LatencyWatch {
  std::string tmp_root, store_dir;
  std::atomic<bool> stop{false};
  std::map<std::string, Clock::time_point> closed;
  std::vector<double> lat_ms;
  std::thread th;

  void start() {
    th = std::thread([this] { run(); });
  }
  void run() {
    int in = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(in, tmp_root.c_str(), IN_CREATE);
    fs::create_directories(store_dir);
    inotify_add_watch(in, store_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    std::map<int, std::string> dirs;
    char buf[65536];
    while (!stop) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      auto now = Clock::now();
      ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + e->len);
        std::string name = e->len ? e->name : "";
        if ((e->mask & IN_CREATE) && (e->mask & IN_ISDIR) && name.starts_with("vostrel-live-")) {
          int wd = inotify_add_watch(in, (tmp_root + "/" + name).c_str(), IN_MOVED_TO);
          dirs[wd] = name;
          continue;
        }
        if (name.ends_with(".ts") && (e->mask & IN_MOVED_TO) && dirs.count(e->wd)) {
          closed.emplace(name, now);
          continue;
        }
        if (name.ends_with(".m3u8") && name != "master.m3u8" && !dirs.count(e->wd)) {
          std::ifstream f(store_dir + "/" + name);
          std::stringstream ss;
          ss << f.rdbuf();
          std::istringstream ls(ss.str());
          for (std::string line; std::getline(ls, line);) {
            auto it = closed.find(line);
            if (it == closed.end()) continue;
            lat_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            closed.erase(it);
          }
        }
      }
    }
    close(in);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string dir = (fs::temp_directory_path() / ("vostrel-bench-live-" + std::to_string(getpid()))).string();
  fs::create_directories(dir + "/tmp");
  std::string src = dir + "/src.flv";
  std::printf("making a %d s 1080p30 source...\n", secs);
  std::fflush(stdout);
  runChild({"ffmpeg",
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

  // Through our ingest path.
  auto be = storage::NewLocal(dir + "/store");
  if (!be) return 1;
  live::FactoryConfig fc;
  fc.backend = *be;
  fc.temp_root = dir + "/tmp";
  BenchSessions sessions;
  sessions.factory = live::NewFFmpegFactoryWith(fc);
  LatencyWatch watch;
  watch.tmp_root = fc.temp_root;
  watch.store_dir = dir + "/store/t/" + sessions.tenant.String() + "/live/" + sessions.id.String() + "/hls";
  watch.start();
  live::Server srv(&sessions, std::nullopt);
  if (!srv.Listen("127.0.0.1:0")) return 1;
  std::thread serve([&] { (void)srv.ServeListening(); });
  rusage self0{}, kids0{};
  getrusage(RUSAGE_SELF, &self0);
  getrusage(RUSAGE_CHILDREN, &kids0);
  auto t0 = Clock::now();
  double pub_cpu = runChild({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", src, "-c", "copy", "-f", "flv",
                             "rtmp://127.0.0.1:" + std::to_string(srv.Port()) + "/live/bench"});
  while (!sessions.done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage self1{}, kids1{};
  getrusage(RUSAGE_SELF, &self1);
  getrusage(RUSAGE_CHILDREN, &kids1);
  srv.Close();
  serve.join();
  watch.stop = true;
  watch.th.join();
  double ours = cpu(self1) - cpu(self0);
  double child = cpu(kids1) - cpu(kids0) - pub_cpu;

  // The anchor: the same live command, the file as its input.
  live::ArgsConfig a;
  a.input = src;
  a.out_dir = dir + "/direct";
  fs::create_directories(a.out_dir);
  auto args = live::BuildArgs(a);
  // "-re" reads the file at its own pace, as a publisher would send it.
  std::vector<std::string> direct = {"ffmpeg"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i") direct.push_back("-re");
    direct.push_back(args[i]);
  }
  auto d0 = Clock::now();
  double anchor = runChild(direct);
  double dwall = std::chrono::duration<double>(Clock::now() - d0).count();

  std::sort(watch.lat_ms.begin(), watch.lat_ms.end());
  auto pct = [&](double q) {
    return watch.lat_ms.empty() ? -1.0
                                : watch.lat_ms[std::min(watch.lat_ms.size() - 1, size_t(q * watch.lat_ms.size()))];
  };
  std::printf("through live: %.1f s wall, our CPU %.2f s, session ffmpeg CPU %.2f s, publisher CPU %.2f s\n", wall,
              ours, child, pub_cpu);
  std::printf("direct ffmpeg: %.1f s wall, CPU %.2f s (session ffmpeg / direct = %.3f)\n", dwall, anchor,
              anchor > 0 ? child / anchor : 0);
  std::printf("glass-to-playlist latency over %zu segments: p50 %.0f ms, p95 %.0f ms, max %.0f ms (goal < 1000 ms)\n",
              watch.lat_ms.size(), pct(0.5), pct(0.95), watch.lat_ms.empty() ? -1.0 : watch.lat_ms.back());
  std::printf("ratio: %.4f (goal 0.05)\n", child > 0 ? ours / child : 0);
  fs::remove_all(dir);
  return 0;
}
