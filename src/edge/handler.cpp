#include "edge/handler.h"

#include "base/strings.h"
#include "edge/absent.h"
#include "edge/groups.h"

namespace vostrel::edge {

namespace {

// A direct-mode edge built without a database, storage or egress recorder
// gets empty ones here, so that neither its source nor its routes check for
// one on a request.
Options WithDirectServices(Options o) {
  if (o.broker) return o;
  if (!o.resolver) o.resolver = NoDatabase();
  if (!o.backend) o.backend = NoStorage();
  if (!o.record_egress) o.record_egress = [](const Uuid&, const std::string&, int64_t) {};
  return o;
}

}  // namespace

Handler::Handler(Options o)
    : o_(WithDirectServices(std::move(o))),
      gates_(o_),
      source_(NewSource(o_, gates_)),
      delivery_(*source_),
      playlists_(o_.playlist_ttl, o_.playlist_cache_bytes, o_.playlist_cache_entries) {
  o_.base_url = std::string(TrimSlashes(o_.base_url));
  groups_ = BuildGroups(o_, Kit{o_.base_url, gates_, *source_, delivery_, playlists_});
}

Status Handler::Register(http::Mux& mux) {
  for (const auto& g : groups_) VOSTREL_TRY(g->Mount(mux));
  return mux.Handle(
      "GET /healthz",
      [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write("{\"status\":\"ok\"}");
      },
      http::Runs::kInline);
}

}  // namespace vostrel::edge
