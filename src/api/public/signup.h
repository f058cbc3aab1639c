#pragma once
// Public signup and the public configuration switches: "/v1/auth/signup",
// "/v1/public/config". Built whatever is present: without the signup service
// (or with signup switched off) signup answers 404, as it does when off.
#include <string>
#include <string_view>

#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

// The platform setting "platform.require_email_verification" (on when
// unset, unreadable or without a store).
bool EmailVerificationRequired(const store::Store* store, const Context& ctx);

// The ports the live program listens on, as the console shows them; 0: off.
struct LiveIngestPorts {
  int rtmp = 0;
  int srt = 0;
};

class SignupGroup final : public RouteGroup {
 public:
  // store: absent, the settings are their defaults; signup: absent, no signup;
  // limiter: absent, no limits. public_signup: the switch when no setting says.
  // live: named in the public configuration for the console's Live page.
  SignupGroup(store::Store* store, const signup::Service* signup, const ratelimit::Limiter* limiter, bool public_signup,
              LiveIngestPorts live, logging::Logger log)
      : store_(store),
        signup_(signup),
        limiter_(limiter),
        public_signup_(public_signup),
        live_(live),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

  // A workspace name, "jane.doe@x" -> "Jane Doe" ("My Workspace" when nothing is left).
  static std::string DeriveNameFromEmail(std::string_view email);
  // A slug of the brand name with a random suffix; "" when it has under two characters.
  static std::string DeriveSlugFromBrand(std::string_view name);
  // A slug of the e-mail's local part (else "ws") with a random suffix.
  static std::string DeriveSlugFromEmail(std::string_view email);

 private:
  void Signup(http::ResponseWriter& w, http::Request& r);
  void PublicConfig(http::ResponseWriter& w, http::Request& r);
  // The platform setting "platform.public_signup", else the start-up switch.
  bool PublicSignupEnabled(const Context& ctx) const;

  store::Store* store_;
  const signup::Service* signup_;
  const ratelimit::Limiter* limiter_;
  bool public_signup_;
  LiveIngestPorts live_;
  logging::Logger log_;
};

}  // namespace vostrel::api
