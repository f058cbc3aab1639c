// The AES key of an asset's HLS, and the ClearKey licence EME players ask for
// (GET, or the POST of a W3C licence request).
#include "edge/keys.h"

#include <algorithm>
#include <memory>
#include <string>

#include "edge/routes/routes.h"

namespace vostrel::edge {

namespace {

// A ClearKey licence request is a few key ids.
constexpr int64_t kMaxLicenceRequest = 16 << 10;

class KeysGroup : public RouteGroup {
 public:
  explicit KeysGroup(const Kit& kit) : k_(kit) {}

  Status Mount(http::Mux& mux) override {
    VOSTREL_TRY(
        HandleGet(mux, k_, "/key/{asset}", true, [this](http::ResponseWriter& w, http::Request& r) { key(w, r); }));
    VOSTREL_TRY(HandleGet(mux, k_, "/clearkey/{asset}", false,
                          [this](http::ResponseWriter& w, http::Request& r) { licence(w, r); }));
    // EME players post their licence request (W3C ClearKey) to the licence URL.
    return mux.Handle(
        "POST /clearkey/{asset}",
        [this](http::ResponseWriter& w, http::Request& r) {
          if (http::HandOff(w)) return;
          licence(w, r);
        },
        http::Runs::kInline);
  }

 private:
  void key(http::ResponseWriter& w, http::Request& r);
  void licence(http::ResponseWriter& w, http::Request& r);

  Kit k_;
};

void WriteKey(http::ResponseWriter& w, const std::string& hex, bool no_store) {
  auto key = DecodeKeyHex(hex);
  if (!key) return http::Error(w, "bad key", 500);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", no_store ? kNoStore : kImmutable);
  w.WriteHeader(200);
  (void)w.Write(*key);
}

void KeysGroup::key(http::ResponseWriter& w, http::Request& r) {
  if (k_.gates.Check(w, r)) return;
  std::string asset = r.PathValue("asset");
  auto v = k_.gates.verify(r, asset);
  const Granted* g = v ? v->get() : nullptr;
  if (g && !k_.gates.playable(w, r.Context(), *g)) return;
  if (!g) {
    auto u = AskSource(w, [&](Wait wait) { return k_.source.Unbound(r.Context(), asset, wait); });
    if (!u) return;
    if (!u->unbound) return http::Error(w, "forbidden", 403);
    if (!k_.gates.playable(w, r.Context(), u->tenant_id, asset)) return;
    return WriteKey(w, u->key_hex, false);
  }
  // The token names this asset: its ids were parsed when it was checked.
  if (!g->asset_id) return http::Error(w, "bad asset", 400);
  if (!g->tenant_id) return http::Error(w, "bad tenant", 400);
  auto hex = AskSource(w, [&](Wait wait) { return k_.source.Key(r, asset, *g->asset_id, *g->tenant_id, wait); });
  if (!hex) return;
  WriteKey(w, hex->first, hex->second);
}

void KeysGroup::licence(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset");
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!g->asset_id) return http::Error(w, "bad asset", 400);
  if (!g->tenant_id) return http::Error(w, "bad tenant", 400);
  // An EME player posts a licence request naming the key ids its media needs.
  std::optional<std::vector<std::string>> wanted;
  if (r.Method() == "POST") {
    r.SetBodyLimit(kMaxLicenceRequest);
    auto text = r.ReadAll();
    if (!text && r.BodyTooLarge()) return http::Error(w, "request body too large", 413);
    if (text) wanted = ParseClearKeyRequest(*text);
    if (!wanted) return http::Error(w, "bad licence request", 400);
  }
  auto hex = k_.source.LicenceKey(r, asset, *g->asset_id, *g->tenant_id);
  if (!hex) return Refuse(w, hex.error());
  auto key = DecodeKeyHex(*hex);
  if (!key) return http::Error(w, "bad key", 500);
  // The key id the packager wrote into the media, so that players can match it.
  std::string kid = DeriveKeyID(*hex);
  if (wanted && std::find(wanted->begin(), wanted->end(), kid) == wanted->end()) return http::Error(w, "no key", 404);
  std::string body = ClearKeyJwkSet(kid, *key);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", kNoStore);
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::unique_ptr<RouteGroup> NewKeysGroup(const Kit& kit) { return std::make_unique<KeysGroup>(kit); }

}  // namespace vostrel::edge
