// Live manifests, segments and keys, read from the installation's storage.
#include <memory>
#include <string>

#include "edge/keys.h"
#include "edge/resolve.h"
#include "edge/rewrite.h"
#include "edge/routes/routes.h"
#include "storage/keys.h"
#include "wire/times.h"

namespace vostrel::edge {

namespace {

// Playlists and manifests are read whole, rewritten for the request's token and written here,
// while segments go to the shared delivery unchanged. The mounted lambdas capture this, so the
// group must outlive their use.
class LiveGroup : public RouteGroup {
 public:
  LiveGroup(const Kit& kit, std::shared_ptr<Resolver> resolver, storage::BackendPtr backend)
      : k_(kit), resolver_(std::move(resolver)), backend_(std::move(backend)) {}

  Status Mount(http::Mux& mux) override {
    VOSTREL_TRY(HandleGet(mux, k_, "/live/{stream}/{file}", true,
                          [this](http::ResponseWriter& w, http::Request& r) { live(w, r); }));
    VOSTREL_TRY(HandleGet(mux, k_, "/time", true, [this](http::ResponseWriter& w, http::Request& r) { time(w, r); }));
    return HandleGet(mux, k_, "/livekey/{stream}", false,
                     [this](http::ResponseWriter& w, http::Request& r) { key(w, r); });
  }

 private:
  void live(http::ResponseWriter& w, http::Request& r);
  void key(http::ResponseWriter& w, http::Request& r);
  void time(http::ResponseWriter& w, http::Request& r);

  Kit k_;
  // Used by key() alone, to look up a stream's key.
  std::shared_ptr<Resolver> resolver_;
  // Read directly only for playlists and manifests, whose text has to be changed before it is
  // sent.
  storage::BackendPtr backend_;
};

void LiveGroup::live(http::ResponseWriter& w, http::Request& r) {
  // A true result means there is nothing left to do for this request, so the handler writes
  // nothing more.
  if (k_.gates.Check(w, r)) return;
  std::string stream = r.PathValue("stream"), file = r.PathValue("file");
  auto v = k_.gates.verify(r, stream);
  if (!v) return http::Error(w, "forbidden", 403);
  // Refers into what v holds, so v has to stay in scope for as long as g is used.
  const Granted& g = **v;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string folder;
  // The suffix picks the storage folder: master.m3u8 is looked up as hls/master.m3u8 and a .m4s
  // segment under dash/. Since other suffixes end in a 404, the code below has just these four to
  // tell apart.
  if (HasSuffix(file, ".m3u8") || HasSuffix(file, ".ts")) folder = "hls";
  else if (HasSuffix(file, ".mpd") || HasSuffix(file, ".m4s")) folder = "dash";
  else return http::Error(w, "not found", 404);
  std::string key = storage::LiveKey(g.tenant, stream, folder + "/" + file);
  std::string token = r.Query("token");
  if (HasSuffix(file, ".m3u8") || HasSuffix(file, ".mpd")) {
    // Comes before the read; on false the handler returns at once and neither reads nor writes the
    // body itself.
    if (!Delivery::ReadsLocally(w, backend_, key)) return;
    auto rd = backend_->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    std::string body = ReadWhole(**rd);
    (void)(*rd)->Close();
    bool mpd = HasSuffix(file, ".mpd");
    // The segments the manifest names are fetched with the same token.
    std::string out;
    // The token goes in first and the clock element is added to the result; time() verifies no
    // token. Among HLS files only the exact name master.m3u8 is treated as a master playlist. The
    // others get a key URL that repeats the token, because key() verifies it again.
    if (mpd) out = WithUTCTiming(RewriteDASHManifest(body, token), k_.base_url + "/time");
    else if (file == "master.m3u8") out = RewriteMasterPlaylist(body, token);
    else out = RewriteMediaPlaylist(body, k_.base_url + "/livekey/" + stream + "?token=" + token, token);
    w.Header().Set("Content-Type", mpd ? "application/dash+xml" : "application/vnd.apple.mpegurl");
    // The body holds this request's token and a live playlist keeps changing, so a stored copy
    // would be wrong for other viewers and soon out of date.
    w.Header().Set("Cache-Control", kNoStore);
    w.WriteHeader(200);
    // Taken before the write so that the difference meters what this write added: going from 0 to
    // 1500 bytes records 1500 for the tenant and stream.
    int64_t before = w.BytesWritten();
    (void)w.Write(out);
    k_.source.MeterEgress(g.tenant, stream, w.BytesWritten() - before);
    return;
  }
  if (HasSuffix(file, ".m4s")) {
    // The type is set on the response here and the last argument stays empty, whereas the .ts call
    // below passes its type as that argument.
    w.Header().Set("Content-Type", "video/iso.segment");
    return k_.delivery.Deliver(w, r, g.tenant, stream, false, key, {});
  }
  // Only .ts can reach this line, as the other three suffixes have returned by now.
  k_.delivery.Deliver(w, r, g.tenant, stream, false, key, "video/mp2t");
}

// The clock live manifests name (UTCTiming, http-xsdate): players place the
// live edge by it.
void LiveGroup::time(http::ResponseWriter& w, http::Request& r) {
  // The gate check is all this route asks for: no stream is named and no token verified.
  if (k_.gates.Check(w, r)) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // A cached answer would hand players a past time and shift their idea of the live edge.
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  (void)w.Write(wire::FormatRFC3339Nano(Now()));
}

void LiveGroup::key(http::ResponseWriter& w, http::Request& r) {
  if (k_.gates.Check(w, r)) return;
  std::string stream = r.PathValue("stream");
  auto v = k_.gates.verify(r, stream);
  if (!v) return http::Error(w, "forbidden", 403);
  const Granted& g = **v;
  // The grant was checked against the path text, but the key lookup takes a parsed id, so a stream
  // name that is not a UUID ends here with a 400.
  auto sid = Uuid::Parse(stream);
  if (!sid) return http::Error(w, "bad stream", 400);
  if (!g.tenant_id) return http::Error(w, "bad tenant", 400);
  auto hex = resolver_->LiveKeyHex(r.Context(), *sid, *g.tenant_id);
  if (!hex) return http::Error(w, "no key", 404);
  // Decoded before any header is set, so a malformed key can still be answered with a 500. The
  // player receives the raw key bytes, not the hex text.
  auto key = DecodeKeyHex(*hex);
  if (!key) return http::Error(w, "bad key", 500);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  (void)w.Write(*key);
}

// Without the installation's storage the live routes are there, and answer
// 404 past the gates.
class UnservedLiveGroup : public RouteGroup {
 public:
  explicit UnservedLiveGroup(const Kit& kit) : k_(kit) {}
  Status Mount(http::Mux& mux) override {
    // One handler serves both routes; the gates run first, so a request they stop never gets the
    // 404.
    auto none = [this](http::ResponseWriter& w, http::Request& r) {
      if (k_.gates.Check(w, r)) return;
      http::Error(w, "not found", 404);
    };
    // Same patterns as in LiveGroup, except that /time is not mounted here.
    VOSTREL_TRY(HandleGet(mux, k_, "/live/{stream}/{file}", true, none));
    return HandleGet(mux, k_, "/livekey/{stream}", false, none);
  }

 private:
  Kit k_;
};

}  // namespace

std::unique_ptr<RouteGroup> NewLiveGroup(const Kit& kit, std::shared_ptr<Resolver> resolver,
                                         storage::BackendPtr backend) {
  return std::make_unique<LiveGroup>(kit, std::move(resolver), std::move(backend));
}

std::unique_ptr<RouteGroup> NewUnservedLiveGroup(const Kit& kit) { return std::make_unique<UnservedLiveGroup>(kit); }

}  // namespace vostrel::edge
