// Tokenised GETs through the edge's handler and HTTP server (direct mode,
// local storage, decisions answered from memory) beside nginx serving the
// same bytes, with wrk (64 connections, loopback) in the same run: a 256 KiB
// segment and a 2 KiB media playlist rewritten per request, each three
// alternating rounds, quiet and with a CPU hog on two other cores; then
// playlist rewrites per second.
// Release build:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON
//   ninja -C build-rel bench_edge && build-rel/bench/bench_edge [seconds]
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "edge/handler.h"
#include "edge/keys.h"
#include "edge/rewrite.h"
#include "http/mux.h"
#include "http/server.h"
#include "playtoken/playtoken.h"
#include "testproc/testproc.h"

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kAsset = "22222222-2222-4222-8222-222222222222";

struct NoDB : edge::Resolver {
  Result<std::string> AssetKeyHex(const Context&, const Uuid&, const Uuid&) override { return Fail("none"); }
  Result<std::string> LiveKeyHex(const Context&, const Uuid&, const Uuid&) override { return Fail("none"); }
  void MasterGroups(const Context&, const Uuid&, const Uuid&, std::vector<edge::SubtitleRef>&,
                    std::vector<edge::AudioGroupRef>&) override {}
  Result<edge::SubtitleRecord> Subtitle(const Context&, const Uuid&, const Uuid&, const Uuid&) override {
    return Fail("none");
  }
  edge::unboundInfo Unbound(const Context&, const Uuid&) override { return {}; }
  Result<bool> EgressSpent(const Context&, const Uuid&) override { return false; }
  std::optional<edge::NodeDelivery> NodeFor(const Context&, std::string_view) override { return std::nullopt; }
};

// Servers (this process and nginx) run on cores 0-1, wrk on cores 2-3.
bool PinServers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

double Wrk(const std::string& url, int seconds, const std::string& log) {
  auto p = testproc::Process::Start(
      {"/usr/bin/taskset", "-c", "2,3", "/usr/bin/wrk", "-t2", "-c64", "-d" + std::to_string(seconds) + "s", "--latency", url}, {}, log);
  p.Wait();
  std::string out = p.Log();
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return 0;
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  if (sodium_init() < 0) return 1;
  edge::TuneAllocator();  // as vostrel-edge does
  // As vostrel-edge does too: sendfile to a socket wrk has just closed raises
  // SIGPIPE, which would end the run.
  signal(SIGPIPE, SIG_IGN);
  if (!PinServers()) std::fprintf(stderr, "could not pin to cores 0-1\n");
  std::string dir = fs::temp_directory_path() / ("bench-edge-" + std::to_string(::getpid()));
  std::string seg_dir = dir + "/data/t/" + kTenant + "/assets/" + kAsset + "/hls/h264/v0";
  fs::create_directories(seg_dir);
  for (fs::path p = seg_dir; p.string().size() >= dir.size(); p = p.parent_path()) chmod(p.c_str(), 0755);
  std::string segment(256 * 1024, '\0');
  {
    std::mt19937_64 g(1);
    for (auto& c : segment) c = static_cast<char>(g());
  }
  // nginx serves its own copies under the same paths: the segment, and the
  // playlist as the edge answers it (written below).
  std::string ng_dir = dir + "/ng/hls/h264";
  fs::create_directories(ng_dir + "/v0");
  auto put = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0644);
  };
  put(seg_dir + "/1.m4s", segment);
  put(ng_dir + "/v0/1.m4s", segment);
  std::string stored = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                       "#EXT-X-MAP:URI=\"init.mp4\"\n";
  for (int i = 1; i <= 7; ++i) stored += "#EXTINF:4.000,\n" + std::to_string(i) + ".m4s\n";
  stored += "#EXT-X-ENDLIST\n";
  put(seg_dir + "/../v0.m3u8", stored);
  for (fs::path p = dir; fs::exists(p) && p.string().size() >= dir.size(); p = p.parent_path()) chmod(p.c_str(), 0755);
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_directory()) chmod(e.path().c_str(), 0755);

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  playtoken::Signer signer(edge::Base64URL(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
  std::string token = signer.Sign(kAsset, kTenant, "127.0.0.1", std::time(nullptr) + 3600);

  edge::Options o;
  o.public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
  o.base_url = "http://127.0.0.1";
  o.resolver = std::make_shared<NoDB>();
  o.backend = *storage::NewLocal(dir + "/data");
  o.record_egress = [](const Uuid&, const std::string&, int64_t) {};
  o.answers_inline = !std::getenv("BENCH_NO_INLINE");
  edge::Handler h(std::move(o));
  http::Mux mux;
  if (!h.Register(mux)) return 1;
  http::ServerOptions so;
  so.runs_inline = [&mux](const http::Request& r) { return mux.RunsInline(r); };
  http::Server srv(mux.AsHandler(), so);
  int eport = *srv.Listen("127.0.0.1:0");
  (void)srv.Start();

  int nport = testproc::FreePort();
  fs::create_directories(dir + "/nginx/tmp");
  {
    std::ofstream f(dir + "/nginx/nginx.conf");
    f << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx/nginx.pid;\nerror_log " << dir
      << "/nginx/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/nginx/tmp;\n  proxy_temp_path " << dir << "/nginx/tmp;\n"
      << "  fastcgi_temp_path " << dir << "/nginx/tmp;\n  uwsgi_temp_path " << dir << "/nginx/tmp;\n"
      << "  scgi_temp_path " << dir << "/nginx/tmp;\n  sendfile on;\n"
      << "  server {\n    listen 127.0.0.1:" << nport << ";\n"
      << "    location /hls/" << kAsset << "/ { alias " << dir << "/ng/hls/; }\n"
      << "  }\n}\n";
  }
  auto nginx = testproc::Process::Start(
      {"/usr/sbin/nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", dir + "/nginx/nginx.conf"}, {},
      dir + "/nginx.log");
  if (!nginx.WaitPort(nport)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.Log().c_str());
    return 1;
  }
  auto curl = [&](const std::string& url, const std::string& out) {
    auto c = testproc::Process::Start({"/usr/bin/curl", "-s", "-o", out, "-w", "%{http_code} %{size_download}", url},
                                      {}, dir + "/curl.log");
    c.Wait();
    return c.Log();
  };
  std::string eseg = "http://127.0.0.1:" + std::to_string(eport) + "/hls/" + kAsset + "/h264/v0/1.m4s?token=" + token;
  std::string nseg = "http://127.0.0.1:" + std::to_string(nport) + "/hls/" + kAsset + "/h264/v0/1.m4s?token=" + token;
  std::string epl = "http://127.0.0.1:" + std::to_string(eport) + "/hls/" + kAsset + "/h264/v0.m3u8?token=" + token;
  std::string npl = "http://127.0.0.1:" + std::to_string(nport) + "/hls/" + kAsset + "/h264/v0.m3u8?token=" + token;
  std::string answer = curl(epl, ng_dir + "/../h264/v0.m3u8.tmp");
  fs::rename(ng_dir + "/../h264/v0.m3u8.tmp", ng_dir + "/v0.m3u8");
  chmod((ng_dir + "/v0.m3u8").c_str(), 0644);
  // Both must answer the same bytes in full, or the figures compare nothing.
  for (const auto& [u, want] : std::vector<std::pair<std::string, std::string>>{
           {eseg, "200 262144"}, {nseg, "200 262144"}, {npl, answer}}) {
    std::string got = curl(u, "/dev/null");
    if (got != want || !answer.starts_with("200 ")) {
      std::fprintf(stderr, "%s answers %s (want %s)\n", u.c_str(), got.c_str(), want.c_str());
      return 1;
    }
  }
  std::printf("playlist answer: %s bytes\n", answer.substr(4).c_str());

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Three alternating rounds each: both servers see the same machine state.
  auto compare = [&](const char* what, const std::string& ours, const std::string& theirs, double goal) {
    std::vector<double> e, n;
    auto before = srv.Served();
    for (int i = 0; i < 3; ++i) {
      n.push_back(Wrk(theirs, seconds, dir + "/wrk-n.log"));
      e.push_back(Wrk(ours, seconds, dir + "/wrk-e.log"));
    }
    auto after = srv.Served();
    double em = median(e), nm = median(n);
    std::printf("%s: edge %.0f %.0f %.0f req/s (median %.0f), nginx %.0f %.0f %.0f (median %.0f)\n", what, e[0], e[1],
                e[2], em, n[0], n[1], n[2], nm);
    std::printf("hand-offs per request: %.3f\n",
                static_cast<double>(after.handoffs - before.handoffs) /
                    static_cast<double>(std::max<uint64_t>(1, after.requests - before.requests)));
    std::printf("ratio: %.2f (goal %.1f)\n", nm > 0 ? em / nm : 0, goal);
    return nm > 0 ? em / nm : 0;
  };
  double seg_q = compare("segment GET 256 KiB, quiet", eseg, nseg, 1.0);
  double pl_q = compare("playlist GET 2 KiB with token check, quiet", epl, npl, 0.7);
  // A CPU hog on two cores that neither the servers (0-1) nor wrk (2-3) use.
  std::vector<testproc::Process> hogs;
  for (const char* core : {"4", "5"})
    hogs.push_back(testproc::Process::Start({"/usr/bin/taskset", "-c", core, "/bin/sh", "-c", "while :; do :; done"},
                                            {}, dir + "/hog.log"));
  double seg_l = compare("segment GET 256 KiB, hog on cores 4-5", eseg, nseg, 1.0);
  double pl_l = compare("playlist GET 2 KiB with token check, hog on cores 4-5", epl, npl, 0.7);
  for (auto& p : hogs) p.Stop(std::chrono::seconds(1));
  std::printf("loaded minus quiet ratio: segment %+.2f, playlist %+.2f (goal within 0.1)\n", seg_l - seg_q, pl_l - pl_q);
  std::printf("load average: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");

  // Playlist rewrites: an hour of 4 s segments, and a packaged master.
  std::string media = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=00112233\"\n"
                      "#EXT-X-MAP:URI=\"v0/init.mp4\"\n";
  for (int i = 1; i <= 900; ++i) media += "#EXTINF:4.000,\nv0/" + std::to_string(i) + ".m4s\n";
  media += "#EXT-X-ENDLIST\n";
  std::string key_url = "http://127.0.0.1/key/" + kAsset + "?token=" + token;
  auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  int count = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
    sink += edge::RewriteCMAFMediaPlaylist(media, key_url, token).size();
    ++count;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("media playlist rewrites (900 segments, %zu bytes): %.0f/s\n", media.size(), count / secs);
  std::string master =
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"A\"\n";
  for (int i = 0; i < 5; ++i)
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000000 * (i + 1)) + ",AUDIO=\"audio\"\nh264/v" +
              std::to_string(i) + ".m3u8\n";
  std::vector<edge::SubtitleRef> subs = {{"s1", "en", "English"}, {"s2", "de", "Deutsch"}};
  t0 = std::chrono::steady_clock::now();
  count = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
    sink += edge::injectSubtitleGroups(edge::RewriteMasterPlaylist(master, token), subs, "http://e/subs/a", token)
                .size();
    ++count;
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("master playlist rewrites with subtitle groups: %.0f/s (%zu)\n", count / secs, sink % 10);

  nginx.Stop(std::chrono::seconds(5));
  (void)srv.Shutdown(std::chrono::seconds(5));
  fs::remove_all(dir);
  return 0;
}
