#include "worker/pipeline.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "logging/logging.h"
#include "probe/probe.h"
#include "transcode/ffmpeg.h"
#include "transcode/mezzanine.h"
#include "transcode/mp4.h"
#include "transcode/package.h"
#include "transcode/pertitle.h"
#include "transcode/thumbs.h"

namespace vostrel::worker {
namespace fs = std::filesystem;
using namespace vostrel::transcode;

CodecEncoders EffectiveEncoders(const PipelineInput& in) {
  if (!in.encoders.empty()) return in.encoders;
  CodecEncoders m;
  if (!in.encoder.codec.empty() && in.encoder.kind != "cpu") m[in.encoder.family] = in.encoder;
  for (auto& c : in.ladder.CodecsUsed())
    if (!m.count(c)) m[c] = SoftwareEncoder(c);
  return m;
}

namespace {

struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

Result<PipelineResult> RunPipeline(const Context& ctx, const PipelineInput& in) {
  auto log = logging::Default();
  std::error_code ec;
  // Absolute paths: the packager runs in its own folder, and a path that
  // starts with "/" can only mean the file protocol to ffmpeg.
  std::string source = fs::absolute(in.source_path, ec).lexically_normal().string();
  if (ec || in.source_path.empty()) return Fail("compute: source path: " + in.source_path);
  std::string outdir = fs::absolute(in.output_dir, ec).lexically_normal().string();
  if (ec || in.output_dir.empty()) return Fail("compute: output path: " + in.output_dir);
  if (!fs::is_regular_file(source, ec)) return Fail("compute: source: " + source + ": not a regular file");

  // The container decides what ffmpeg will open. A playlist or file list
  // would make it read other files, so only a readable, self-contained
  // source goes further.
  auto pr = probe::Probe(ctx, source);
  if (!pr) {
    Error e = pr.error().wrap("compute: source probe");
    if (pr.error().is(probe::kRefused)) e.set_kind(&kSourceRefused);
    return Fail(e);
  }
  if (auto st = CheckSourceFormat(pr->format_name); !st)
    return Fail(st.error().wrap("compute").set_kind(&kSourceRefused));
  // A video mezzanine cannot be made of a source without a picture.
  if (pr->video_codec.empty())
    return Fail("compute: the source has no video stream; only video can be transcoded", &kSourceRefused);
  // The record the ladder was resolved from may hold no probe (a stored file
  // turned into a stream): the source itself bounds the rungs.
  Ladder ladder = in.ladder;
  if (pr->height > 0) ladder = jobs::FitToSource(ladder, pr->height);

  PipelineResult res;
  res.format_name = pr->format_name;
  // The caller's duration leads; without one the probed one still gives
  // progress, per-title windows and a sprite.
  double duration = in.duration_secs > 0 ? in.duration_secs : pr->duration;
  if (in.per_title) {
    res.complexity = AnalyzeComplexity(ctx, source, duration);
    int src_height = 0;
    for (auto& r : ladder.renditions) src_height = std::max(src_height, r.height);
    log.Info("per-title analysis",
             {{"factor", res.complexity}, {"src_height", src_height}, {"rungs", int64_t(ladder.renditions.size())}});
  }
  CodecEncoders encoders = EffectiveEncoders(in);

  std::string parent = in.work_dir.empty() ? fs::temp_directory_path(ec).string() : in.work_dir;
  std::string tmpl = (fs::path(parent) / "vostrel-hls-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  TempDir job{tmpl};
  fs::create_directories(outdir, ec);
  if (ec) return Fail("mkdir " + outdir + ": " + ec.message());

  const int seg_secs = in.segment_secs > 0 ? in.segment_secs : 4;
  auto mez = EncodeMezzanines(ctx, source, (fs::path(job.path) / "mez").string(), ladder, duration, encoders,
                              in.on_progress, Keyframes{double(seg_secs), pr->frame_rate});
  if (!mez) return Wrap(mez.error(), "compute: encode");

  std::string packager = in.packager_bin.empty() ? ResolvePackagerBin() : in.packager_bin;
  if (packager.empty()) return Fail("compute: packager not found (set VOSTREL_PACKAGER_BIN or put packager on PATH)");
  std::vector<PackageInput> pin;
  for (auto& m : mez->rungs) pin.push_back({m.codec, m.rung_index, m.mezzanine_path, m.height, m.name});
  auto pkg = PackageCENC(ctx, packager, (fs::path(outdir) / "hls").string(), pin, mez->audio_path, in.key_hex,
                         in.key_id_hex, seg_secs);
  if (!pkg) return Wrap(pkg.error(), "compute: package");
  res.master_playlist = "hls/master.m3u8";
  for (auto& o : pkg->outputs) res.renditions.push_back({o.name, o.height, o.bytes, o.codec, ""});

  // Thumbnails and downloads never fail the job; a cancelled job does.
  auto thumbs_dir = (fs::path(outdir) / "thumbs").string();
  if (auto th = GenerateThumbnails(ctx, source, thumbs_dir, 0, 0, duration, 0, 0)) {
    if (!th->poster_file.empty()) res.poster_file = "thumbs/" + th->poster_file;
    if (!th->sprite_file.empty()) res.sprite_file = "thumbs/" + th->sprite_file;
    if (!th->vtt_file.empty()) res.vtt_file = "thumbs/" + th->vtt_file;
    res.tile_width = th->tile_width;
    res.tile_height = th->tile_height;
  } else {
    fs::remove_all(thumbs_dir, ec);
  }
  if (ctx.Done()) return Fail(ctx.ErrOr().wrap("compute"));

  if (in.rendition_downloads) {
    auto mp4_dir = (fs::path(outdir) / "mp4").string();
    int cap = 0;
    for (auto& r : ladder.renditions) cap = std::max(cap, r.height);
    if (cap < 1) cap = 720;
    if (auto m = BuildMP4(ctx, source, mp4_dir, cap)) res.m_p4_file = "mp4/" + m->second;
    else fs::remove(fs::path(mp4_dir) / "download.mp4", ec);

    // One file per rung name: its H.264 mezzanine when there is one.
    std::vector<std::pair<std::string, const MezzanineRung*>> keep;
    for (auto& m : mez->rungs) {
      auto it = std::find_if(keep.begin(), keep.end(), [&](auto& k) { return k.first == m.name; });
      if (it == keep.end()) keep.push_back({m.name, &m});
      else if (m.codec == "h264" && it->second->codec != "h264") it->second = &m;
    }
    std::map<std::string, std::string> files;  // rung name -> file name
    std::set<std::string> taken = {"download.mp4"};
    for (auto& [name, m] : keep) {
      std::string file = RenditionMP4FileName(name);
      // Two rung names giving one file name, or one giving download.mp4,
      // would overwrite another download: the later one is skipped.
      if (!taken.insert(file).second) {
        log.Warn("compute: per-rendition file name taken; skipping", {{"rung", name}, {"file", file}});
        continue;
      }
      auto out = (fs::path(mp4_dir) / file).string();
      if (auto st = RemuxToMP4(ctx, m->mezzanine_path, mez->audio_path, out); !st) {
        log.Warn("compute: per-rendition remux failed; skipping", {{"rung", name}, {"err", st.error()}});
        fs::remove(out, ec);
        continue;
      }
      files[name] = file;
    }
    for (auto& r : res.renditions)
      if (auto it = files.find(r.name); it != files.end()) r.m_p4_file = it->second;
    if (ctx.Done()) return Fail(ctx.ErrOr().wrap("compute"));
  }

  res.width = pr->width;
  res.height = pr->height;
  res.video_codec = pr->video_codec;
  res.audio_codec = pr->audio_codec;
  res.duration_secs = pr->duration;
  return res;
}

}  // namespace vostrel::worker
