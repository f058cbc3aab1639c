#pragma once
// The tenant audit log: who did what inside a tenant, one row per Log call.
// Fire and forget: a failed write never reaches the caller.
#include <optional>
#include <string_view>

#include "audit/useragent.h"
#include "base/context.h"
#include "base/uuid.h"
#include "wire/json.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::audit {

class Logger {
 public:
  // A logger without a store writes nothing.
  explicit Logger(const store::Store* store = nullptr) : store_(store) {}

  // Records action on target by actor in tenant, from the client address ip.
  // The user agent comes from ctx (WithUserAgent). No metadata stores the
  // JSON null; an all-zero tenant or actor id is stored as NULL.
  void Log(const Context& ctx, std::string_view action, std::string_view target, std::string_view ip,
           const Uuid& tenant, const Uuid& actor, const std::optional<wire::Json>& metadata = std::nullopt) const;

 private:
  const store::Store* store_;
};

// Log on a logger that may be absent.
inline void Log(const Logger* l, const Context& ctx, std::string_view action, std::string_view target,
                std::string_view ip, const Uuid& tenant, const Uuid& actor,
                const std::optional<wire::Json>& metadata = std::nullopt) {
  if (l) l->Log(ctx, action, target, ip, tenant, actor, metadata);
}

}  // namespace vostrel::audit
