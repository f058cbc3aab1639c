#pragma once
// Packaging: one input stream into an init segment and numbered media
// segments; a whole run writes the playlists after every stream succeeded.
#include <string>
#include <vector>

#include "base/error.h"
#include "cmaf/hls.h"
#include "cmaf/mp4.h"
#include "cmaf/options.h"

namespace vostrel::cmaf {

// Packages one stream; output paths are taken relative to the working
// directory.
Result<PackagedTrack> PackageStream(const StreamDescriptor& stream, const Protection& prot, double segment_duration);

// The whole command: all streams (in parallel), then media playlists, then
// the master playlist last.
Status Run(const Options& options);

}  // namespace vostrel::cmaf
