/*
 * Estimates how hard a source is to compress by encoding short windows of it and comparing their
 * bitrate with 2800 kbit/s. AnalyzeComplexity picks start times with SamplePoints, measures them
 * one after another through ProbeWindowKbps, and lets ComplexityFactor weigh the results. A failed
 * window is reported as 0 and drops out of the weighing.
 */
#include "transcode/pertitle.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "transcode/ffmpeg.h"

namespace vostrel::transcode {
namespace {

std::string Seconds3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

bool MP4HasMedia(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[16];
  while (f.read(reinterpret_cast<char*>(h), 8)) {
    // Box sizes are big-endian and include the header. Size 1 means that the real size follows as
    // 64 bits, which makes the header 16 bytes long.
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    std::string type(reinterpret_cast<char*>(h) + 4, 4);
    uint64_t header = 8;
    if (size == 1) {
      if (!f.read(reinterpret_cast<char*>(h + 8), 8)) return false;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
      header = 16;
    }
    if (type == "mdat") return size == 0 || size > header;  // 0: runs to the end of the file
    // For other boxes this also ends the walk at size 0: such a box fills the rest of the file, so
    // no mdat can follow.
    if (size < header) return false;
    f.seekg(std::streamoff(size - header), std::ios::cur);
  }
  return false;
}

std::vector<double> SamplePoints(int max, double d) {
  if (d <= 0 || max < 1) return {};
  // One point per 4 seconds, between 1 and max. With max 5, a 60 s source gives 3, 15.75, 28.5,
  // 41.25 and 54; a 10 s source gives 0.5 and 9.
  int n = std::clamp(int(std::floor(0.25 * d)), 1, max);
  // A single point is handled apart, since the spacing below divides by n - 1.
  if (n == 1) return {0.4 * d};
  std::vector<double> pts;
  for (int i = 0; i < n; ++i) pts.push_back(0.05 * d + i * (0.9 * d - 0.05 * d) / (n - 1));
  return pts;
}

std::vector<std::string> ProbeWindowArgs(const std::string& source, double start, double window,
                                         const std::string& out) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel",     "error", "-y", "-ss", Seconds3(std::max(0.0, start)),
                                "-t",           Seconds3(window)};
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  a.insert(a.end(), {"-an", "-vf", "scale=-2:'min(720,ih)'", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                     "-f", "mp4", out});
  return a;
}

double ProbeWindowKbps(const Context& ctx, const std::string& source, double start, double window) {
  auto tmpl = (std::filesystem::temp_directory_path() / "vostrel-pt-XXXXXX.mp4").string();
  // Fills in the XXXXXX in place; 4 is the length of the ".mp4" suffix. The file exists from here
  // on, and rm deletes it on each later return.
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) return 0;
  close(fd);
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } rm{tmpl};
  std::vector<std::string> argv{"ffmpeg"};
  auto a = ProbeWindowArgs(source, start, window, tmpl);
  argv.insert(argv.end(), a.begin(), a.end());
  proc::Options o;
  o.on_stdout = [](std::string_view) { return false; };
  o.on_stderr = [](std::string_view) { return false; };
  if (!RunProcess(ctx, argv, o).ok()) return 0;
  std::error_code ec;
  auto sz = std::filesystem::file_size(tmpl, ec);
  // A window past the end leaves a file with headers and no samples.
  if (ec || sz == 0 || window <= 0 || !MP4HasMedia(tmpl)) return 0;
  // Bytes to kbit/s: 1,400,000 bytes over 4 s give 2800.
  return double(sz) * 8 / window / 1000;
}

double ComplexityFactor(const std::vector<double>& kbps) {
  int n = 0;
  double sum = 0, mx = 0;
  for (double k : kbps) {
    if (k <= 0) continue;
    ++n;
    sum += k;
    mx = std::max(mx, k);
  }
  if (n == 0) return 1;
  // The peak counts for 30 percent, so one hard scene isn't averaged away. Windows of 2000 and
  // 4000 give (2100 + 1200) / 2800, about 1.18.
  double f = (0.7 * (sum / n) + 0.3 * mx) / 2800;
  return std::clamp(f, 0.5, 1.5);
}

double AnalyzeComplexity(const Context& ctx, const std::string& source, double duration) {
  auto pts = SamplePoints(5, duration);
  // With an unknown duration a single window at the start is tried.
  if (pts.empty()) pts.push_back(0);
  std::vector<double> res;
  for (double p : pts) res.push_back(ProbeWindowKbps(ctx, source, p, 4));
  return ComplexityFactor(res);
}

}  // namespace vostrel::transcode
