/*
 * Turns a presented stream key into its owner and recording settings, and tells whether a key is
 * still active. A failed query and an unknown key give the caller the same empty answer. The
 * optional live check runs only after the hash has matched.
 */
#include "live/auth.h"

#include "capabilities/capabilities.h"
#include "streamkey/streamkey.h"

namespace vostrel::live {

std::optional<AuthResult> DBAuthenticator::Authenticate(const Context& ctx, std::string_view key) {
  std::string prefix(key.substr(0, 13));
  auto rows = admin_.queries.GetStreamKeysByPrefix(ctx, prefix);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (!streamkey::Matches(key, row.key_hash)) continue;
    // With no check set, every tenant passes; a refused one ends the search.
    if (live_ && !live_(ctx, row.tenant_id)) return std::nullopt;
    // Last use is informational: a failed touch never refuses a publisher.
    (void)admin_.queries.TouchStreamKey(ctx, row.id);
    return AuthResult{row.tenant_id, row.id, row.record, row.profile_id};
  }
  return std::nullopt;
}

Result<bool> DBAuthenticator::IsActive(const Context& ctx, const Uuid& key_id) {
  return admin_.queries.IsStreamKeyActive(ctx, key_id);
}

DBAuthenticator::LiveCheck CapabilityLiveCheck(store::Store admin) {
  return [admin = std::move(admin)](const Context& ctx, const Uuid& tenant) {
    auto caps = admin.queries.GetTenantCapabilities(ctx, tenant);
    return caps && capabilities::Has(caps->data, capabilities::kLive);
  };
}

}  // namespace vostrel::live
