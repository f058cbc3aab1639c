/*
 * Turns a handler's request into one audit entry, adding the client address and the actor to the
 * caller's values.
 */
#include "api/acct.h"

#include "audit/audit.h"

namespace vostrel::api::acct {

void audit(const Server& s, Request& r, const Uuid& tenant, std::string_view action, std::string_view target,
           std::optional<wire::Json> metadata) {
  audit::Log(s.deps().Audit, r.Context(), action, target, clientIP(r), tenant, actorID(r), metadata);
}

}  // namespace vostrel::api::acct
