/*
 * Makes the preview pictures of a source: a poster, a sprite sheet of tiles and a WebVTT track
 * pointing into that sheet. GenerateThumbnails runs ffmpeg for the poster and then the sprite,
 * reads the sprite's size back with JPEGSize, and passes the resulting tile height to
 * WriteSpriteVTT. The poster is required, while a failure in the later steps returns the set as
 * far as it got. The tile count, columns and interval must be the same for the sprite and the
 * track, or cues would point at the wrong tiles.
 */
#include "transcode/thumbs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "transcode/ffmpeg.h"

namespace vostrel::transcode {
namespace {

std::string Fixed3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// Shortest decimal form that reads back the same (10 -> "10", 2.5 -> "2.5").
std::string ShortG(double v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

}  // namespace

std::string VTTTime(double secs) {
  if (secs < 0) secs = 0;
  // Cut to whole milliseconds, not rounded: 3725.5 s becomes 3725500 ms and prints as
  // 01:02:05.500.
  int64_t ms = int64_t(secs * 1000);
  char b[64];
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000),
                (long long)(ms % 3600000 / 60000), (long long)(ms % 60000 / 1000), (long long)(ms % 1000));
  return b;
}

// Tiles run left to right, then down. With 5 columns, 160x90 tiles and a 10 s interval, tile 7
// covers 00:01:10.000 to 00:01:20.000 at x 320, y 90. columns must not be 0, as it divides.
std::string SpriteVTT(const std::string& sprite, int tiles, int columns, int tile_w, int tile_h, double interval) {
  std::string s = "WEBVTT\n\n";
  for (int i = 0; i < tiles; ++i) {
    s += VTTTime(i * interval) + " --> " + VTTTime((i + 1) * interval) + "\n";
    s += sprite + "#xywh=" + std::to_string(tile_w * (i % columns)) + "," + std::to_string(tile_h * (i / columns)) +
         "," + std::to_string(tile_w) + "," + std::to_string(tile_h) + "\n\n";
  }
  return s;
}

Status WriteSpriteVTT(const std::string& path, const std::string& sprite, int tiles, int columns, int tile_w,
                      int tile_h, double interval) {
  std::string text = SpriteVTT(sprite, tiles, columns, tile_w, tile_h, interval);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Fail("open " + path + ": cannot create");
  f.write(text.data(), std::streamsize(text.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails late, such
  // as on a full disk.
  f.close();
  if (!f) return Fail("write " + path + ": failed");
  std::error_code ec;
  // Sets mode 0644 whatever the umask; a failure here is ignored because the track itself is
  // complete.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               ec);
  return Ok();
}

Status RunThumbFFmpeg(const Context& ctx, const std::vector<std::string>& args) {
  return RunFFmpegQuiet(ctx, args, "ffmpeg: ");
}

std::vector<std::string> PosterArgs(const std::string& source, const std::string& out, double at) {
  // The seek stands ahead of the input options, so ffmpeg jumps in the source instead of decoding
  // up to the time and discarding the frames.
  std::vector<std::string> a = {"-y", "-ss", Fixed3(at)};
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  a.insert(a.end(), {"-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "3", out});
  return a;
}

std::vector<std::string> SpriteArgs(const std::string& source, const std::string& out, double interval, int tile_width,
                                    int columns, int rows) {
  std::vector<std::string> a = {"-y"};
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  // round=up: with the default rounding a source shorter than half the
  // interval yields no frame at all, and ffmpeg still exits 0.
  std::string vf = "fps=1/" + ShortG(interval) + ":round=up,scale=" + std::to_string(tile_width) +
                   ":-2,tile=" + std::to_string(columns) + "x" + std::to_string(rows);
  // One output frame is one whole sheet of columns x rows tiles, so rows has to be large enough
  // for the expected count.
  a.insert(a.end(), {"-vf", vf, "-frames:v", "1", "-q:v", "4", out});
  return a;
}

Result<std::pair<int, int>> JPEGSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("jpeg: open " + path);
  auto byte = [&]() -> int {
    int c = f.get();
    // End of file becomes -1, which can't be mistaken for a byte value.
    return c == EOF ? -1 : c;
  };
  if (byte() != 0xFF || byte() != 0xD8) return Fail("jpeg: not a JPEG file");
  for (;;) {
    int c = byte();
    if (c < 0) break;
    if (c != 0xFF) continue;
    int m = byte();
    while (m == 0xFF) m = byte();
    if (m < 0) break;
    // These markers stand alone, with no length field to read after them.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    int hi = byte(), lo = byte();
    if (hi < 0 || lo < 0) break;
    // Big-endian and counting its own two bytes: 0x0010 is 16, leaving 14 to skip.
    int len = hi << 8 | lo;
    if (len < 2) break;
    // C4, C8 and CC lie in the range of frame headers but aren't frame headers.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      byte();  // precision
      // Height comes before width in the file, while the returned pair is width first.
      int h = byte() << 8;
      h |= byte();
      int w = byte() << 8;
      w |= byte();
      if (!f) break;
      return std::pair{w, h};
    }
    f.seekg(len - 2, std::ios::cur);
    if (!f) break;
  }
  return Fail("jpeg: no frame header");
}

Result<ThumbnailSet> GenerateThumbnails(const Context& ctx, const std::string& source, const std::string& outdir,
                                        int tile_width, int columns, double duration, double interval,
                                        double poster_fraction) {
  if (interval <= 0) interval = 10;
  // Staying strictly between 0 and 1 keeps the poster time inside a source of known length.
  if (poster_fraction <= 0 || poster_fraction >= 1) poster_fraction = 0.1;
  if (tile_width <= 0) tile_width = 160;
  if (columns <= 0) columns = 5;
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (ec) return Fail("thumbs: mkdir: mkdir " + outdir + ": " + ec.message());
  ThumbnailSet set;
  set.dir = outdir;
  set.tile_width = tile_width;
  namespace fs = std::filesystem;

  double at = poster_fraction * duration;
  if (at < 0 || duration <= 0) at = 0;
  if (auto st = RunThumbFFmpeg(ctx, PosterArgs(source, (fs::path(outdir) / "poster.jpg").string(), at)); !st)
    return Wrap(st.error(), "thumbs: poster");
  // ffmpeg can exit 0 without writing a picture (a seek past the end).
  if (!JPEGSize((fs::path(outdir) / "poster.jpg").string())) return Fail("thumbs: poster: ffmpeg wrote no picture");
  set.poster_file = "poster.jpg";
  set.files.push_back(set.poster_file);

  if (duration > 0) {
    // fps=1/interval yields a frame at every whole interval before the end:
    // a 20 s source at 10 s gives two, not three (no empty last tile).
    int tiles = std::max(1, int(std::ceil(duration / interval - 1e-9)));
    // Rounds up: 65 s at 10 s gives 7 tiles, which in 5 columns need 2 rows. tiles is at least 1,
    // so rows is never 0 as a divisor below.
    int rows = tiles / columns + (tiles % columns ? 1 : 0);
    std::string sprite = (fs::path(outdir) / "sprite.jpg").string();
    if (!RunThumbFFmpeg(ctx, SpriteArgs(source, sprite, interval, tile_width, columns, rows))) return set;
    auto sz = JPEGSize(sprite);
    if (!sz) return set;
    set.sprite_file = "sprite.jpg";
    set.files.push_back(set.sprite_file);
    // The tiles keep the source's shape (scale=W:-2), so the track states the
    // height the sprite really has rather than a fixed 16:9.
    set.tile_height = tile_width * 9 / 16;
    // A sheet 180 high with 2 rows gives tiles of 90. If the height doesn't divide evenly, the
    // 16:9 value stays.
    if (sz->second > 0 && sz->second % rows == 0) set.tile_height = sz->second / rows;
    if (WriteSpriteVTT((fs::path(outdir) / "thumbs.vtt").string(), "sprite.jpg", tiles, columns, tile_width,
                       set.tile_height, interval)) {
      set.vtt_file = "thumbs.vtt";
      set.files.push_back(set.vtt_file);
    }
  }
  return set;
}

}  // namespace vostrel::transcode
