/*
 * Provisions tenants and mails one-time links for verifying an address or resetting a password.
 * Each mailing method follows the same order: make a token, store its hash with an expiry in a
 * tenant transaction, then mail the raw token inside a link. Storing comes first, so a link that
 * goes out already has its row. Signup differs from the other two once the tenant exists, since
 * some later failures are logged or ignored there instead of returned. The service holds no
 * mutable state of its own between calls.
 */
#include "signup/signup.h"

#include "auth/auth.h"
#include "auth/codec.h"
#include "email/email.h"
#include "ops/seed.h"
#include "store/store.h"

namespace vostrel::signup {

// An empty string from the generator is the failure signal and must be caught here, or its hash
// would be stored as if it were a usable token.
Result<LinkToken> Token() {
  std::string t = auth::RandToken(32);
  if (t.empty()) return Fail("signup: random source failed");
  return LinkToken{t, HashToken(t)};
}

std::string HashToken(std::string_view token) { return auth::detail::SHA256Hex(token); }

// An empty clock falls back to the real one, so now_ is callable in every method; a supplied clock
// moves the expiry times.
Service::Service(const store::Store* store, std::shared_ptr<email::Sender> sender, std::string base_url,
                 std::optional<logging::Logger> logger, std::function<Time()> clock)
    : store_(store),
      sender_(std::move(sender)),
      base_url_(std::move(base_url)),
      logger_(std::move(logger)),
      now_(clock ? std::move(clock) : std::function<Time()>(&vostrel::Now)) {}

// Without a sender this reports success, so callers carry on as if the mail had gone out.
Status Service::send(std::string_view to, std::string_view subject, std::string_view body) const {
  if (!sender_) return Ok();
  return sender_->Send(to, subject, body);
}

Result<std::string> Service::Signup(const Context& ctx, std::string_view name, std::string_view slug,
                                    std::string_view email, std::string_view password,
                                    std::string_view whatsapp) const {
  auto tid = ops::SignupTenant(ctx, store_, name, slug, email, password, false);
  if (!tid) {
    // The provisioning error is translated to this module's own kind, so callers can test for
    // kSlugTaken without knowing ops.
    if (tid.error().is(ops::kTenantSlugExists)) return Fail(Error(kSlugTaken.name, &kSlugTaken));
    return Wrap(tid.error(), "signup: provision");
  }
  const Uuid tenant = *tid;
  auto caps = store_->queries.SetTenantCapabilities(
      ctx, {.id = tenant, .capabilities = store::RawJSON{std::string(ops::kDefaultCapabilities)}});
  // The tenant already exists at this point, so a failure is only logged and signup goes on.
  if (!caps && logger_)
    logger_->Warn("signup: failed to seed default capabilities",
                  {{"tenant_id", tenant.String()}, {"err", caps.error().message()}});
  if (!whatsapp.empty()) {
    // optional contact: the account stands without it
    (void)store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
      return q.SetTenantWhatsApp(ctx, {.id = tenant, .whatsapp = std::string(whatsapp)});
    });
  }
  auto tok = Token();
  if (!tok) return Wrap(tok.error(), "signup: token");
  auto stored = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // Provisioning hands back only the tenant id, so the owner's id is looked up by address before
    // the token row can refer to it.
    VOSTREL_ASSIGN(auto owner, q.GetUserByEmail(ctx, {.tenant_id = tenant, .email = std::string(email)}));
    VOSTREL_TRY(q.CreateEmailVerification(
        ctx, {.tenant_id = tenant, .user_id = owner.id, .token_hash = tok->stored, .expires_at = now_() + kVerifyTTL}));
    return Ok();
  });
  if (!stored) return Wrap(stored.error(), "signup: store token");
  // The lifetime in the text is written by hand and has to change together with kVerifyTTL.
  std::string body = "Welcome to Vostrel!\n\nVerify your email to activate your account:\n" + base_url_ +
                     "/verify?token=" + tok->token + "\n\nThis link expires in 24 hours.";
  // A mail failure does not fail the signup, because account and token are already stored;
  // ResendVerification can send another link.
  if (auto s = send(email, "Verify your Vostrel account", body); !s && logger_)
    logger_->Warn("signup verification email failed", {{"email", std::string(email)}, {"err", s.error().message()}});
  return std::string(slug);
}

Status Service::ResendVerification(const Context& ctx, const Uuid& tenant, const Uuid& user,
                                   std::string_view email) const {
  auto tok = Token();
  if (!tok) return Wrap(tok.error(), "resend: token");
  auto stored = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateEmailVerification(
        ctx, {.tenant_id = tenant, .user_id = user, .token_hash = tok->stored, .expires_at = now_() + kVerifyTTL}));
    return Ok();
  });
  if (!stored) return Wrap(stored.error(), "resend: store token");
  std::string body = "Verify your Vostrel account:\n" + base_url_ + "/verify?token=" + tok->token +
                     "\n\nThis link expires in 24 hours.";
  // Unlike in Signup, a failed send is returned: the mail is the whole purpose of this call. The
  // token row stays stored even then.
  if (auto s = send(email, "Verify your Vostrel account", body); !s) return Wrap(s.error(), "resend: send");
  return Ok();
}

// Does not look the user up: the caller supplies matching tenant, user and address. The row
// expires after kResetTTL, which the mail's wording repeats by hand.
Status Service::PasswordReset(const Context& ctx, const Uuid& tenant, const Uuid& user, std::string_view email) const {
  auto tok = Token();
  if (!tok) return Wrap(tok.error(), "pwreset: token");
  auto stored = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreatePasswordReset(
        ctx, {.tenant_id = tenant, .user_id = user, .token_hash = tok->stored, .expires_at = now_() + kResetTTL}));
    return Ok();
  });
  if (!stored) return Wrap(stored.error(), "pwreset: store token");
  std::string body = "We received a request to reset your Vostrel password.\n\nReset it here:\n" + base_url_ +
                     "/reset-password?token=" + tok->token +
                     "\n\nThis link expires in 1 hour. If you didn't request this, you can ignore this email.";
  if (auto s = send(email, "Reset your Vostrel password", body); !s) return Wrap(s.error(), "pwreset: send");
  return Ok();
}

}  // namespace vostrel::signup
