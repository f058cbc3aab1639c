/*
 * Gets locked-out people back in from the server's command line, by setting a new password for a
 * platform admin or by resetting the 2FA of an account. Both commands check their input first,
 * then connect and hold the connection in a Conn, whose destructor closes the pool on whichever
 * return is taken. The account is looked up before anything is written, and a lookup that finds
 * nobody ends with status 1. Wrong usage returns 2.
 */
#include "auth/auth.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "db/db.h"
#include "db/pool.h"
#include "ops/artefacts.h"
#include "ops/envfile.h"
#include "store/store.h"
#include "wire/text.h"

namespace vostrel::cli {
namespace {

// The connected store and a pool that closes when it goes out of scope.
struct Conn {
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<store::Store> st;
  // The body runs before the members are destroyed, so the pool is closed while the store still
  // exists. The unique_ptr member makes Conn impossible to copy, so the pool is not closed early
  // by a temporary copy going away.
  ~Conn() {
    if (pool) pool->Close();
  }
};

}  // namespace

int CmdAdminPasswordReset(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("admin-password-reset", err);
  auto* email = fs.String("email", "", "email of the platform super-admin whose password to reset (required)");
  auto password =
      fs.SecretString("password", "new password (optional; a strong one is generated and printed when omitted)");
  auto* db_url = fs.String("db-url", "", "database URL (default: VOSTREL_ADMIN_DATABASE_URL or VOSTREL_DATABASE_URL)");
  if (!fs.Parse(args)) return 2;
  // Trimmed for this test only: an address of nothing but spaces is refused, while the lookup
  // further down uses the text exactly as it was given.
  if (TrimSpace(*email).empty()) {
    err << "admin-password-reset: --email is required\n";
    fs.PrintDefaults();
    return 2;
  }
  auto given = ResolveSecret(password, StdIn());
  if (!given) {
    err << "admin-password-reset: " << given.error().message() << "\n";
    return 2;
  }
  std::string pw = *given;
  bool generated = false;
  // An empty password means that one is generated. The flag decides later whether it is printed,
  // and it also goes into the audit event.
  if (pw.empty()) {
    auto g = ops::GeneratePassword();
    if (!g) {
      err << "admin-password-reset: generate password: " << g.error().message() << "\n";
      return 1;
    }
    pw = *g;
    generated = true;
  }
  // Hashing comes before the connection, so a password that cannot be hashed leaves the database
  // untouched. Only the hash is passed to the update; the plain text stays in pw for the output at
  // the end.
  auto hash = auth::HashPassword(pw);
  if (!hash) {
    err << "admin-password-reset: hash password: " << hash.error().message() << "\n";
    return 1;
  }
  auto url = ChooseDatabaseURL(*db_url);
  if (!url) {
    err << "admin-password-reset: load config: " << url.error().message() << "\n";
    return 1;
  }
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, *url);
  if (!pool) {
    err << "admin-password-reset: connect db: " << pool.error().message() << "\n";
    return 1;
  }
  // From here on every return closes the pool through c, so the error paths below need no close of
  // their own.
  Conn c{*pool, std::make_unique<store::Store>(store::New(*pool))};
  auto admin = c.st->queries.GetPlatformAdminByEmail(ctx, *email);
  if (!admin) {
    err << "admin-password-reset: no platform admin found with email " << wire::Quote(*email) << "\n";
    return 1;
  }
  if (auto s = c.st->queries.SetPlatformAdminPassword(ctx, {admin->id, *hash}); !s) {
    err << "admin-password-reset: set password: " << s.error().message() << "\n";
    return 1;
  }
  // Builds a small JSON object by hand, for example {"generated":true,"via":"cli"}. That works
  // without escaping because only fixed text goes in; a value typed by the user would need it. The
  // password itself is left out.
  std::string meta = std::string("{\"generated\":") + (generated ? "true" : "false") + ",\"via\":\"cli\"}";
  if (auto a = c.st->queries.InsertPlatformAuditEvent(ctx, {.admin_id = admin->id,
                                                            .action = "platform.admin.password_reset",
                                                            .target = *email,
                                                            .metadata = store::RawJSON{meta},
                                                            .ip = "cli"});
      !a)
    err << "admin-password-reset: audit: " << a.error().message() << "\n";  // the reset itself stands
  out << "reset password for platform admin: " << *email << "\n";
  // A password the operator supplied is not repeated. A generated one is printed here and nowhere
  // else, and since the database got only its hash, it cannot be read back later.
  if (generated) {
    out << "generated password: " << pw << "\n";
    out << "store it securely and change it after logging in.\n";
  }
  return 0;
}

int CmdTotpReset(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("totp-reset", err);
  auto* email = fs.String("email", "", "email of the account whose 2FA to reset (required)");
  auto* tenant =
      fs.String("tenant", "", "slug of the tenant whose user to reset (required when several tenants have the email)");
  auto* db_url = fs.String("db-url", "", "database URL (default: VOSTREL_ADMIN_DATABASE_URL or VOSTREL_DATABASE_URL)");
  if (!fs.Parse(args)) return 2;
  if (TrimSpace(*email).empty()) {
    err << "totp-reset: --email is required\n";
    fs.PrintDefaults();
    return 2;
  }
  auto url = ChooseDatabaseURL(*db_url);
  if (!url) {
    err << "totp-reset: load config: " << url.error().message() << "\n";
    return 1;
  }
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, *url);
  if (!pool) {
    err << "totp-reset: connect db: " << pool.error().message() << "\n";
    return 1;
  }
  Conn c{*pool, std::make_unique<store::Store>(store::New(*pool))};

  // Decide the tenant user before anything is written: one e-mail may exist
  // in several tenants, and resetting an arbitrary one of them is wrong.
  auto users = c.st->queries.ListUsersByEmailGlobal(ctx, *email);
  if (!users) {
    err << "totp-reset: look up tenant users: " << users.error().message() << "\n";
    return 1;
  }
  // Stays empty when the named tenant has no such user, or when no tenant was named and the
  // address belongs to no tenant user. That is not yet an error, because a platform admin may
  // still match below.
  std::optional<store::UserByEmailRow> user;
  if (!tenant->empty()) {
    for (const auto& u : *users)
      if (u.tenant_slug == *tenant) user = u;
  } else if (users->size() == 1) {
    user = users->front();
  } else if (users->size() > 1) {
    std::string slugs;
    for (const auto& u : *users) slugs += (slugs.empty() ? "" : ", ") + u.tenant_slug;
    err << "totp-reset: " << users->size() << " tenant users have email " << wire::Quote(*email)
        << "; pass --tenant (one of: " << slugs << ")\n";
    return 1;
  }

  // Set once an account has been reset; if it is still false at the end, nothing matched and the
  // command fails.
  bool any = false;
  // With --tenant the caller means one tenant's user, so a platform admin with the same address is
  // left alone. Without it, both the admin and a sole tenant user are reset in one run.
  if (tenant->empty()) {
    if (auto admin = c.st->queries.GetPlatformAdminByEmail(ctx, *email)) {
      if (auto s = c.st->queries.SetPlatformAdminTOTP(ctx, {admin->id, "", false}); !s) {
        err << "totp-reset: clear platform admin 2fa: " << s.error().message() << "\n";
        return 1;
      }
      out << "reset 2FA for platform admin: " << *email << "\n";
      any = true;
    }
  }
  if (user) {
    // The update runs inside a transaction for the user's own tenant, and the query is given the
    // tenant id as well as the user id. It is separate from the admin's update above: if this one
    // fails, an admin reset already reported stands and the command still returns 1.
    auto s = c.st->WithTenantTx(ctx, user->tenant_id, [&](store::Queries& q) -> vostrel::Status {
      return q.SetUserTOTP(ctx, {user->id, user->tenant_id, "", false});
    });
    if (!s) {
      err << "totp-reset: clear user 2fa: " << s.error().message() << "\n";
      return 1;
    }
    out << "reset 2FA for tenant user: " << user->email;
    if (!tenant->empty() || users->size() > 1) out << " (tenant " << user->tenant_slug << ")";
    out << "\n";
    any = true;
  }
  // The message depends on what was searched: one tenant when --tenant was given, otherwise
  // platform admins and the users of all tenants.
  if (!any) {
    if (!tenant->empty())
      err << "totp-reset: no user with email " << wire::Quote(*email) << " in tenant " << wire::Quote(*tenant) << "\n";
    else err << "totp-reset: no account found with email " << wire::Quote(*email) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vostrel::cli
