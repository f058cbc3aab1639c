#pragma once
// Media test fixtures: scratch folders, tiny lavfi sources, a PATH override
// for fake programs, and the packager to use when one exists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "probe/probe.h"
#include "proc/proc.h"
#include "transcode/ladder.h"

namespace mediafix {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vostrel-mtest-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void WriteFile(const std::string& path, const std::string& text, bool exec = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (exec) chmod(path.c_str(), 0755);
}

// testsrc (w x h, 25 fps) plus a sine tone when audio is set, encoded small.
inline void MakeSource(const std::string& path, int w, int h, double secs, bool audio = true) {
  std::string d = std::to_string(secs);
  std::vector<std::string> a = {
      "ffmpeg", "-v",
      "error",  "-y",
      "-f",     "lavfi",
      "-i",     "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d};
  if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
  a.push_back(path);
  auto r = vostrel::proc::Run(vostrel::Context::Background(), a);
  ASSERT_TRUE(r.has_value() && r->code == 0) << (r ? r->err : r.error().message());
}

inline vostrel::probe::ProbeResult ProbeOK(const std::string& path) {
  auto r = vostrel::probe::Probe(vostrel::Context::Background(), path);
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
  return r ? *r : vostrel::probe::ProbeResult{};
}

// Puts dir first on PATH for the guard's life.
struct PathGuard {
  std::string old;
  explicit PathGuard(const std::string& dir, bool only = false) {
    const char* p = getenv("PATH");
    old = p ? p : "";
    std::string v = only ? dir : dir + ":" + old;
    setenv("PATH", v.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

// VOSTREL_PACKAGER_BIN or the search path, else the tree's own build.
inline std::string Packager() {
  std::string p = vostrel::transcode::ResolvePackagerBin();
  if (!p.empty() && std::filesystem::exists(p)) return p;
  if (const char* bin = getenv("VOSTREL_TEST_BIN")) {
    std::string b = std::string(bin) + "/packager";
    if (std::filesystem::exists(b)) return b;
  }
  return "";
}

inline vostrel::transcode::Rendition Rung(std::string name, int h, std::vector<std::string> codecs = {}) {
  vostrel::transcode::Rendition r;
  r.name = std::move(name);
  r.height = h;
  r.codecs = std::move(codecs);
  r.quality_mode = "crf";
  r.video_bitrate = "300k";
  r.audio_bitrate = "64k";
  return r;
}

}  // namespace mediafix
