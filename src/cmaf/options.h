#pragma once
// The packager's command line: stream descriptors and flags.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmaf/reader.h"

namespace vostrel::cmaf {

struct StreamDescriptor {
  std::string in;
  StreamKind kind = StreamKind::kVideo;
  std::string init_segment;
  std::string segment_template;  // holds "$Number$"
  std::string playlist_name;
  std::string hls_group_id;
  std::string hls_name;
  std::string language;  // ISO 639-2; empty: the input stream's own
};

struct Options {
  std::vector<StreamDescriptor> streams;
  bool encrypt = false;
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> key_id{};
  double segment_duration = 6.0;
  std::string master_playlist;  // empty: none written
};

// Parses the arguments after the program name. Anything not listed for the
// program is refused.
Result<Options> ParseArgs(const std::vector<std::string>& args);

// An output name must be relative and stay below the working directory.
Status CheckOutputPath(const std::string& what, const std::string& path);

// "$Number$" replaced by the decimal segment number.
std::string SegmentPath(const std::string& tmpl, uint32_t number);

Result<std::array<uint8_t, 16>> ParseHex16(const std::string& what, const std::string& hex);

}  // namespace vostrel::cmaf
