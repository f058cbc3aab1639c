#pragma once
// Stream keys against the stored hashes. Look-ups run on the administrative
// store (the tenant is what is being looked for, so no tenant transaction);
// only the rows sharing the key's 13-character prefix are fetched and hashed.
#include <functional>
#include <optional>
#include <string_view>

#include "live/supervisor.h"
#include "store/store.h"

namespace vostrel::live {

class DBAuthenticator : public Authenticator, public Revalidator {
 public:
  using LiveCheck = std::function<bool(const Context&, const Uuid& tenant)>;
  explicit DBAuthenticator(store::Store admin) : admin_(std::move(admin)) {}
  // Refuses keys of tenants for which the check answers false.
  DBAuthenticator& WithLiveCheck(LiveCheck check) {
    live_ = std::move(check);
    return *this;
  }
  std::optional<AuthResult> Authenticate(const Context& ctx, std::string_view key) override;
  // True or false from the database; its errors come back as errors.
  Result<bool> IsActive(const Context& ctx, const Uuid& key_id) override;

 private:
  store::Store admin_;
  LiveCheck live_;
};

// The capability check of the live program: the tenant's "live" flag, false
// when it cannot be read.
DBAuthenticator::LiveCheck CapabilityLiveCheck(store::Store admin);

}  // namespace vostrel::live
