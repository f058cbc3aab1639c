#pragma once
// The edge's route groups (one file each), for the factory in groups.cpp.
#include <memory>
#include <string>

#include "edge/group.h"
#include "edge/store.h"

namespace vostrel::edge {

// HLS and DASH playlists and segments, thumbnails, subtitles, audio renditions.
std::unique_ptr<RouteGroup> NewPlaybackGroup(const Kit& kit);
// The AES key and the ClearKey licence.
std::unique_ptr<RouteGroup> NewKeysGroup(const Kit& kit);
// Live manifests, segments and keys from the installation's storage (direct
// mode; REQUIRES: resolver and backend); in broker mode the same routes
// answer 404.
std::unique_ptr<RouteGroup> NewLiveGroup(const Kit& kit, std::shared_ptr<Resolver> resolver,
                                         storage::BackendPtr backend);
std::unique_ptr<RouteGroup> NewUnservedLiveGroup(const Kit& kit);
// Clear MP4 and source downloads.
std::unique_ptr<RouteGroup> NewDownloadsGroup(const Kit& kit);
// Shared files of the file store; without a source of them the same route
// answers 502.
std::unique_ptr<RouteGroup> NewStoreGroup(const Kit& kit, std::shared_ptr<StoreSource> src, std::string cdn_secret);
std::unique_ptr<RouteGroup> NewUnservedStoreGroup(const Kit& kit);

}  // namespace vostrel::edge
