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
  const auto now = now_();
  if (now - pruned_ >= ttl_) {
    pruned_ = now;
    std::erase_if(m_, [&](const auto& kv) { return now >= kv.second.expires; });
  }
  m_[tenant] = Entry{*v, now + ttl_};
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
size_t Cache::Size() {
  std::lock_guard lk(mu_);
  return m_.size();
}
}  // namespace vostrel::tenantstatus
