/*
 * Builds HLS playlist text in memory from packaged tracks and returns it as strings. MediaPlaylist
 * describes one track's segments, while MasterPlaylist lists the audio renditions and then the
 * video variants. TargetDuration is meant to run over all tracks first, so that its result can be
 * passed to each MediaPlaylist call. The paths held by the tracks share one base directory, so
 * both writers pass them through RelativeUri to make them relative to the playlist being written.
 */
#include "cmaf/hls.h"

#include <algorithm>
#include <cstdio>

namespace vostrel::cmaf {

namespace {

// Drops empty and "." parts, so "a//./b" and "a/b" both give {a, b}. A ".." part is kept as an
// ordinary name, not resolved.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t p = path.find('/', start);
    std::string part = path.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

// Highest bit rate of a single segment. Durations are in timescale ticks: 500000 bytes over 360000
// ticks at 90000 ticks per second give 1000000 bit/s. The product is formed in double so it cannot
// wrap, and zero durations are skipped because they would divide by zero.
uint64_t PackagedTrack::PeakBandwidth() const {
  uint64_t peak = 0;
  for (const auto& s : segments) {
    if (s.duration == 0) continue;
    uint64_t bps =
        static_cast<uint64_t>(static_cast<double>(s.bytes) * 8.0 * info.timescale / static_cast<double>(s.duration));
    if (bps > peak) peak = bps;
  }
  return peak;
}

// Total bits over total time, so a short last segment weighs less than a full one; this is not the
// mean of the segment rates.
uint64_t PackagedTrack::AverageBandwidth() const {
  uint64_t bytes = 0, dur = 0;
  for (const auto& s : segments) {
    bytes += s.bytes;
    dur += s.duration;
  }
  if (dur == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) * 8.0 * info.timescale / static_cast<double>(dur));
}

std::string RelativeUri(const std::string& from, const std::string& target) {
  std::vector<std::string> a = Parts(from), b = Parts(target);
  if (!a.empty()) a.pop_back();  // the directory of `from`
  // The shared prefix may not take in the target's file name, hence common + 1. From
  // "hls/v/main.m3u8" to "hls/init/v.mp4" only "hls" is shared, one directory is left, and the
  // result is "../init/v.mp4".
  size_t common = 0;
  while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += "../";
  for (size_t i = common; i < b.size(); ++i) {
    out += b[i];
    if (i + 1 < b.size()) out += "/";
  }
  return out;
}

uint64_t TargetDuration(const std::vector<PackagedTrack>& tracks) {
  // Each EXTINF, rounded to the nearest integer, must not exceed it.
  uint64_t target = 1;
  for (const auto& t : tracks) {
    const uint64_t ts = t.info.timescale ? t.info.timescale : 1;
    // Adding half a timescale rounds halves up: 495000 ticks at 90000 are 5.5 s and count as 6.
    // Starting from 1 keeps the result clear of 0, which MediaPlaylist takes as "not given".
    for (const auto& s : t.segments) target = std::max(target, (s.duration + ts / 2) / ts);
  }
  return target;
}

std::string MediaPlaylist(const PackagedTrack& t, uint64_t target, bool encrypted, const std::string& key_id_hex) {
  const uint64_t ts = t.info.timescale ? t.info.timescale : 1;
  // The fallback looks at this track alone, so it may differ from the value in the other playlists
  // of the same master.
  if (target == 0) target = TargetDuration({t});
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (encrypted) {
    // Names the key id only; the edge replaces this line with its key URL.
    out += "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=" + key_id_hex + "\"\n";
  }
  out += "#EXT-X-MAP:URI=\"" + RelativeUri(t.stream.playlist_name, t.stream.init_segment) + "\"\n";
  for (const auto& s : t.segments) {
    // Both operands become double first, as integer division would lose the fraction: 540540 ticks
    // at 90000 give 6.006.
    out += "#EXTINF:" + Fmt("%.3f", static_cast<double>(s.duration) / static_cast<double>(ts)) + ",\n";
    out += RelativeUri(t.stream.playlist_name, s.path) + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string MasterPlaylist(const std::vector<PackagedTrack>& tracks, const std::string& master_path) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // Audio goes first because the video variants below take their audio bit rate, codec and group
  // from the first audio track found.
  const PackagedTrack* audio = nullptr;
  std::vector<std::string> groups_done;
  for (const auto& t : tracks) {
    if (t.info.kind != StreamKind::kAudio) continue;
    std::string group = t.stream.hls_group_id.empty() ? "audio" : t.stream.hls_group_id;
    std::string name = t.stream.hls_name.empty() ? group : t.stream.hls_name;
    // Stays true only if the group has not been seen, so each group gets exactly one DEFAULT=YES:
    // its first track.
    bool first = true;
    for (const auto& g : groups_done) first = first && g != group;
    if (first) groups_done.push_back(group);
    if (!audio) audio = &t;
    out += "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"" + RelativeUri(master_path, t.stream.playlist_name) + "\",GROUP-ID=\"" +
           group + "\",NAME=\"" + name + "\",LANGUAGE=\"" + t.info.language + "\",DEFAULT=" + (first ? "YES" : "NO") +
           ",AUTOSELECT=YES,CHANNELS=\"" + std::to_string(t.info.channels) + "\"\n";
  }
  bool any_video = false;
  for (const auto& t : tracks) {
    if (t.info.kind != StreamKind::kVideo) continue;
    any_video = true;
    // Video and audio play together, so their rates are added. The sum of the two peaks is an
    // upper bound, as they need not fall at the same moment.
    uint64_t peak = t.PeakBandwidth(), avg = t.AverageBandwidth();
    std::string codecs = t.codec;
    if (audio) {
      peak += audio->PeakBandwidth();
      avg += audio->AverageBandwidth();
      codecs += "," + audio->codec;
    }
    out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(peak) + ",AVERAGE-BANDWIDTH=" + std::to_string(avg) +
           ",CODECS=\"" + codecs + "\",RESOLUTION=" + std::to_string(t.info.width) + "x" +
           std::to_string(t.info.height);
    if (t.info.frame_rate > 0) out += ",FRAME-RATE=" + Fmt("%.3f", t.info.frame_rate);
    // Must match a GROUP-ID written above, so it falls back to the same "audio" name when the
    // track has no group.
    if (audio) {
      out +=
          ",AUDIO=\"" + (audio->stream.hls_group_id.empty() ? std::string("audio") : audio->stream.hls_group_id) + "\"";
    }
    out += '\n';
    out += RelativeUri(master_path, t.stream.playlist_name);
    out += '\n';
  }
  // Without video there would be no variant to play, so each track becomes one, with its own rates
  // and codec only.
  if (!any_video && audio) {
    // Audio-only output: one variant per audio rendition.
    for (const auto& t : tracks) {
      out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(t.PeakBandwidth()) +
             ",AVERAGE-BANDWIDTH=" + std::to_string(t.AverageBandwidth()) + ",CODECS=\"" + t.codec + "\"\n";
      out += RelativeUri(master_path, t.stream.playlist_name) + "\n";
    }
  }
  return out;
}

}  // namespace vostrel::cmaf
