#pragma once
// A route group of the edge: one area of its routes (playback, keys, live,
// downloads, shared files), built by the factory in groups.cpp from what the
// edge was built with, registering its routes into the mux.
#include <memory>
#include <string>

#include "base/error.h"
#include "edge/caches.h"
#include "edge/delivery.h"
#include "edge/gates.h"
#include "edge/source.h"
#include "http/mux.h"

namespace vostrel::edge {

// What the groups share; it outlives them.
struct Kit {
  std::string base_url;  // without trailing slashes
  const Gates& gates;
  Source& source;
  const Delivery& delivery;
  PlaylistCache& playlists;
};

class RouteGroup {
 public:
  virtual ~RouteGroup() = default;
  virtual Status Mount(http::Mux& mux) = 0;
};

// GET path and its OPTIONS twin. kept: the route asks nothing that may wait
// before it knows the answer is kept, so it may start on the I/O thread
// where the source allows; otherwise it moves to a worker first.
Status HandleGet(http::Mux& mux, const Kit& kit, const std::string& path, bool kept, http::Handler h);

}  // namespace vostrel::edge
