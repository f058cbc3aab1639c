#pragma once
// HLS text: media playlists of packaged tracks and the master playlist.
#include <cstdint>
#include <string>
#include <vector>

#include "cmaf/options.h"
#include "cmaf/reader.h"

namespace vostrel::cmaf {

struct SegmentInfo {
  std::string path;       // relative to the working directory
  uint64_t duration = 0;  // as presented (after the edit list), in the track timescale
  uint64_t bytes = 0;
};

struct PackagedTrack {
  StreamDescriptor stream;
  TrackInfo info;
  std::string codec;  // RFC 6381 text
  std::vector<SegmentInfo> segments;

  uint64_t PeakBandwidth() const;
  uint64_t AverageBandwidth() const;
};

// URI of `target` as seen from the file `from` (both relative to the same
// directory), with "/" separators.
std::string RelativeUri(const std::string& from, const std::string& target);

// The EXT-X-TARGETDURATION of every media playlist of one master: the
// longest segment of all tracks, rounded to the nearest second (RFC 8216).
uint64_t TargetDuration(const std::vector<PackagedTrack>& tracks);

// Media playlist with the master's target duration. When encrypted, a
// SAMPLE-AES key line that names the key id only (the edge puts in its own
// key URL).
std::string MediaPlaylist(const PackagedTrack& track, uint64_t target_duration, bool encrypted,
                          const std::string& key_id_hex);

// Master playlist at `master_path` over all tracks.
std::string MasterPlaylist(const std::vector<PackagedTrack>& tracks, const std::string& master_path);

}  // namespace vostrel::cmaf
