#include "live/args.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "transcode/encoders.h"

namespace vostrel::live {

transcode::Ladder DefaultLiveLadder() {
  transcode::Ladder l;
  transcode::Rendition a;
  a.name = "480p";
  a.height = 480;
  a.video_bitrate = "1400k";
  a.audio_bitrate = "128k";
  transcode::Rendition b;
  b.name = "720p";
  b.height = 720;
  b.video_bitrate = "2800k";
  b.audio_bitrate = "128k";
  l.renditions = {a, b};
  return l;
}

namespace {

struct Resolved {
  transcode::Encoder enc;
  std::vector<transcode::Rendition> rungs;
  int seg, window;
  std::string input;
};

Resolved Resolve(const ArgsConfig& c) {
  Resolved r;
  r.enc = c.encoder.codec.empty() ? transcode::CPUEncoder() : c.encoder;
  r.rungs = c.ladder.renditions.empty() ? DefaultLiveLadder().renditions : c.ladder.renditions;
  r.seg = c.seg_dur > 0 ? c.seg_dur : 2;
  r.window = c.window > 0 ? c.window : 6;
  r.input = c.input.empty() ? "pipe:0" : c.input;
  return r;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

void Append(std::vector<std::string>& a, const std::vector<std::string>& b) { a.insert(a.end(), b.begin(), b.end()); }

// Every rung scaled from the input: "[0:v]split=2[v0][v1];[v0]scale…[v0out];…".
std::string FanOut(const Resolved& r) {
  std::string graph = "[0:v]";
  if (auto up = r.enc.UploadPrefix(); !up.empty()) graph += up + ",";
  graph += "split=" + std::to_string(r.rungs.size());
  for (size_t i = 0; i < r.rungs.size(); ++i) graph += "[v" + std::to_string(i) + "]";
  for (size_t i = 0; i < r.rungs.size(); ++i) {
    auto s = std::to_string(i);
    graph += ";[v" + s + "]" + r.enc.ScaleFilter(r.rungs[i].height) + "[v" + s + "out]";
  }
  return graph;
}

// The software scaler's cost is in the size it reads: the input is scaled
// once, to the tallest rung, and each shorter rung from the one above it
// ("[0:v]scale=-2:720,split=2[v1out][s1];[s1]scale=-2:480[v0out]").
std::string Cascade(const Resolved& r) {
  std::vector<size_t> order(r.rungs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return r.rungs[x].height > r.rungs[y].height; });
  std::string graph, from = "[0:v]";
  for (size_t k = 0; k < order.size(); ++k) {
    auto s = std::to_string(order[k]);
    if (k) graph += ";";
    graph += from + r.enc.ScaleFilter(r.rungs[order[k]].height);
    if (k + 1 == order.size()) {
      graph += "[v" + s + "out]";
    } else {
      graph += ",split=2[v" + s + "out][s" + s + "]";
      from = "[s" + s + "]";
    }
  }
  return graph;
}

// The shared middle of both ladder lists: the input, the split-and-scale
// graph and each rung's video and audio streams.
void Ladder(std::vector<std::string>& a, const ArgsConfig& c, const Resolved& r) {
  Append(a, r.enc.GlobalArgs());
  if (!c.input_format.empty()) Append(a, {"-f", c.input_format});
  Append(a, {"-i", r.input});
  Append(a, {"-filter_complex", r.enc.kind == "cpu" ? Cascade(r) : FanOut(r)});
  for (size_t i = 0; i < r.rungs.size(); ++i) {
    auto s = std::to_string(i);
    Append(a, {"-map", "[v" + s + "out]", "-c:v:" + s, r.enc.codec, "-b:v:" + s, r.rungs[i].video_bitrate});
    Append(a, r.enc.ExtraVideoArgs(s));
    // A keyframe at every segment boundary, or the encoder's own keyframe
    // interval (about 8 s for libx264) sets the segment length instead.
    Append(a, {"-force_key_frames:v:" + s, "expr:gte(t,n_forced*" + std::to_string(r.seg) + ")"});
    // Nor may libx264 start a GOP of its own within a segment: no scene cuts,
    // and its interval past the segment up to 60 frames a second.
    if (r.enc.kind == "cpu") Append(a, {"-g:v:" + s, std::to_string(r.seg * 60), "-sc_threshold:v:" + s, "0"});
    if (c.audio) Append(a, {"-map", "a:0", "-c:a:" + s, "aac", "-b:a:" + s, r.rungs[i].audio_bitrate});
  }
}

// The variants of the HLS list: "v:0,a:0 v:1,a:1", or video alone.
std::string VariantMap(size_t n, bool audio) {
  std::string m;
  for (size_t i = 0; i < n; ++i) {
    if (i) m += " ";
    m += "v:" + std::to_string(i);
    if (audio) m += ",a:" + std::to_string(i);
  }
  return m;
}

// A resumed session's media goes on where the earlier input's ended.
void Offset(std::vector<std::string>& a, const ArgsConfig& c) {
  if (c.ts_offset <= 0) return;
  char v[32];
  std::snprintf(v, sizeof v, "%.6f", c.ts_offset);
  Append(a, {"-output_ts_offset", v});
}

void HlsTail(std::vector<std::string>& a, const ArgsConfig& c, const Resolved& r, const std::string& varmap) {
  Offset(a, c);
  Append(a, {"-f", "hls", "-hls_time", std::to_string(r.seg)});
  // A recorded session only grows: an event playlist, which keeps every
  // segment in a player's window. Shaka held a live one's window to the
  // wall clock and stalled for good after a reconnect's pause.
  if (c.record)
    Append(a, {"-hls_playlist_type", "event", "-hls_list_size", "0", "-hls_flags",
               "append_list+independent_segments+omit_endlist+temp_file"});
  else
    Append(a, {"-hls_list_size", std::to_string(r.window), "-hls_flags",
               "delete_segments+append_list+independent_segments+omit_endlist+temp_file"});
  Append(a, {"-hls_segment_type", "mpegts", "-hls_segment_filename", Join(c.out_dir, "v%v_%06d.ts")});
  if (!c.key_info_file.empty()) Append(a, {"-hls_key_info_file", c.key_info_file});
  Append(a, {"-master_pl_name", "master.m3u8", "-var_stream_map", varmap, Join(c.out_dir, "v%v.m3u8")});
}

}  // namespace

std::vector<std::string> BuildArgs(const ArgsConfig& c) {
  Resolved r = Resolve(c);
  std::vector<std::string> a = {"-nostdin", "-progress", "pipe:1"};
  if (c.passthrough) {
    if (!c.input_format.empty()) Append(a, {"-f", c.input_format});
    Append(a, {"-i", r.input, "-c:v", "copy"});
    if (c.audio) Append(a, {"-c:a", "copy"});
    HlsTail(a, c, r, VariantMap(1, c.audio));
    return a;
  }
  Ladder(a, c, r);
  HlsTail(a, c, r, VariantMap(r.rungs.size(), c.audio));
  return a;
}

std::vector<std::string> BuildDASHArgs(const ArgsConfig& c) {
  Resolved r = Resolve(c);
  std::vector<std::string> a = {"-nostdin", "-progress", "pipe:1"};
  Ladder(a, c, r);
  // No -remove_at_exit: ffmpeg's last manifest (static, so players end)
  // must outlive ffmpeg until the final sync pass; the pipeline removes the
  // folder after it.
  Offset(a, c);
  // Media segments are named by their media time: a resumed session's next
  // input goes on with the timeline, so its names never meet the earlier ones.
  // No negative times (AAC's priming): ffmpeg would name that segment by it
  // and list it at 0.
  // And each fragment's decode time is the media time itself (frag_discont):
  // ffmpeg otherwise starts them at 0 whatever the names and the timeline
  // say, and a later input's media would land at the session's start.
  Append(a, {"-avoid_negative_ts", "make_non_negative", "-format_options", "movflags=+frag_discont"});
  Append(a, {"-f", "dash", "-seg_duration", std::to_string(r.seg), "-window_size", std::to_string(r.window),
             "-extra_window_size", "2", "-streaming", "1", "-use_template", "1", "-use_timeline", "1",
             "-media_seg_name", "chunk-stream$RepresentationID$-$Time$.$ext$"});
  // Each rung's video, then its audio: video streams are the even outputs
  // (every output, without audio).
  std::string v, au;
  size_t per_rung = c.audio ? 2 : 1;
  for (size_t i = 0; i < r.rungs.size(); ++i) {
    if (i) v += ",", au += ",";
    v += std::to_string(per_rung * i);
    au += std::to_string(2 * i + 1);
  }
  Append(a, {"-adaptation_sets", "id=0,streams=" + v + (c.audio ? " id=1,streams=" + au : ""), "manifest.mpd"});
  return a;
}

}  // namespace vostrel::live
