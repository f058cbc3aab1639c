#pragma once
// CMAF packaging: the packager cuts the mezzanines into fragmented-MP4
// segments, encrypts them (cbcs, raw key) and writes HLS playlists.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcode/ladder.h"

namespace vostrel::transcode {

struct PackageInput {
  transcode::Codec codec;
  int rung_index = 0;
  std::string mezzanine_path;  // absolute: the packager runs in the output directory
  int height = 0;
  std::string name;
};

struct PackagedOutput {
  transcode::Codec codec;
  int rung_index = 0;
  int height = 0;
  std::string name;
  std::string playlist_uri;  // relative, e.g. "h264/v0.m3u8"
  int64_t bytes = 0;         // init and media segments of the rung
};

struct Package {
  std::string dir;
  std::string master_path;
  std::vector<PackagedOutput> outputs;  // in input order
};

std::vector<std::string> BuildPackagerArgs(const std::vector<PackageInput>& inputs, const std::string& audio,
                                           const std::string& key_hex, const std::string& kid_hex, int seg_dur);
// First 16 bytes of SHA-256("vostrel-cenc-kid:" + key hex text), as hex.
std::string DeriveKeyID(const std::string& key_hex);
// Total size of the regular files directly inside dir (0 when unreadable).
int64_t DirBytes(const std::string& dir);

Result<Package> PackageCENC(const Context& ctx, const std::string& packager, const std::string& outdir,
                            const std::vector<PackageInput>& inputs, const std::string& audio,
                            const std::string& key_hex, const std::string& kid_hex, int seg_dur);

}  // namespace vostrel::transcode
