#pragma once
// The ffmpeg argument lists of a live session: HLS (MPEG-TS segments, one
// playlist per variant and a master playlist, optionally AES-128) and DASH.
// Building a list does no input or output and cannot fail.
#include <string>
#include <vector>

#include "transcode/ladder.h"

namespace vostrel::live {

struct ArgsConfig {
  std::string input;         // empty: "pipe:0"
  std::string input_format;  // "flv" or "mpegts"; empty: no -f before the input
  std::string out_dir;
  transcode::Ladder ladder;    // no rungs: DefaultLiveLadder
  transcode::Encoder encoder;  // empty Codec: the software encoder
  int seg_dur = 0;             // seconds; <= 0: 2
  int window = 0;              // segments; <= 0: 6
  std::string key_info_file;   // empty: no encryption
  bool record = false;         // the playlists keep every segment
  bool passthrough = false;    // copy the streams instead of encoding the ladder
  bool audio = true;           // false: the input has no audio; the variants carry video only
  double ts_offset = 0;        // seconds added to every output timestamp (a resumed session's later input)
};

// 480p at 1400k and 720p at 2800k, both with 128k audio.
transcode::Ladder DefaultLiveLadder();

// Each encoded variant gets a keyframe at every segment boundary, and the
// software encoder runs for real time: libx264 "superfast" tuned for zero
// latency (the encoder's ExtraVideoArgs), no scene-cut keyframes and its own
// keyframe interval past the segment, so a GOP is one segment; its scaler
// reads the input once (to the tallest rung) and each shorter rung is
// scaled from the one above. ffmpeg
// writes each segment under a temporary name and renames it into
// place when it is complete ("temp_file"), so the sync task never sees a
// segment that is still being written.
std::vector<std::string> BuildArgs(const ArgsConfig& cfg);
// Run in OutDir: the manifest is named relative to the working directory.
std::vector<std::string> BuildDASHArgs(const ArgsConfig& cfg);

}  // namespace vostrel::live
