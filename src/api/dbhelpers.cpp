/*
 * Small Server helpers that read settings, write audit events and check a tenant capability. None
 * reports a failure to its caller: a setting falls back to its default, an audit event is skipped
 * and a capability counts as missing. The two setting readers use the store without testing for
 * it, so they need one configured.
 */
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/codec.h"
#include "api/server.h"
#include "tenantstatus/tenantstatus.h"
#include "tenant/tenant.h"
#include "capabilities/capabilities.h"
#include "audit/audit.h"
#include "store/queries.h"
#include "store/store.h"

// The helpers that read the database: settings switches, the operator audit
// log and API-key principals.
namespace vostrel::api {

namespace {
// A switch value: {"enabled": bool}. nullopt when it does not decode.
std::optional<bool> decode_switch(const std::string& v) {
  try {
    auto j = nlohmann::json::parse(v);
    if (!j.is_object()) return std::nullopt;
    // A missing or null flag is a valid "off", while a wrong type is undecodable: {} gives false,
    // {"enabled":"yes"} gives nullopt, which boolSettingDefaultOn turns into true.
    if (!j.contains("enabled") || j["enabled"].is_null()) return false;
    if (!j["enabled"].is_boolean()) return std::nullopt;
    return j["enabled"].get<bool>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

bool Server::boolSettingDefaultOn(const Context& ctx, const std::string& key) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  std::string val = v ? *v : "";
  // A failed read and an unset key both arrive here as an empty string and mean on.
  if (val.empty()) return true;
  auto s = decode_switch(val);
  return s ? *s : true;
}

int64_t Server::intSettingDefault(const Context& ctx, const std::string& key, int64_t def) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  if (!v || v->empty()) return def;
  try {
    auto j = nlohmann::json::parse(*v);
    // Only a JSON integer counts: 5.0 and "5" both give def.
    if (!j.is_number_integer()) return def;
    auto n = j.get<int64_t>();
    // Zero and negatives mean unset: with def 10, a stored 0 gives 10 and a stored 3 gives 3.
    return n <= 0 ? def : n;
  } catch (const std::exception&) {
    return def;
  }
}

void Server::auditPlatform(Request& r, const std::string& action, const std::string& target) const {
  // The event needs an operator id, so a request that carries none is not recorded.
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return;
  (void)deps_.Store->Queries.InsertPlatformAuditEvent(r.Context(), {*op, action, target, store::RawJSON{"{}"}, clientIP(r)});
}


void Server::auditTenant(Request& r, const std::string& action, const std::string& target,
                         const wire::Json* metadata) {
  if (!deps_.Audit) return;
  auto [tenant, ok] = tenant::FromContext(r.Context());
  if (!ok) return;
  std::optional<wire::Json> meta;
  if (metadata) meta = *metadata;
  audit::Log(deps_.Audit, r.Context(), action, target, clientIP(r), tenant, actorID(r), meta);
}

bool Server::tenantHasRenditionDownloads(const Context& ctx, const Uuid& tenant) {
  // No capability service and a failed lookup both answer false, so downloads are offered only on
  // a positive reading.
  if (!deps_.Capabilities) return false;
  auto caps = deps_.Capabilities->Status(ctx, tenant);
  if (!caps) return false;
  return capabilities::Has(*caps, capabilities::kRenditionDownloads);
}

}  // namespace vostrel::api
