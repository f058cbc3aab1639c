// Clear downloads of an asset: its MP4 renditions and its source file, each
// only where the playback answer offers it.
#include <cstdio>
#include <memory>
#include <string>

#include "edge/resolve.h"
#include "edge/routes/routes.h"
#include "storage/keys.h"

namespace vostrel::edge {

namespace {

// %q of a plain text: quotes, backslash escapes, \xNN for other bytes that are not printable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned, so one at or above 0x80 stays positive and fails the printable
  // test below instead of turning negative.
  for (unsigned char c : s) {
    // Tested before the printable range, since the quote (0x22) and the backslash (0x5c) both lie
    // inside it and would otherwise go out unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // A byte such as 0xC3 becomes the four characters \xc3, which with the terminating null take
      // five of the eight in buf.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Both handlers run the same sequence: admission, file name check, the offer for this token, the
// egress quota, then delivery. The mounted lambdas capture this, so the group has to outlive their
// use by the mux.
class DownloadsGroup : public RouteGroup {
 public:
  explicit DownloadsGroup(const Kit& kit) : k_(kit) {}

  Status Mount(http::Mux& mux) override {
    VOSTREL_TRY(HandleGet(mux, k_, "/mp4/{asset}/{file}", false,
                          [this](http::ResponseWriter& w, http::Request& r) { mp4(w, r); }));
    return HandleGet(mux, k_, "/source/{asset}/{file}", false,
                     [this](http::ResponseWriter& w, http::Request& r) { source(w, r); });
  }

 private:
  void mp4(http::ResponseWriter& w, http::Request& r);
  void source(http::ResponseWriter& w, http::Request& r);

  Kit k_;
};

void DownloadsGroup::mp4(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  // An empty result ends the request without writing anything here, so the refusal has to come
  // from Admit.
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  // Must stay ahead of the AssetKey call below, where the name from the URL becomes part of a
  // storage key.
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  if (!HasSuffix(file, ".mp4")) return http::Error(w, "not found", 404);
  // Only what the playback answer offers: a token opens the HLS, not this.
  auto dl = k_.source.Downloads(r.Context(), g->tenant, asset, r.Query("token"));
  if (!dl || !playtoken::OffersMP4(*dl)) return http::Error(w, "forbidden", 403);
  // Asked before any download header is set, so a 402 does not carry the attachment headers.
  if (k_.source.EgressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Cache-Control", "private, max-age=3600");
  // The saved name comes from the asset and not from the rendition: for asset a1, each file under
  // /mp4/a1/ is offered as "a1.mp4".
  w.Header().Set("Content-Disposition", "attachment; filename=" + Quote(asset + ".mp4"));
  k_.delivery.Deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, "mp4/" + file), {});
}

void DownloadsGroup::source(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string_view ctype;
  // .m4v and .mov are announced as video/mp4 too; a suffix outside these four ends in a 404 before
  // the source is asked.
  if (HasSuffix(file, ".mp4") || HasSuffix(file, ".m4v") || HasSuffix(file, ".mov")) ctype = "video/mp4";
  else if (HasSuffix(file, ".webm")) ctype = "video/webm";
  else return http::Error(w, "not found", 404);
  auto dl = k_.source.Downloads(r.Context(), g->tenant, asset, r.Query("token"));
  if (!dl || !playtoken::OffersSource(*dl)) return http::Error(w, "forbidden", 403);
  if (k_.source.EgressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  w.Header().Set("Content-Type", ctype);
  w.Header().Set("Cache-Control", "private, max-age=3600");
  // The file sits directly under the asset here, without the "mp4/" folder that the renditions
  // have.
  k_.delivery.Deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, file), {});
}

}  // namespace

std::unique_ptr<RouteGroup> NewDownloadsGroup(const Kit& kit) { return std::make_unique<DownloadsGroup>(kit); }

}  // namespace vostrel::edge
