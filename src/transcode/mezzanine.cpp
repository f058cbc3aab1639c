/*
 * Encodes one source into separate video files, one per codec and rung, and then into one audio
 * file. EncodeMezzanines walks the codecs of the ladder, takes the given encoder or the software
 * one, and has BuildMezzanineArgs write the command for each rung. The runs follow one another,
 * and a slot counter shared by the codecs maps them onto a single progress range. A video rung
 * that fails for good ends the job, while a failed audio run just leaves the audio path empty.
 */
#include "transcode/mezzanine.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vostrel::transcode {

std::vector<Rendition> FilterByCodec(const Ladder& l, std::string_view codec) {
  std::vector<Rendition> out;
  for (const auto& r : l.renditions)
    if (r.HasCodec(codec)) out.push_back(r);
  return out;
}

std::vector<std::string> BuildMezzanineArgs(const std::string& source, const std::string& output,
                                            std::string_view codec, const Encoder& enc, const Rendition& rung,
                                            const Keyframes& kf) {
  // Progress lines go to standard output, where RunFFmpegWithProgress reads them. -nostdin keeps
  // ffmpeg off the terminal, and -y lets a retry overwrite the file of the failed attempt.
  std::vector<std::string> a = {"-nostdin", "-y", "-progress", "pipe:1", "-nostats"};
  auto g = enc.GlobalArgs();
  a.insert(a.end(), g.begin(), g.end());
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  // Upload filters must run before the scaler, since a hardware scaler takes frames in GPU memory.
  std::string vf = enc.UploadPrefix();
  if (!vf.empty()) vf += ",";
  vf += enc.ScaleFilter(rung.height);
  a.insert(a.end(), {"-vf", vf, "-an"});
  // Each command makes a single video stream, so the stream index is 0 whatever the rung's place
  // in the ladder.
  auto o = OutputArgs(codec, enc, "0", rung.EncodeFor(codec));
  a.insert(a.end(), o.begin(), o.end());
  if (kf.seconds > 0) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", kf.seconds);
    // ffmpeg evaluates this per frame, with n_forced counting the keyframes forced so far. With 4
    // seconds, it forces the first frames at or after 0, 4, 8 and so on.
    a.insert(a.end(), {"-force_key_frames", std::string("expr:gte(t,n_forced*") + secs + ")"});
    // The H.264 hardware encoders make forced frames IDR only when asked (an I
    // frame alone is no sync sample to cut at). libsvtav1 ignores forced keyframes;
    // a GOP of the boundary's frame count puts its keyframes on the same frames.
    if (enc.codec == "h264_nvenc") a.insert(a.end(), {"-forced-idr", "1"});
    if (enc.codec == "h264_qsv") a.insert(a.end(), {"-forced_idr", "1"});
    // 4 seconds at 29.97 frames per second are 119.88 frames, rounded to 120. An unknown rate of 0
    // gives 0, and -g is left out.
    long gop = std::lround(kf.seconds * kf.frame_rate);
    if (enc.codec == "libsvtav1" && gop > 0) a.insert(a.end(), {"-g", std::to_string(gop)});
  }
  a.insert(a.end(), {"-movflags", "+faststart", output});
  return a;
}

std::vector<std::string> BuildAudioArgs(const std::string& source, const std::string& output) {
  std::vector<std::string> a = {"-nostdin", "-y"};
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  a.insert(a.end(), {"-vn", "-c:a", "aac", "-b:a", "128k", output});
  return a;
}

Result<Mezzanines> EncodeMezzanines(const Context& ctx, const std::string& source, const std::string& outdir,
                                    const Ladder& ladder, double duration, const CodecEncoders& encoders,
                                    const ProgressFunc& on_progress, const Keyframes& kf) {
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (ec) return Fail("mkdir " + outdir + ": " + ec.message());
  auto codecs = ladder.CodecsUsed();
  int slots = 0;
  // The slots are counted up front so that each run knows its share of the progress: four H.264
  // rungs and two AV1 rungs make six slots.
  for (auto& c : codecs) slots += int(FilterByCodec(ladder, c).size());
  int slot = 0;
  Mezzanines out;
  for (auto& codec : codecs) {
    Encoder enc = SoftwareEncoder(codec);
    // An entry with an empty encoder name counts as missing, and the software encoder stays.
    if (auto it = encoders.find(codec); it != encoders.end() && !it->second.codec.empty()) enc = it->second;
    auto rungs = FilterByCodec(ladder, codec);
    for (size_t i = 0; i < rungs.size(); ++i) {
      std::string path = (std::filesystem::path(outdir) / (codec + "_v" + std::to_string(i) + ".mp4")).string();
      auto st = RunFFmpegWithProgress(ctx, BuildMezzanineArgs(source, path, codec, enc, rungs[i], kf), slot, slots,
                                      on_progress, duration);
      // The retry keeps the slot and the path, so the reported percent may fall back to the start
      // of this slot. An ended context is not retried, as the second run would be cancelled too.
      if (!st && enc.kind != "cpu" && !ctx.Done())
        st = RunFFmpegWithProgress(ctx, BuildMezzanineArgs(source, path, codec, SoftwareEncoder(codec), rungs[i], kf),
                                   slot, slots, on_progress, duration);
      if (!st) return Wrap(st.error(), "transcode: mezzanine " + codec + " v" + std::to_string(i));
      // The index restarts at 0 for each codec and matches the number in the file name, while slot
      // runs on across codecs.
      out.rungs.push_back({codec, int(i), rungs[i].height, rungs[i].name, path});
      ++slot;
    }
  }
  std::string audio = (std::filesystem::path(outdir) / "audio.m4a").string();
  std::vector<std::string> argv{"ffmpeg"};
  auto aa = BuildAudioArgs(source, audio);
  argv.insert(argv.end(), aa.begin(), aa.end());
  proc::Options o;
  o.on_stdout = [](std::string_view) { return false; };
  o.on_stderr = [](std::string_view) { return false; };
  // A failure here is no error, because a source may have no audio track. The path is set only
  // after success, so callers can test it for empty.
  if (RunProcess(ctx, argv, o).ok()) out.audio_path = audio;
  // An ended context also makes the audio run fail, and without this check a cancelled job would
  // pass for one without sound.
  if (ctx.Done()) return Fail(ctx.ErrOr().wrap("transcode: audio"));
  if (on_progress) on_progress(80);
  return out;
}

}  // namespace vostrel::transcode
