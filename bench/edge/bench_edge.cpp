// Playlist rewrites per second: an hour of 4 s segments (and its kept form,
// the token spliced in), and a packaged master with subtitle groups. bench/edge/run.sh runs it after the wrk figures.
// Usage: bench_edge
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "edge/rewrite.h"

using namespace vostrel;

int main() {
  const std::string asset = "22222222-2222-4222-8222-222222222222";
  const std::string token = "eyJhIjoiYiJ9.c2lnbmF0dXJl";
  // Playlist rewrites: an hour of 4 s segments, and a packaged master.
  std::string media =
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=00112233\"\n"
      "#EXT-X-MAP:URI=\"v0/init.mp4\"\n";
  for (int i = 1; i <= 900; ++i) media += "#EXTINF:4.000,\nv0/" + std::to_string(i) + ".m4s\n";
  media += "#EXT-X-ENDLIST\n";
  std::string key_url = "http://127.0.0.1/key/" + asset + "?token=" + token;
  auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  int count = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
    sink += edge::RewriteCMAFMediaPlaylist(media, key_url, token).size();
    ++count;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("media playlist rewrites (900 segments, %zu bytes): %.0f/s\n", media.size(), count / secs);
  // What a kept playlist costs per request: the token spliced in.
  auto splice = edge::CMAFMediaSplice(media, "http://127.0.0.1/key/" + asset + "?token=", true);
  if (!splice) return 1;
  if (splice->With(token) != edge::RewriteCMAFMediaPlaylist(media, key_url, token)) {
    std::printf("the splice differs from the rewrite\n");
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  count = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
    sink += splice->With(token).size();
    ++count;
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("media playlist splices (the same playlist kept): %.0f/s\n", count / secs);
  std::string master =
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"A\"\n";
  for (int i = 0; i < 5; ++i)
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(1000000 * (i + 1)) + ",AUDIO=\"audio\"\nh264/v" +
              std::to_string(i) + ".m3u8\n";
  std::vector<edge::SubtitleRef> subs = {{"s1", "en", "English"}, {"s2", "de", "Deutsch"}};
  t0 = std::chrono::steady_clock::now();
  count = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
    sink +=
        edge::InjectSubtitleGroups(edge::RewriteMasterPlaylist(master, token), subs, "http://e/subs/a", token).size();
    ++count;
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("master playlist rewrites with subtitle groups: %.0f/s (%zu)\n", count / secs, sink % 10);

  return 0;
}
