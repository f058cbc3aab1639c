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
  if (!in.Encoders.empty()) return in.Encoders;
  CodecEncoders m;
  if (!in.Encoder.Codec.empty() && in.Encoder.Kind != "cpu") m[in.Encoder.Family] = in.Encoder;
  for (auto& c : in.Ladder.CodecsUsed())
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
  std::string source = fs::absolute(in.SourcePath, ec).lexically_normal().string();
  if (ec || in.SourcePath.empty()) return Fail("compute: source path: " + in.SourcePath);
  std::string outdir = fs::absolute(in.OutputDir, ec).lexically_normal().string();
  if (ec || in.OutputDir.empty()) return Fail("compute: output path: " + in.OutputDir);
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
  if (auto st = CheckSourceFormat(pr->FormatName); !st)
    return Fail(st.error().wrap("compute").set_kind(&kSourceRefused));
  // A video mezzanine cannot be made of a source without a picture.
  if (pr->VideoCodec.empty())
    return Fail("compute: the source has no video stream; only video can be transcoded", &kSourceRefused);
  // The record the ladder was resolved from may hold no probe (a stored file
  // turned into a stream): the source itself bounds the rungs.
  Ladder ladder = in.Ladder;
  if (pr->Height > 0) ladder = jobs::FitToSource(ladder, pr->Height);

  PipelineResult res;
  res.FormatName = pr->FormatName;
  // The caller's duration leads; without one the probed one still gives
  // progress, per-title windows and a sprite.
  double duration = in.DurationSecs > 0 ? in.DurationSecs : pr->Duration;
  if (in.PerTitle) {
    res.Complexity = AnalyzeComplexity(ctx, source, duration);
    int src_height = 0;
    for (auto& r : ladder.Renditions) src_height = std::max(src_height, r.Height);
    log.Info("per-title analysis",
             {{"factor", res.Complexity}, {"src_height", src_height}, {"rungs", int64_t(ladder.Renditions.size())}});
  }
  CodecEncoders encoders = EffectiveEncoders(in);

  std::string parent = in.WorkDir.empty() ? fs::temp_directory_path(ec).string() : in.WorkDir;
  std::string tmpl = (fs::path(parent) / "vostrel-hls-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  TempDir job{tmpl};
  fs::create_directories(outdir, ec);
  if (ec) return Fail("mkdir " + outdir + ": " + ec.message());

  const int seg_secs = in.SegmentSecs > 0 ? in.SegmentSecs : 4;
  auto mez = EncodeMezzanines(ctx, source, (fs::path(job.path) / "mez").string(), ladder, duration, encoders,
                              in.OnProgress, Keyframes{double(seg_secs), pr->FrameRate});
  if (!mez) return Wrap(mez.error(), "compute: encode");

  std::string packager = in.PackagerBin.empty() ? ResolvePackagerBin() : in.PackagerBin;
  if (packager.empty()) return Fail("compute: packager not found (set VOSTREL_PACKAGER_BIN or put packager on PATH)");
  std::vector<PackageInput> pin;
  for (auto& m : mez->Rungs) pin.push_back({m.Codec, m.RungIndex, m.MezzaninePath, m.Height, m.Name});
  auto pkg = PackageCENC(ctx, packager, (fs::path(outdir) / "hls").string(), pin, mez->AudioPath, in.KeyHex,
                         in.KeyIDHex, seg_secs);
  if (!pkg) return Wrap(pkg.error(), "compute: package");
  res.MasterPlaylist = "hls/master.m3u8";
  for (auto& o : pkg->Outputs) res.Renditions.push_back({o.Name, o.Height, o.Bytes, o.Codec, ""});

  // Thumbnails and downloads never fail the job; a cancelled job does.
  auto thumbs_dir = (fs::path(outdir) / "thumbs").string();
  if (auto th = GenerateThumbnails(ctx, source, thumbs_dir, 0, 0, duration, 0, 0)) {
    if (!th->PosterFile.empty()) res.PosterFile = "thumbs/" + th->PosterFile;
    if (!th->SpriteFile.empty()) res.SpriteFile = "thumbs/" + th->SpriteFile;
    if (!th->VTTFile.empty()) res.VTTFile = "thumbs/" + th->VTTFile;
    res.TileWidth = th->TileWidth;
    res.TileHeight = th->TileHeight;
  } else {
    fs::remove_all(thumbs_dir, ec);
  }
  if (ctx.Done()) return Fail(ctx.ErrOr().wrap("compute"));

  if (in.RenditionDownloads) {
    auto mp4_dir = (fs::path(outdir) / "mp4").string();
    int cap = 0;
    for (auto& r : ladder.Renditions) cap = std::max(cap, r.Height);
    if (cap < 1) cap = 720;
    if (auto m = BuildMP4(ctx, source, mp4_dir, cap)) res.MP4File = "mp4/" + m->second;
    else fs::remove(fs::path(mp4_dir) / "download.mp4", ec);

    // One file per rung name: its H.264 mezzanine when there is one.
    std::vector<std::pair<std::string, const MezzanineRung*>> keep;
    for (auto& m : mez->Rungs) {
      auto it = std::find_if(keep.begin(), keep.end(), [&](auto& k) { return k.first == m.Name; });
      if (it == keep.end()) keep.push_back({m.Name, &m});
      else if (m.Codec == "h264" && it->second->Codec != "h264") it->second = &m;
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
      if (auto st = RemuxToMP4(ctx, m->MezzaninePath, mez->AudioPath, out); !st) {
        log.Warn("compute: per-rendition remux failed; skipping", {{"rung", name}, {"err", st.error()}});
        fs::remove(out, ec);
        continue;
      }
      files[name] = file;
    }
    for (auto& r : res.Renditions)
      if (auto it = files.find(r.Name); it != files.end()) r.MP4File = it->second;
    if (ctx.Done()) return Fail(ctx.ErrOr().wrap("compute"));
  }

  res.Width = pr->Width;
  res.Height = pr->Height;
  res.VideoCodec = pr->VideoCodec;
  res.AudioCodec = pr->AudioCodec;
  res.DurationSecs = pr->Duration;
  return res;
}

}  // namespace vostrel::worker
