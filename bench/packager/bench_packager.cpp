// Wall time of our packager (cbcs encryption on) over a 1080p/720p/480p
// ladder of 60 s with AAC audio, against `ffmpeg -c copy -f hls
// -hls_segment_type fmp4` of the same inputs, alternating runs in one
// invocation. Prints "ratio: X (goal 1.5)" with X = ours / ffmpeg (medians).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives the command's exit code, or -1 when the shell was ended by a signal or could not be
// started, so a nonzero result means failure in each case.
int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The time includes the shell and the rm and mkdir at the head of the command, which both
// packagers' command lines carry. A failed command ends the bench, so its time can't enter a
// median.
double Timed(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (Sh(cmd) != 0) {
    std::fprintf(stderr, "bench: command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy, so the caller's list keeps its run order. The list must not be empty; for an
// even count the upper of the two middle values is taken, the third smallest of four.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1, so the medians have at least one
  // value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string packager = VOSTREL_PACKAGER_PATH;
  fs::path dir = fs::temp_directory_path() / ("vostrel-bench-packager-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  std::printf("making the ladder sources in %s ...\n", d.c_str());
  std::fflush(stdout);
  struct Rung {
    const char* name;
    int height;
    const char* rate;
  };
  const Rung rungs[] = {{"1080p", 1080, "5000k"}, {"720p", 720, "3000k"}, {"480p", 480, "1500k"}};
  // The width follows 16:9 and is rounded down to an even number, which yuv420p needs: 480 * 16 /
  // 9 = 853 becomes 852. At 30 frames a second, -g 60 with scene cuts off puts a keyframe every 2
  // s, so 4 s segments can start on one in both packagers.
  for (const Rung& r : rungs) {
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(r.height * 16 / 9 / 2 * 2) + "x" +
        std::to_string(r.height) + ":rate=30 -t 60 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v " + r.rate +
        " -g 60 -keyint_min 60 -sc_threshold 0 " + d + "/" + r.name + ".mp4";
    if (Sh(cmd) != 0) return 1;
  }
  if (Sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -ac 2 -c:a aac -b:a "
         "128k " +
         d + "/audio.m4a") != 0)
    return 1;

  // Only builds the command line; Timed runs it. The output directory is recreated each time, so
  // no run finds files of the one before, and the cd makes the relative segment and playlist names
  // land inside it.
  auto ours = [&](const std::string& out, bool encrypt) {
    std::string cmd = "rm -rf " + out + " && mkdir -p " + out + " && cd " + out + " && " + packager;
    int i = 0;
    for (const Rung& r : rungs) {
      std::string v = "h264/v" + std::to_string(i++);
      cmd += " 'in=" + d + "/" + r.name + ".mp4,stream=video,init_segment=" + v + "/init.mp4,segment_template=" + v +
             "/$Number$.m4s,playlist_name=" + v + ".m3u8'";
    }
    cmd +=
        " 'in=" + d +
        "/audio.m4a,stream=audio,init_segment=audio/init.mp4,segment_template=audio/$Number$.m4s,playlist_name=audio/"
        "a.m3u8,hls_group_id=audio,hls_name=AUDIO'";
    // The clear run differs from the encrypted one by these flags alone, so the gap between their
    // times is the cost of encryption.
    if (encrypt) {
      cmd +=
          " --enable_raw_key_encryption --keys label=:key_id=0123456789abcdef0123456789abcdef:key="
          "00112233445566778899aabbccddeeff --protection_scheme cbcs";
    }
    cmd += " --segment_duration 4 --hls_master_playlist_output master.m3u8 --hls_playlist_type VOD";
    return cmd;
  };
  // Given the same work as ours: the three videos and the audio as separate variants, 4 s
  // segments, VOD playlists and a master playlist.
  const std::string ffmpeg_cmd =
      "rm -rf " + d + "/ff && mkdir -p " + d + "/ff && cd " + d + "/ff && ffmpeg -nostdin -v error -y -i " + d +
      "/1080p.mp4 -i " + d + "/720p.mp4 -i " + d + "/480p.mp4 -i " + d +
      "/audio.m4a -map 0:v -map 1:v -map 2:v -map 3:a -c copy -f hls -hls_segment_type fmp4 -hls_time 4 "
      "-hls_playlist_type vod -master_pl_name master.m3u8 -var_stream_map "
      "'v:0,agroup:aud v:1,agroup:aud v:2,agroup:aud a:0,agroup:aud' -hls_segment_filename 's%v/%d.m4s' 's%v/p.m3u8'";

  // One warm-up of each so the page cache holds the inputs.
  Timed(ours(d + "/ours", true));
  Timed(ffmpeg_cmd);
  std::vector<double> t_ours, t_clear, t_ff;
  for (int i = 0; i < runs; ++i) {
    t_ours.push_back(Timed(ours(d + "/ours", true)));
    t_ff.push_back(Timed(ffmpeg_cmd));
    t_clear.push_back(Timed(ours(d + "/clear", false)));
    std::printf("run %d: ours %.3f s (clear %.3f s), ffmpeg %.3f s\n", i + 1, t_ours.back(), t_clear.back(),
                t_ff.back());
    std::fflush(stdout);
  }
  const double mo = Median(t_ours), mc = Median(t_clear), mf = Median(t_ff);
  std::printf("median: ours %.3f s (cbcs), ours %.3f s (clear), ffmpeg %.3f s (clear, -c copy)\n", mo, mc, mf);
  // Times are compared, so lower is better: 0.60 s against 0.40 s prints 1.50. The clear median is
  // shown above but has no part in this.
  std::printf("ratio: %.2f (goal 1.5)\n", mo / mf);
  fs::remove_all(dir);
  return 0;
}
