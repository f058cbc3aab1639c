#pragma once
// Queries of the connection's session.
#include "store/family.h"

namespace vostrel::store {

class SessionQueries : public Family<SessionQueries> {
 public:
  // The tenant setting of the current connection: NULL on a fresh one, '' after a tenant transaction.
  Result<std::optional<std::string>> CurrentTenantSetting(const Context& ctx) const;
};

}  // namespace vostrel::store
