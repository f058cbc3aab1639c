#pragma once
// The edge's request handler: its gates, the source chosen by mode (the
// database or the API's edge broker), object delivery and the route groups
// (edge/groups.h) that serve playback, keys, live streams, downloads and
// shared files.
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "edge/caches.h"
#include "edge/delivery.h"
#include "edge/gates.h"
#include "edge/group.h"
#include "edge/options.h"
#include "edge/resolve.h"
#include "edge/source.h"
#include "edge/types.h"
#include "http/mux.h"

namespace vostrel::edge {

class Handler {
 public:
  explicit Handler(Options o);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The route table: 12 playback and download patterns, their OPTIONS twins,
  // the shared-file download and /healthz.
  Status Register(http::Mux& mux);

  const Gates& gates() const { return gates_; }
  Result<GrantRef> verify(const http::Request& r, std::string_view asset) const { return gates_.verify(r, asset); }

 private:
  Options o_;
  Gates gates_;
  std::unique_ptr<Source> source_;
  Delivery delivery_;
  PlaylistCache playlists_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
};

}  // namespace vostrel::edge
