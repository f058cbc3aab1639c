#include "edge/groups.h"

#include "edge/routes/routes.h"

namespace vostrel::edge {

namespace {

// Routes choose their Cache-Control before the outcome is known (a segment's
// is a year), so an error answer would carry it too and a shared cache keep a
// 416 or a refusal as long: error answers are never stored.
class UncachedErrors final : public http::ResponseWriterWrapper {
 public:
  using ResponseWriterWrapper::ResponseWriterWrapper;
  void WriteHeader(int status) override {
    if (status >= 400 && !HeaderWritten()) Header().Set("Cache-Control", kNoStore);
    ResponseWriterWrapper::WriteHeader(status);
  }
};

}  // namespace

Status HandleGet(http::Mux& mux, const Kit& kit, const std::string& path, bool kept, http::Handler h) {
  bool starts_inline = kept && kit.source.StartsInline();
  VOSTREL_TRY(mux.Handle(
      "GET " + path,
      [starts_inline, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        // Lookups that may wait (database, broker, remote storage) run on a worker.
        if (!starts_inline && http::HandOff(w)) return;
        UncachedErrors answer(w);
        h(answer, r);
      },
      http::Runs::kInline));
  const Gates& gates = kit.gates;
  return mux.Handle(
      "OPTIONS " + path, [&gates](http::ResponseWriter& w, http::Request& r) { gates.preflight(w, r); },
      http::Runs::kInline);
}

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Options& o, const Kit& kit) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  out.push_back(NewPlaybackGroup(kit));
  out.push_back(NewKeysGroup(kit));
  // Live streams are read from the installation's storage only.
  out.push_back(o.broker ? NewUnservedLiveGroup(kit) : NewLiveGroup(kit, o.resolver, o.backend));
  out.push_back(NewDownloadsGroup(kit));
  out.push_back(o.store_files ? NewStoreGroup(kit, o.store_files, o.cdn_secret) : NewUnservedStoreGroup(kit));
  return out;
}

}  // namespace vostrel::edge
