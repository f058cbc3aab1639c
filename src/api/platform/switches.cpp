/*
 * Serves the operator's run-time platform settings, which are kept as text under fixed keys in the
 * store. The on/off switches share GetSwitch and SetSwitch, bound to a key when the routes are
 * mounted; maintenance, the signup read and the store numbers have handlers of their own. A change
 * is decoded, checked and stored, then a cache affected by it is dropped, and last come the audit
 * row and the answer. Reads fall back to a default when the stored text is missing or cannot be
 * decoded.
 */
#include "api/platform/switches.h"

#include <optional>

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "api/platform/common.h"
#include "playgate/playgate.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
// These are the keys of stored rows: renaming one makes its reads fall back to the default. They
// are not the audit actions, which can differ, as in worker.local_enabled and
// platform.worker.local_enabled.
constexpr const char* kMaintenance = "platform.maintenance";
constexpr const char* kPublicSignup = "platform.public_signup";
constexpr const char* kRequireVerify = "platform.require_email_verification";
constexpr const char* kLocalWorker = "worker.local_enabled";
constexpr const char* kLocalEdge = "edge.local_enabled";
constexpr const char* kParentWrites = "storage.parent_writes";
constexpr const char* kAbuseRatio = "store.abuse_ratio";
constexpr const char* kPowDifficulty = "store.pow_difficulty";

// Request bodies: a switch is set only by a body that says which way.
struct SwitchBody {
  // Optional, to tell a missing field from false: an unset value is refused with 400, while false
  // turns the switch off.
  std::optional<bool> enabled;
  VOSTREL_FIELDS(enabled)
};
struct MaintenanceRequest {
  std::optional<bool> enabled;
  std::string message;
  VOSTREL_FIELDS(enabled, message)
};
// The stored form, as GetMaintenance reads it back. Here enabled has a plain default, because a
// row without it can be taken as off.
struct MaintenanceBody {
  bool enabled = false;
  std::string message;
  VOSTREL_FIELDS(enabled, message)
};
// Both zeros lie outside the accepted ranges, so a field left unset fails the check in
// SetStoreSettings.
struct StoreSettingsBody {
  int64_t abuse_ratio = 0;
  int64_t pow_difficulty = 0;
  VOSTREL_FIELDS(abuse_ratio, pow_difficulty)
};

// The stored text; "" when missing or unreadable (both mean the default).
std::string Setting(store::Store& s, const Context& ctx, const char* key) {
  auto v = s.queries.GetSetting(ctx, key);
  return v ? *v : "";
}

// A positive integer setting, else def (values above the bounds are kept).
int64_t IntSetting(store::Store& s, const Context& ctx, const char* key, int64_t def) {
  // A bare number is valid JSON, so the text that SetStoreSettings writes parses here. "5" gives
  // 5; missing text, "abc", "0" and "-2" give def.
  auto j = wire::Parse(Setting(s, ctx, key));
  if (!j || !j->is_number()) return def;
  auto n = j->as_int();
  return n && *n > 0 ? *n : def;
}

void Saved(ResponseWriter& w) { kit::WriteJSON(w, 200, answers::Status{"saved"}); }
}  // namespace

// Binds a route either to a handler of its own or, through get and set, to the shared switch
// handlers. The lambdas keep this and the bare key and action pointers, so the group must outlive
// the routes, and both strings must be constants or literals.
void SwitchesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (SwitchesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto get = [this](const char* key) -> http::Handler {
    return [this, key](ResponseWriter& w, Request& r) { GetSwitch(w, r, key); };
  };
  auto set = [this](const char* key, const char* action) -> http::Handler {
    return [this, key, action](ResponseWriter& w, Request& r) { SetSwitch(w, r, key, action); };
  };
  const std::vector<http::Middleware> read{g.Operator()}, write{g.Operator(), Guards::CSRF()};
  routes.Handle("GET /v1/platform/maintenance", read, h(&SwitchesGroup::GetMaintenance));
  routes.Handle("PUT /v1/platform/maintenance", write, h(&SwitchesGroup::SetMaintenance));
  // Signup has its own read because its default comes from the configuration, but it is written
  // like the other switches.
  routes.Handle("GET /v1/platform/public-signup", read, h(&SwitchesGroup::GetPublicSignup));
  routes.Handle("PUT /v1/platform/public-signup", write, set(kPublicSignup, "platform.public_signup"));
  routes.Handle("GET /v1/platform/require-email-verification", read, get(kRequireVerify));
  routes.Handle("PUT /v1/platform/require-email-verification", write,
                set(kRequireVerify, "platform.require_email_verification"));
  routes.Handle("GET /v1/platform/workers/local", read, get(kLocalWorker));
  routes.Handle("PUT /v1/platform/workers/local", write, set(kLocalWorker, "platform.worker.local_enabled"));
  routes.Handle("GET /v1/platform/edges/local", read, get(kLocalEdge));
  routes.Handle("PUT /v1/platform/edges/local", write, set(kLocalEdge, "platform.edge.local_enabled"));
  routes.Handle("GET /v1/platform/storage/parent-writes", read, get(kParentWrites));
  routes.Handle("PUT /v1/platform/storage/parent-writes", write, set(kParentWrites, "platform.storage.parent_writes"));
  routes.Handle("GET /v1/platform/store/settings", read, h(&SwitchesGroup::GetStoreSettings));
  routes.Handle("PUT /v1/platform/store/settings", write, h(&SwitchesGroup::SetStoreSettings));
}

void SwitchesGroup::GetMaintenance(ResponseWriter& w, Request& r) {
  bool enabled = false;
  std::string message;
  if (auto v = Setting(*store_, r.Context(), kMaintenance); !v.empty()) {
    MaintenanceBody b;
    // The comma joins both assignments under the if, so text that does not decode leaves
    // maintenance off with no message.
    if (wire::DecodeBody(v, b)) enabled = b.enabled, message = b.message;
  }
  kit::WriteJSON(w, 200, answers::Maintenance{enabled, message});
}

void SwitchesGroup::SetMaintenance(ResponseWriter& w, Request& r) {
  MaintenanceRequest b;
  if (!kit::DecodeBody(r, b)) return kit::WriteError(w, 400, "invalid body");
  if (!b.enabled) return kit::WriteError(w, 400, "enabled is required");
  // The member names must match MaintenanceBody, which decodes this text again.
  std::string value = Json::Object({{"enabled", *b.enabled}, {"message", b.message}}).Dump();
  if (!store_->queries.SetSetting(r.Context(), {kMaintenance, value})) return kit::WriteError(w, 500, "save failed");
  // Dropped after the write: dropped before it, the cache could be refilled with the old value.
  // The notice follows for the same reason, so that whoever reacts to it finds the new one.
  if (maintenance_) maintenance_->Invalidate();
  if (notices_) notices_->Changed("maintenance");
  // The row says which way the switch went; the message is the operator's notice.
  kit::AuditPlatform(*store_, log_, r, "platform.maintenance", "",
                     Json::Object({{"enabled", *b.enabled}, {"message", b.message}}));
  Saved(w);
}

// Answers the value in force, whether a stored one overrides the default, and the default itself.
// With default true and a stored false that is false, true, true; with nothing stored it is true,
// false, true. Stored text that does not decode does not count as an override.
void SwitchesGroup::GetPublicSignup(ResponseWriter& w, Request& r) {
  bool enabled = public_signup_default_, overridden = false;
  if (auto v = Setting(*store_, r.Context(), kPublicSignup); !v.empty()) {
    if (auto s = wire::DecodeSwitch(v)) enabled = *s, overridden = true;
  }
  kit::WriteJSON(w, 200, answers::PublicSignup{enabled, overridden, public_signup_default_});
}

void SwitchesGroup::GetSwitch(ResponseWriter& w, Request& r, const char* key) {
  std::string v = Setting(*store_, r.Context(), key);
  // Unset or unreadable reads on, as every switch's reader takes it.
  bool enabled = v.empty() || wire::DecodeSwitch(v).value_or(true);
  kit::WriteJSON(w, 200, answers::Switch{enabled});
}

void SwitchesGroup::SetSwitch(ResponseWriter& w, Request& r, const char* key, const char* action) {
  SwitchBody b;
  if (!kit::DecodeBody(r, b)) return kit::WriteError(w, 400, "invalid body");
  if (!b.enabled) return kit::WriteError(w, 400, "enabled is required");
  if (!store_->queries.SetSetting(r.Context(), {key, Json::Object({{"enabled", *b.enabled}}).Dump()}))
    return kit::WriteError(w, 500, "save failed");
  // The view makes this a comparison of text; two const char pointers would compare addresses. Of
  // the keys handled here, parent writes is the one with a cache in this group.
  if (parent_writes_ && std::string_view(key) == kParentWrites) parent_writes_->Invalidate();
  kit::AuditPlatform(*store_, log_, r, action, "", Json::Object({{"enabled", *b.enabled}}));
  Saved(w);
}

// The defaults 3 and 18 apply separately, so one number may be stored while the other is still the
// default.
void SwitchesGroup::GetStoreSettings(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  kit::WriteJSON(
      w, 200,
      answers::StoreSettings{IntSetting(*store_, ctx, kAbuseRatio, 3), IntSetting(*store_, ctx, kPowDifficulty, 18)});
}

void SwitchesGroup::SetStoreSettings(ResponseWriter& w, Request& r) {
  StoreSettingsBody b;
  if (!kit::DecodeBody(r, b)) return kit::WriteError(w, 400, "invalid body");
  // Checked together before either is stored, so a bad pow_difficulty such as 29 also keeps
  // abuse_ratio from changing.
  if (b.abuse_ratio < 1 || b.pow_difficulty < 1 || b.pow_difficulty > 28)
    return kit::WriteError(w, 400, "abuse_ratio>=1, pow_difficulty 1..28");
  const Context& ctx = r.Context();
  // Written as plain digits, the form IntSetting reads. An audit row follows when both writes
  // succeed.
  if (!store_->queries.SetSetting(ctx, {kAbuseRatio, std::to_string(b.abuse_ratio)}) ||
      !store_->queries.SetSetting(ctx, {kPowDifficulty, std::to_string(b.pow_difficulty)}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.store.settings", "", Json::Object());
  Saved(w);
}

}  // namespace vostrel::api::platform
