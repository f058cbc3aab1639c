#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "httpserver/server.h"
#include "store/queries.h"
#include "store/store.h"

// The helpers that read the database: settings switches, the operator audit
// log and API-key principals.
namespace vostrel::httpserver {

namespace {
// A switch value: {"enabled": bool}. nullopt when it does not decode.
std::optional<bool> decode_switch(const std::string& v) {
  try {
    auto j = nlohmann::json::parse(v);
    if (!j.is_object()) return std::nullopt;
    if (!j.contains("enabled") || j["enabled"].is_null()) return false;
    if (!j["enabled"].is_boolean()) return std::nullopt;
    return j["enabled"].get<bool>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

bool Server::requireEmailVerification(const Context& ctx) const {
  if (!deps_.Store) return true;
  auto v = deps_.Store->Queries.GetSetting(ctx, "platform.require_email_verification");
  if (!v || v->empty()) return true;
  auto s = decode_switch(*v);
  return s ? *s : true;
}

bool Server::boolSettingDefaultOn(const Context& ctx, const std::string& key) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  std::string val = v ? *v : "";
  if (val.empty()) return true;
  auto s = decode_switch(val);
  return s ? *s : true;
}

int64_t Server::intSettingDefault(const Context& ctx, const std::string& key, int64_t def) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  if (!v || v->empty()) return def;
  try {
    auto j = nlohmann::json::parse(*v);
    if (!j.is_number_integer()) return def;
    auto n = j.get<int64_t>();
    return n <= 0 ? def : n;
  } catch (const std::exception&) {
    return def;
  }
}

void Server::auditPlatform(Request& r, const std::string& action, const std::string& target) const {
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return;
  (void)deps_.Store->Queries.InsertPlatformAuditEvent(r.Context(), {*op, action, target, store::RawJSON{"{}"}, clientIP(r)});
}


std::optional<auth::Claims> Server::apiKeyClaims(Request& r, const std::string& key) {
  if (!deps_.Store) return std::nullopt;
  // vk_<env>_<id>_<secret>: four parts, the fourth keeps any further "_".
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto p = key.find('_', start);
    if (p == std::string::npos) return std::nullopt;
    parts.push_back(key.substr(start, p - start));
    start = p + 1;
  }
  parts.push_back(key.substr(start));
  if (parts[0] != "vk") return std::nullopt;
  std::string prefix = parts[0] + "_" + parts[1] + "_" + parts[2];
  auto row = deps_.Store->Queries.GetAPIKeyByPrefix(r.Context(), prefix);
  if (!row) return std::nullopt;
  if (!auth::VerifyAPIKey(key, row->key_hash)) return std::nullopt;
  auth::Claims c;
  c.UserID = row->id;
  c.TenantID = row->tenant_id;
  c.Role = "owner";
  for (auto& p : row->permissions)
    if (p == "readonly") c.Role = "viewer";
  (void)deps_.Store->Queries.TouchAPIKey(r.Context(), row->id);
  return c;
}

}  // namespace vostrel::httpserver
