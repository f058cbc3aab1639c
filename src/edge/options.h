#pragma once
// What an edge is built from; the mode follows from it (broker present:
// broker mode, else direct mode).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "edge/caches.h"
#include "edge/types.h"
#include "settingcache/settingcache.h"

namespace vostrel::edge {

class PlaybackDecision;
class StoreSource;

struct Options {
  std::string public_key;  // 32 raw bytes of the Ed25519 playback public key
  std::string base_url;    // trailing slashes are removed
  std::string cors_origin;
  bool trust_proxy = true;
  std::string cdn_secret;

  // Direct mode. Absent (tests of other concerns): a database of no rows,
  // a storage of no objects, no egress recorded (edge/absent.h).
  std::shared_ptr<Resolver> resolver;
  storage::BackendPtr backend;
  std::function<settingcache::MaintenanceState(const Context&)> maint;
  std::function<bool(const Context&)> local_edge;
  // Writes an egress usage row; must not block the request (the program
  // runs it on a short background task).
  std::function<void(const Uuid& tenant, const std::string& asset, int64_t bytes)> record_egress;

  // Broker mode (present means broker mode).
  std::shared_ptr<Broker> broker;

  // Shared files for /store/dl (edge/store.h); absent: that route answers 502.
  std::shared_ptr<StoreSource> store_files;

  // Whether an asset may play now (edge/playable.h), its source chosen by
  // mode; absent: every asset may (tests of other concerns).
  std::shared_ptr<PlaybackDecision> playback;

  // What maint and local_edge would answer, when that is known without
  // asking (their caches are fresh); unset: never known.
  std::function<std::optional<settingcache::MaintenanceState>()> maint_known;
  std::function<std::optional<bool>()> local_edge_known;
  // Direct mode keeps each asset's storage node and key this long, so that
  // a player's requests are answered from memory (0: nothing kept).
  std::chrono::milliseconds decision_ttl = std::chrono::seconds(30);
  // Rewritten media playlists are kept this long (0: read on every request),
  // within these bounds.
  std::chrono::milliseconds playlist_ttl = std::chrono::seconds(1);
  size_t playlist_cache_bytes = 64 << 20;
  size_t playlist_cache_entries = 8192;
  // Broker mode keeps the media segments it read through the API this long,
  // whole objects up to segment_cache_object bytes, segment_cache_bytes in
  // all (0: every segment read from the API).
  std::chrono::milliseconds segment_cache_ttl = std::chrono::seconds(10);
  size_t segment_cache_bytes = 128 << 20;
  size_t segment_cache_object = 8 << 20;

  // Tests: the clock of the IP-unbound cache and of the decisions.
  UnboundCache::Clock cache_clock;
};

}  // namespace vostrel::edge
