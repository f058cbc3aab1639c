#pragma once
// Small answers of the edge's routes: where a storage node delivers a key,
// the generated subtitle playlist, and the checks of a path's file name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "edge/types.h"

namespace vostrel::edge {

// The delivery URL of a key on its storage node, or none (then it is proxied).
std::optional<std::string> ResolveDelivery(const NodeDelivery& node, const std::string& key,
                                           const std::function<Result<std::string>()>& presign, Time now);

// The generated one-segment subtitle playlist.
std::string SubtitlePlaylist(double duration, std::string_view vtt_ref, std::string_view token);

// Keeps large buffers (rewritten playlists, copy buffers) in the heap rather
// than in fresh mappings each time: a mapping per answer costs page faults
// and cross-core TLB flushes. Call once at program start.
void TuneAllocator();

// A file name of one path segment: not empty, no "/", "\" or "..".
bool SafeSegment(std::string_view file);

}  // namespace vostrel::edge
