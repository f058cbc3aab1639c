// The signup service and link tokens on a real database.
#include "signup/signup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "email/email.h"
#include "store_a/qa_support.h"

namespace vostrel {
namespace {

using namespace std::chrono;
using qa::bg;
using qa::must;

// Runs the signup service with a sender that keeps its mails, takes the token out of the mailed
// link and finds the database row by the token's hash. The service gets a clock that returns the
// test's own now, so link lifetimes can be compared to the second. The tests also show who learns
// of a failed mail: signup still succeeds, while resend and reset return the error.
struct Mail {
  std::string to, subject, body;
};
class FakeSender : public email::Sender {
 public:
  // Stores the mail before it looks at fail, so the link of a refused mail can still be read from
  // mails.
  Status Send(std::string_view to, std::string_view subject, std::string_view body) override {
    std::lock_guard lk(mu);
    mails.push_back({std::string(to), std::string(subject), std::string(body)});
    if (fail) return Fail("smtp: refused");
    return Ok();
  }
  std::mutex mu;
  std::vector<Mail> mails;
  bool fail = false;
};

// Returns the token of the first link to that path, or "" when there is none. The path goes into
// the pattern as it is, so it must not contain characters with a meaning in a regex.
std::string tokenOf(const std::string& body, const std::string& path) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("https://app\\.test" + path + "\\?token=([A-Za-z0-9_-]+)"))) return "";
  return m[1];
}

TEST(Signup, LinkTokens) {
  auto a = must(signup::Token()), b = must(signup::Token());
  EXPECT_NE(a.token, b.token);
  // regex_match must fit the whole string: exactly 43 characters, all of which can stand in a URL
  // without escaping.
  EXPECT_TRUE(std::regex_match(a.token, std::regex("[A-Za-z0-9_-]{43}")));
  // The pair belongs together: token goes into the link and stored into the database, so a lookup
  // has to hash what the link carries.
  EXPECT_EQ(a.stored, signup::HashToken(a.token));
  // SHA-256 of "abc".
  EXPECT_EQ(signup::HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Signup, SignupMailsALinkThatIsStoredHashed) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  auto sender = std::make_shared<FakeSender>();
  Time now = Now();
  // The lambda captures now by reference and now isn't changed, so the service and the expiry
  // check below count from the same instant.
  signup::Service svc(&st, sender, "https://app.test", std::nullopt, [&] { return now; });
  std::string slug = "su-" + Uuid::New().String().substr(0, 8);
  std::string email = slug + "@example.com";
  EXPECT_EQ(must(svc.Signup(bg(), "Brand", slug, email, "pw-12345", "447700900123")), slug);
  auto tenant = must(st.queries.GetTenantBySlug(bg(), slug));
  EXPECT_EQ(tenant.name, "Brand");
  EXPECT_EQ(tenant.capabilities.data, "{\"store\": true, \"stream\": false}");

  ASSERT_EQ(sender->mails.size(), 1u);
  // Refers into the vector, which may move its elements when another mail is added, so m is read
  // only before the next send.
  const Mail& m = sender->mails[0];
  EXPECT_EQ(m.to, email);
  EXPECT_EQ(m.subject, "Verify your Vostrel account");
  std::string tok = tokenOf(m.body, "/verify");
  EXPECT_EQ(m.body,
            "Welcome to Vostrel!\n\nVerify your email to activate your account:\nhttps://app.test/verify?token=" + tok +
                "\n\nThis link expires in 24 hours.");
  auto row = must(st.queries.GetEmailVerificationByHash(bg(), signup::HashToken(tok)));
  EXPECT_EQ(row.tenant_id, tenant.id);
  // 24 * 3600 = 86400 seconds, the same lifetime the mail text promises.
  EXPECT_EQ(duration_cast<seconds>(row.expires_at - now).count(), 24 * 3600);
  // Searches the hash column for the plain token, which must match no row.
  EXPECT_EQ(qa::scalar<int64_t>(st.queries.db(), "SELECT count(*) FROM email_verifications WHERE token_hash = $1", tok),
            0);  // the token itself is never stored

  // A taken slug has its own identity; a failed mail does not fail signup.
  auto taken = svc.Signup(bg(), "B", slug, "other-" + email, "pw-12345", "");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(signup::kSlugTaken));
  sender->fail = true;
  // A fresh slug and e-mail, so the failing sender is the only thing that could stop this signup.
  std::string slug2 = slug + "-b";
  EXPECT_TRUE(svc.Signup(bg(), "B", slug2, "b-" + email, "pw-12345", "").has_value());
}

TEST(Signup, ResendAndResetLinks) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  auto sender = std::make_shared<FakeSender>();
  Time now = Now();
  signup::Service svc(&st, sender, "https://app.test", std::nullopt, [&] { return now; });
  Uuid tenant = qa::NewTenant(st.queries, "rs");
  Uuid user;
  // The user is created directly instead of by Signup, so no mail has been sent yet and the first
  // resend is mails[0].
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    user = must(q.CreateUser(bg(), {.tenant_id = tenant,
                                    .email = "r@x.test",
                                    .password_hash = "h",
                                    .name = "n",
                                    .role = "owner",
                                    .email_verified = false}))
               .id;
  });
  // Two calls give two tokens and two rows; the second doesn't cancel the first.
  must(svc.ResendVerification(bg(), tenant, user, "r@x.test"));
  must(svc.ResendVerification(bg(), tenant, user, "r@x.test"));
  ASSERT_EQ(sender->mails.size(), 2u);
  std::string t1 = tokenOf(sender->mails[0].body, "/verify"), t2 = tokenOf(sender->mails[1].body, "/verify");
  EXPECT_EQ(sender->mails[0].body,
            "Verify your Vostrel account:\nhttps://app.test/verify?token=" + t1 + "\n\nThis link expires in 24 hours.");
  // Both links stay valid.
  EXPECT_TRUE(st.queries.GetEmailVerificationByHash(bg(), signup::HashToken(t1)).has_value());
  EXPECT_TRUE(st.queries.GetEmailVerificationByHash(bg(), signup::HashToken(t2)).has_value());

  must(svc.PasswordReset(bg(), tenant, user, "r@x.test"));
  // Index 2, after the two verification mails.
  const Mail& m = sender->mails[2];
  EXPECT_EQ(m.subject, "Reset your Vostrel password");
  std::string rt = tokenOf(m.body, "/reset-password");
  EXPECT_EQ(m.body,
            "We received a request to reset your Vostrel password.\n\nReset it here:\nhttps://app.test/reset-password?"
            "token=" +
                rt + "\n\nThis link expires in 1 hour. If you didn't request this, you can ignore this email.");
  auto reset = must(st.queries.GetPasswordResetByHash(bg(), signup::HashToken(rt)));
  EXPECT_EQ(duration_cast<seconds>(reset.expires_at - now).count(), 3600);

  // Mail failures are reported by resend and reset, and the link row stays.
  sender->fail = true;
  auto r = svc.ResendVerification(bg(), tenant, user, "r@x.test");
  ASSERT_FALSE(r);
  // The message names the operation, then the step, then the sender's own error; reset uses the
  // same form with its own prefix.
  EXPECT_EQ(r.error().message(), "resend: send: smtp: refused");
  auto p = svc.PasswordReset(bg(), tenant, user, "r@x.test");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pwreset: send: smtp: refused");
  // The sender kept the refused mail, so its token can be hashed to show that the row exists
  // although the mail was never delivered.
  std::string lost = tokenOf(sender->mails.back().body, "/reset-password");
  EXPECT_TRUE(st.queries.GetPasswordResetByHash(bg(), signup::HashToken(lost)).has_value());

  // A link for a tenant that does not exist fails to store.
  auto bad = svc.PasswordReset(bg(), Uuid::New(), user, "r@x.test");
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; the database's reason follows it.
  EXPECT_EQ(bad.error().message().rfind("pwreset: store token: ", 0), 0u);
}

}  // namespace
}  // namespace vostrel
