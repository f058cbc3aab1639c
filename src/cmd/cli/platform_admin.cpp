/*
 * Handles the platform-admin command, which writes an account straight to the database. The
 * dispatcher strips the subcommand and passes the remaining arguments to the create command, which
 * settles the database URL and password, opens a pool and has SeedPlatformAdmin look up, hash and
 * insert. Exit codes are 2 for bad usage, 1 for a failure while running, and 0 both when the
 * account was created and when it already existed.
 */
#include "platform_admin.h"

#include <sodium.h>

#include "auth/auth.h"
#include "config/config.h"
#include "db/db.h"
#include "flags.h"
#include "store/store.h"
#include "wire/base64.h"
#include "wire/text.h"

namespace vostrel::ops {

Result<bool> SeedPlatformAdmin(const Context& ctx, const store::Store* st, std::string_view email,
                               std::string_view password, std::string_view name) {
  if (!st || email.empty() || password.empty()) return Fail("ops: platform admin seed requires store, email, password");
  auto found = st->Queries.GetPlatformAdminByEmail(ctx, std::string(email));
  if (found) return false;
  // Only kNoRows means the address is free; any other lookup error ends here, so a database
  // failure is not mistaken for a missing account.
  if (!found.error().is(db::kNoRows)) return Wrap(found.error(), "ops: lookup platform admin");
  // Hashing waits until the lookup finds nothing, so a repeat run costs no hash and leaves the
  // existing password as it was.
  auto hash = auth::HashPassword(password);
  if (!hash) return Wrap(hash.error(), "ops: hash platform password");
  auto made = st->Queries.CreatePlatformAdmin(ctx, {std::string(email), *hash, std::string(name)});
  if (!made) return Wrap(made.error(), "ops: create platform admin");
  return true;
}

}  // namespace vostrel::ops

namespace vostrel::cli {
namespace {

// 24 random bytes as unpadded base64url: 32 characters.
Result<std::string> GeneratePassword() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Fail("sodium init failed");
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  return wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

}  // namespace

int cmdPlatformAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "platform-admin: missing subcommand (try: create)\n";
    return 2;
  }
  if (args[0] != "create") {
    err << "platform-admin: unknown subcommand " << wire::Quote(args[0]) << " (try: create)\n";
    return 2;
  }
  return cmdPlatformAdminCreate(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
}

int cmdPlatformAdminCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("platform-admin create", err);
  auto* email = fs.String("email", "", "email address for the platform admin (required)");
  auto* password = fs.String("password", "", "password (generated if empty)");
  auto* name = fs.String("name", "", "display name for the platform admin");
  auto* db_url = fs.String("db-url", "",
                           "database URL (default: VOSTREL_ADMIN_DATABASE_URL or VOSTREL_DATABASE_URL from environment)");
  if (!fs.Parse(args)) return 2;
  if (email->empty()) {
    err << "platform-admin create: --email is required\n";
    fs.PrintDefaults();
    return 2;
  }
  std::string url = *db_url;
  // An explicit --db-url skips loading the configuration, so a broken configuration cannot stop
  // the command then.
  if (url.empty()) {
    auto cfg = config::Load();
    if (!cfg) {
      err << "platform-admin create: load config: " << cfg.error().message() << "\n";
      return 1;
    }
    url = cfg->MigrateURL();
  }
  std::string pw = *password;
  bool generated = false;
  if (pw.empty()) {
    auto g = GeneratePassword();
    if (!g) {
      err << "platform-admin create: generate password: " << g.error().message() << "\n";
      return 1;
    }
    pw = *g;
    generated = true;
  }
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, url);
  if (!pool) {
    err << "platform-admin create: connect db: " << pool.error().message() << "\n";
    return 1;
  }
  auto st = store::New(*pool);
  // The result is kept so that the pool is closed on success and failure alike before either is
  // reported.
  auto created = ops::SeedPlatformAdmin(ctx, &st, *email, pw, *name);
  (*pool)->Close();
  if (!created) {
    err << "platform-admin create: " << created.error().message() << "\n";
    return 1;
  }
  if (*created) {
    // Printed only after an insert: for an existing account the generated password was never
    // stored and would not work.
    if (generated) out << "Generated password (save it now): " << pw << "\n";
    out << "platform admin created: " << *email << "\n";
  } else {
    out << "platform admin already exists: " << *email << "\n";
  }
  return 0;
}

}  // namespace vostrel::cli
