// Tokenised segment GETs through the edge's handler and HTTP server (direct
// mode, local storage) beside nginx serving the same files, with wrk (64
// connections, loopback) in the same run; then playlist rewrites per second.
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
  {
    std::ofstream f(seg_dir + "/1.m4s", std::ios::binary);
    std::mt19937_64 g(1);
    std::string block(256 * 1024, '\0');
    for (auto& c : block) c = static_cast<char>(g());
    f << block;
  }
  chmod((seg_dir + "/1.m4s").c_str(), 0644);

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
  edge::Handler h(std::move(o));
  http::Mux mux;
  if (!h.Register(mux)) return 1;
  http::Server srv(mux.AsHandler());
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
      << "  server {\n    listen 127.0.0.1:" << nport << ";\n    root " << dir << "/data;\n"
      << "    location /hls/" << kAsset << "/ { alias " << dir << "/data/t/" << kTenant << "/assets/" << kAsset
      << "/hls/; }\n"
      << "  }\n}\n";
  }
  auto nginx = testproc::Process::Start(
      {"/usr/sbin/nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", dir + "/nginx/nginx.conf"}, {},
      dir + "/nginx.log");
  if (!nginx.WaitPort(nport)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.Log().c_str());
    return 1;
  }
  std::string path = "/hls/" + kAsset + "/h264/v0/1.m4s?token=" + token;
  std::string eurl = "http://127.0.0.1:" + std::to_string(eport) + path;
  std::string nurl = "http://127.0.0.1:" + std::to_string(nport) + path;
  // Both must answer the whole segment, or the figures compare nothing.
  for (const auto& u : {eurl, nurl}) {
    auto c = testproc::Process::Start({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", u},
                                      {}, dir + "/curl.log");
    c.Wait();
    if (c.Log() != "200 262144") {
      std::fprintf(stderr, "%s answers %s\n", u.c_str(), c.Log().c_str());
      return 1;
    }
  }
  // Alternate so both servers see the same machine state; best of two each.
  double n1 = Wrk(nurl, seconds, dir + "/wrk-n1.log");
  double e1 = Wrk(eurl, seconds, dir + "/wrk-e1.log");
  double n2 = Wrk(nurl, seconds, dir + "/wrk-n2.log");
  double e2 = Wrk(eurl, seconds, dir + "/wrk-e2.log");
  double e = std::max(e1, e2), n = std::max(n1, n2);
  std::printf("segment GET 256 KiB, 64 connections: edge %.0f req/s, nginx %.0f req/s\n", e, n);
  std::printf("ratio: %.2f (goal 0.8)\n", n > 0 ? e / n : 0);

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
