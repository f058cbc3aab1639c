#pragma once
// The rendition ladder: rungs, presets, per-codec encode settings, encoder
// arguments and the naming rules that the API, the worker and the live
// server must agree on.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::transcode {

using Codec = std::string;  // "h264" or "av1"

bool ValidCodec(std::string_view c);

struct RungEncode {
  int crf = 0;  // <= 0: CRF mode off
  std::string max_bitrate;
  std::string bitrate;
  bool operator==(const RungEncode&) const = default;
};

struct Rendition {
  std::string name;
  int height = 0;
  std::vector<std::string> codecs;
  std::string quality_mode;
  std::map<std::string, int> crf;
  std::string max_bitrate;
  std::string video_bitrate;
  std::string audio_bitrate;

  std::vector<Codec> CodecList() const;
  bool HasCodec(std::string_view c) const;
  RungEncode EncodeFor(std::string_view codec) const;
  bool operator==(const Rendition&) const = default;
};

struct Ladder {
  std::vector<Rendition> renditions;
  std::vector<Rendition> RestrictCodecs(const std::vector<Codec>& allowed) const;
  // Every codec the ladder needs, each once, "h264" before "av1".
  std::vector<Codec> CodecsUsed() const;
};

struct Preset {
  std::string id, label, description;
};

std::vector<Rendition> DefaultLadder();
std::vector<Preset> Presets();
bool IsValidPreset(std::string_view id);
Result<std::vector<Rendition>> LadderForPreset(std::string_view id);

using EncoderKind = std::string;  // "cpu", "nvenc", "qsv", "vaapi"

struct Encoder {
  EncoderKind kind;
  std::string codec;   // ffmpeg encoder name
  std::string device;  // VA-API device; empty: /dev/dri/renderD128
  std::string label;
  std::string family;  // codec produced

  std::vector<std::string> GlobalArgs() const;
  std::string UploadPrefix() const;
  std::string ScaleFilter(int height) const;
  // Options of a live variant's video stream (VOD outputs take OutputArgs).
  std::vector<std::string> ExtraVideoArgs(std::string_view index) const;
};

std::vector<std::string> OutputArgs(std::string_view codec, const Encoder& enc, std::string_view index,
                                    const RungEncode& s);
std::string CodecsTag(std::string_view codec, int height);
std::string RenditionMP4FileName(std::string_view rung_name);
// VOSTREL_PACKAGER_BIN, else packager on PATH, else beside the running program.
std::string ResolvePackagerBin();
int64_t ParseKbps(std::string_view s);
std::string DoubleBitrate(std::string_view s);
std::string ScaleFilterFor(std::string_view kind, int height);

// JSON of one rung and of a list of rungs (keys and omissions fixed).
std::string RenditionJSON(const Rendition& r);
std::string RenditionsJSON(const std::vector<Rendition>& rs);
// Decodes a JSON array of rungs; unknown keys are ignored.
Result<std::vector<Rendition>> ParseRenditions(std::string_view json);
Result<Rendition> ParseRendition(std::string_view json);

}  // namespace vostrel::transcode
