#pragma once
// Poster, sprite sheet of preview tiles and the WebVTT track that maps each
// interval of the timeline to its tile.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::transcode {

struct ThumbnailSet {
  std::string dir;
  std::string poster_file;  // "poster.jpg" when made
  std::string sprite_file;  // "sprite.jpg" when made
  std::string vtt_file;     // "thumbs.vtt" when written
  int tile_width = 0;
  int tile_height = 0;  // the sprite's real tile height (source aspect ratio)
  std::vector<std::string> files;
};

// Arguments 0 or less take the defaults (tile width 160, 5 columns, 10 s,
// poster at 0.1 of the duration). Fails only when the directory cannot be
// made ("thumbs: mkdir: %w") or the poster fails ("thumbs: poster: %w").
Result<ThumbnailSet> GenerateThumbnails(const Context& ctx, const std::string& source, const std::string& outdir,
                                        int tile_width, int columns, double duration, double interval,
                                        double poster_fraction);

std::vector<std::string> PosterArgs(const std::string& source, const std::string& out, double at);
std::vector<std::string> SpriteArgs(const std::string& source, const std::string& out, double interval, int tile_width,
                                    int columns, int rows);
Status RunThumbFFmpeg(const Context& ctx, const std::vector<std::string>& args);
Status WriteSpriteVTT(const std::string& path, const std::string& sprite, int tiles, int columns, int tile_w,
                      int tile_h, double interval);
std::string SpriteVTT(const std::string& sprite, int tiles, int columns, int tile_w, int tile_h, double interval);
std::string VTTTime(double secs);
// Width and height of a baseline or progressive JPEG file.
Result<std::pair<int, int>> JPEGSize(const std::string& path);

}  // namespace vostrel::transcode
