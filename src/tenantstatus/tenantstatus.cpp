#include "tenantstatus/tenantstatus.h"

namespace vostrel::tenantstatus {
Result<std::string> Cache::Status(const Context& ctx, const Uuid& tenant) {
  {
    std::lock_guard lk(mu_);
    auto it = m_.find(tenant);
    if (it != m_.end() && now_() < it->second.expires) return it->second.status;
  }
  auto v = fetch_(ctx, tenant);
  if (!v) return Fail(v.error());
  std::lock_guard lk(mu_);
  m_[tenant] = Entry{*v, now_() + ttl_};
  return *v;
}
std::optional<std::string> Cache::Known(const Uuid& tenant) {
  std::lock_guard lk(mu_);
  auto it = m_.find(tenant);
  if (it != m_.end() && now_() < it->second.expires) return it->second.status;
  return std::nullopt;
}
void Cache::Invalidate(const Uuid& tenant) {
  std::lock_guard lk(mu_);
  m_.erase(tenant);
}
}  // namespace vostrel::tenantstatus
