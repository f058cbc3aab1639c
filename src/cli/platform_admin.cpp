/*
 * Creates accounts straight in the database from the command line: a platform admin, or a tenant
 * together with its owner. Both commands take the same path: parse the flags, choose the database
 * URL, take or generate a password, connect, seed through ops, close the pool, then report. Wrong
 * usage returns 2 and a failure while running returns 1. An account that already exists counts as
 * success and returns 0, so an installation script can repeat either command.
 */
#include "ops/platform_admin.h"

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "config/config.h"
#include "db/db.h"
#include "ops/artefacts.h"
#include "ops/seed.h"
#include "store/store.h"
#include "wire/base64.h"
#include "wire/text.h"

namespace vostrel::cli {

int CmdPlatformAdminCreate(const Args& args, std::ostream& out, std::ostream& err);

int CmdPlatformAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The empty check must come first: args[0] below, and args.begin() + 1 in the call at the end,
  // both need at least one element.
  if (args.empty()) {
    err << "platform-admin: missing subcommand (try: create)\n";
    return 2;
  }
  if (args[0] != "create") {
    err << "platform-admin: unknown subcommand " << wire::Quote(args[0]) << " (try: create)\n";
    return 2;
  }
  return CmdPlatformAdminCreate(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
}

int CmdPlatformAdminCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("platform-admin create", err);
  auto* email = fs.String("email", "", "email address for the platform admin (required)");
  auto password = fs.SecretString("password", "password (generated if empty)");
  auto* name = fs.String("name", "", "display name for the platform admin");
  auto* db_url = fs.String(
      "db-url", "", "database URL (default: VOSTREL_ADMIN_DATABASE_URL or VOSTREL_DATABASE_URL from environment)");
  // The pointers from fs.String hold their defaults until Parse has run, so the flags are read
  // only after this line.
  if (!fs.Parse(args)) return 2;
  if (email->empty()) {
    err << "platform-admin create: --email is required\n";
    fs.PrintDefaults();
    return 2;
  }
  // The URL and the password are settled before the connection is opened, so a bad configuration
  // or secret ends the command with the database untouched.
  auto url = ChooseDatabaseURL(*db_url);
  if (!url) {
    err << "platform-admin create: load config: " << url.error().message() << "\n";
    return 1;
  }
  auto given = ResolveSecret(password, StdIn());
  if (!given) {
    err << "platform-admin create: " << given.error().message() << "\n";
    return 1;
  }
  std::string pw = *given;
  bool generated = false;
  // An empty password, given or left out, asks for a generated one. The generated flag is kept
  // because only such a password may be printed: one the caller supplied is never echoed.
  if (pw.empty()) {
    auto g = ops::GeneratePassword();
    if (!g) {
      err << "platform-admin create: generate password: " << g.error().message() << "\n";
      return 1;
    }
    pw = *g;
    generated = true;
  }
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, *url);
  if (!pool) {
    err << "platform-admin create: connect db: " << pool.error().message() << "\n";
    return 1;
  }
  auto st = store::New(*pool);
  // The result holds two answers: whether seeding failed, and, if it did not, whether an account
  // was created (true) or was there before (false). The pool is closed before either is looked at,
  // so the error return below needs no close of its own.
  auto created = ops::SeedPlatformAdmin(ctx, &st, *email, pw, *name);
  (*pool)->Close();
  if (!created) {
    err << "platform-admin create: " << created.error().message() << "\n";
    return 1;
  }
  // The generated password is shown only when the account was really created. For an existing
  // account it was never stored, and printing it would make the operator believe that it works.
  if (*created) {
    if (generated) out << "Generated password (save it now): " << pw << "\n";
    out << "platform admin created: " << *email << "\n";
  } else {
    out << "platform admin already exists: " << *email << "\n";
  }
  return 0;
}

// A tenant with a verified owner, for seeding a fresh installation (no mail
// goes out, unlike a signup). Running it again changes nothing.
int CmdTenant(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The empty test stands on the left of ||, so args[0] is not touched when there are no
  // arguments. The inner test then picks the message.
  if (args.empty() || args[0] != "create") {
    if (args.empty()) err << "tenant: missing subcommand (try: create)\n";
    else err << "tenant: unknown subcommand " << wire::Quote(args[0]) << " (try: create)\n";
    return 2;
  }
  FlagSet fs("tenant create", err);
  auto* name = fs.String("name", "", "tenant name (required)");
  auto* slug = fs.String("slug", "", "tenant slug (required)");
  auto* email = fs.String("email", "", "owner's email address (required)");
  auto password = fs.SecretString("password", "owner's password (generated if empty)");
  auto* db_url = fs.String(
      "db-url", "", "database URL (default: VOSTREL_ADMIN_DATABASE_URL or VOSTREL_DATABASE_URL from environment)");
  // Drops the word "create" that was checked above, so the flag parser sees the flags alone.
  if (!fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;
  if (name->empty() || slug->empty() || email->empty()) {
    err << "tenant create: --name, --slug and --email are required\n";
    fs.PrintDefaults();
    return 2;
  }
  // The slug is checked before any secret is read or connection opened. A bad one counts as wrong
  // usage and returns 2, with the rule and the quoted value in the message.
  if (!ops::ValidTenantSlug(*slug)) {
    err << "tenant create: " << ops::kTenantSlugRule << ", got " << wire::Quote(*slug) << "\n";
    return 2;
  }
  auto url = ChooseDatabaseURL(*db_url);
  if (!url) {
    err << "tenant create: load config: " << url.error().message() << "\n";
    return 1;
  }
  auto given = ResolveSecret(password, StdIn());
  if (!given) {
    err << "tenant create: " << given.error().message() << "\n";
    return 1;
  }
  std::string pw = *given;
  bool generated = false;
  // Same rule as in platform-admin create: an empty password means generate one and remember that
  // it has to be shown.
  if (pw.empty()) {
    auto g = ops::GeneratePassword();
    if (!g) {
      err << "tenant create: generate password: " << g.error().message() << "\n";
      return 1;
    }
    pw = *g;
    generated = true;
  }
  auto ctx = Context::Background();
  auto pool = db::Connect(ctx, *url);
  if (!pool) {
    err << "tenant create: connect db: " << pool.error().message() << "\n";
    return 1;
  }
  auto st = store::New(*pool);
  auto created = ops::SeedOwner(ctx, &st, *name, *slug, *email, pw, true);
  (*pool)->Close();
  if (!created) {
    err << "tenant create: " << created.error().message() << "\n";
    return 1;
  }
  // Nothing was created, so this returns before the generated password could be printed. The
  // status is 0 because finding the owner in place is the expected outcome of a second run.
  if (!*created) {
    out << "tenant owner already exists: " << *email << " (" << *slug << ")\n";
    return 0;
  }
  if (generated) out << "Generated password (save it now): " << pw << "\n";
  out << "tenant created: " << *slug << ", owner " << *email << "\n";
  return 0;
}

}  // namespace vostrel::cli
