/*
 * Turns a PipelineInput into the text of one sh script, using the argument builders of the
 * transcode headers. Quote protects single words, Line joins them into a command, and Script
 * appends the commands in order. Encoded video and audio go to a job folder, which packaging and
 * remuxing read before the last command deletes it. Nothing is executed here; the caller saves the
 * text and runs it.
 */
#pragma once
// The shell script that runs the commands of the media pipeline for one
// input directly, for the benchmarks to compare against.
#include <algorithm>
#include <string>
#include <vector>

#include "transcode/encoders.h"
#include "transcode/mezzanine.h"
#include "transcode/mp4.h"
#include "transcode/package.h"
#include "transcode/thumbs.h"
#include "worker/pipeline.h"

namespace benchscript {
using namespace vostrel;
using namespace vostrel::transcode;

// A single quote inside closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty string stays an argument, as ''.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The newline must stay the last character, since Script inserts redirections just before it.
inline std::string Line(const std::string& prog, const std::vector<std::string>& args) {
  std::string l = Quote(prog);
  for (auto& a : args) {
    l += ' ';
    l += Quote(a);
  }
  return l + "\n";
}

// The commands RunPipeline issues for this input, in its order.
inline std::string Script(const worker::PipelineInput& in, const std::string& packager, const std::string& job) {
  std::string s = "set -e\n";
  s += Line("ffprobe", {"-v", "quiet", "-protocol_whitelist", "file", "-print_format", "json", "-show_format",
                        "-show_streams", "--", in.source_path});
  s.insert(s.size() - 1, " >/dev/null");
  std::string mez = job + "/mez";
  s += "mkdir -p " + Quote(mez) + " " + Quote(in.output_dir + "/hls") + " " + Quote(in.output_dir + "/thumbs") + " " +
       Quote(in.output_dir + "/mp4") + "\n";
  std::vector<PackageInput> pin;
  std::vector<std::pair<std::string, std::string>> rend;  // name, mezzanine
  for (auto& codec : in.ladder.CodecsUsed()) {
    auto rungs = FilterByCodec(in.ladder, codec);
    for (size_t i = 0; i < rungs.size(); ++i) {
      // The index restarts for each codec, so the codec in the name keeps files of different
      // codecs apart.
      std::string out = mez + "/" + codec + "_v" + std::to_string(i) + ".mp4";
      s += Line("ffmpeg", BuildMezzanineArgs(in.source_path, out, codec, SoftwareEncoder(codec), rungs[i]));
      s.insert(s.size() - 1, " >/dev/null");
      pin.push_back({codec, int(i), out, rungs[i].height, rungs[i].name});
      rend.push_back({rungs[i].name, out});
    }
  }
  std::string audio = mez + "/audio.m4a";
  s += Line("ffmpeg", BuildAudioArgs(in.source_path, audio));
  // The subshell confines the cd to the packager, which is given no output folder and so must
  // start in hls.
  s += "(cd " + Quote(in.output_dir + "/hls") + " && " +
       Line(packager, BuildPackagerArgs(pin, audio, in.key_hex, DeriveKeyID(in.key_hex), 4));
  // Also closes the subshell, before Line's newline.
  s.insert(s.size() - 1, " >/dev/null 2>&1)");
  std::string th = in.output_dir + "/thumbs";
  s += Line("ffmpeg", [&] {
    // A tenth into the clip: 6 s for 60 s.
    auto a = PosterArgs(in.source_path, th + "/poster.jpg", 0.1 * in.duration_secs);
    a.insert(a.begin(), {"-v", "error"});
    return a;
  }());
  // One tile per 10 s plus one, in rows of five, rounded up: 60 s gives 7 tiles and 2 rows.
  int tiles = int(in.duration_secs / 10) + 1, rows = tiles / 5 + (tiles % 5 ? 1 : 0);
  s += Line("ffmpeg", [&] {
    auto a = SpriteArgs(in.source_path, th + "/sprite.jpg", 10, 160, 5, rows);
    a.insert(a.begin(), {"-v", "error"});
    return a;
  }());
  // The tallest rung limits the download's height.
  int cap = 0;
  for (auto& r : in.ladder.renditions) cap = std::max(cap, r.height);
  s += Line("ffmpeg", [&] {
    auto a = BuildMP4Args(in.source_path, in.output_dir + "/mp4/download.mp4", cap);
    a.insert(a.begin(), {"-v", "error"});
    return a;
  }());
  for (auto& [name, m] : rend) {
    auto a = RemuxArgs(m, audio, in.output_dir + "/mp4/" + RenditionMP4FileName(name));
    a.insert(a.begin(), {"-v", "error"});
    s += Line("ffmpeg", a);
  }
  s += "rm -rf " + Quote(job) + "\n";
  return s;
}

}  // namespace benchscript
