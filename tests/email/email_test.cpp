#include "email/email.h"

#include <gtest/gtest.h>

#include "auth/codec.h"
#include "testproc/smtpsink.h"

using namespace vostrel;

TEST(Email, MessageFormat) {
  auto m = email::BuildMessage("a@x", "b@y", "Hi\r\nBcc: evil@z", "line1\nline2");
  EXPECT_EQ(m,
            "From: a@x\r\nTo: b@y\r\nSubject: HiBcc: evil@z\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nline1\r\nline2");
}

TEST(Email, SendsThroughSMTPWithAndWithoutAuth) {
  testproc::SmtpSink sink;
  auto plain =
      email::New({.host = "127.0.0.1", .port = sink.port(), .from = "noreply@vostrel.test", .user = "", .pass = ""});
  auto st0 = plain->Send("ann@example.com", "Welcome", "hello\n.dot line");
  ASSERT_TRUE(st0.has_value()) << st0.error().message();
  auto authed =
      email::New({.host = "127.0.0.1", .port = sink.port(), .from = "noreply@vostrel.test", .user = "u", .pass = "p"});
  auto st = authed->Send("bob@example.com", "Second", "x");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(sink.WaitFor(2));
  auto mails = sink.Mails();
  EXPECT_EQ(mails[0].from, "<noreply@vostrel.test>");
  EXPECT_EQ(mails[0].rcpt[0], "<ann@example.com>");
  EXPECT_NE(mails[0].data.find("Subject: Welcome\r\n"), std::string::npos);
  EXPECT_NE(mails[0].data.find("\r\n..dot line"), std::string::npos);  // dot-stuffed on the wire
  EXPECT_TRUE(mails[0].auth.empty());
  std::string want = std::string("PLAIN ") + auth::detail::B64Std(std::string("\0u\0p", 4)) + "==";
  EXPECT_EQ(mails[1].auth, want);
}

TEST(Email, RefusalsAndLocalRule) {
  auto none = email::New({.host = "", .port = 0, .from = "x@y", .user = "", .pass = ""});
  auto r = none->Send("a@b", "s", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(email::kNotConfigured));
  // An empty recipient sends nothing and succeeds.
  testproc::SmtpSink noauth(false);
  auto s = email::New({.host = "127.0.0.1", .port = noauth.port(), .from = "x@y", .user = "u", .pass = "p"});
  EXPECT_TRUE(s->Send("", "s", "b").has_value());
  // A user is set but the server offers no authentication: the send fails.
  EXPECT_FALSE(s->Send("a@b", "s", "b").has_value());
  for (auto* h : {"localhost", "127.0.0.1", "127.9.9.9", "::1"}) EXPECT_TRUE(email::IsLocalHost(h)) << h;
  for (auto* h : {"smtp.example.com", "10.0.0.1", "localhost.evil.com", "127.evil.example", "127.0.0.1.nip.example",
                  "::ffff:10.0.0.1", "0.0.0.0"})
    EXPECT_FALSE(email::IsLocalHost(h)) << h;
  EXPECT_TRUE(email::IsLocalHost("[::1]"));
}

// With a user set, credentials go only inside TLS unless the server is this
// host. "127.1" reaches the sink on loopback but is not a literal that the
// sender treats as this host, so it stands for a remote server here.
TEST(Email, CredentialsNeverTravelInClearToARemoteServer) {
  const char* remote = "127.1";
  ASSERT_FALSE(email::IsLocalHost(remote));
  {
    // No STARTTLS offered: the send fails before any AUTH or MAIL.
    testproc::SmtpSink sink(true, false);
    auto s = email::New({.host = remote, .port = sink.port(), .from = "x@y", .user = "u", .pass = "secret"});
    auto r = s->Send("a@b", "s", "b");
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(sink.AuthCommands(), 0);
    EXPECT_EQ(sink.StartTLSCommands(), 0);
    EXPECT_TRUE(sink.Mails().empty());
  }
  {
    // STARTTLS offered: the sender upgrades first (the handshake fails here),
    // and the password never goes out in clear.
    testproc::SmtpSink sink(true, true);
    auto s = email::New({.host = remote, .port = sink.port(), .from = "x@y", .user = "u", .pass = "secret"});
    EXPECT_FALSE(s->Send("a@b", "s", "b").has_value());
    EXPECT_EQ(sink.StartTLSCommands(), 1);
    EXPECT_EQ(sink.AuthCommands(), 0);
  }
  {
    // Without a user a remote server without STARTTLS still gets the mail.
    testproc::SmtpSink sink(false, false);
    auto s = email::New({.host = remote, .port = sink.port(), .from = "x@y", .user = "", .pass = ""});
    auto r = s->Send("a@b", "s", "b");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(sink.Mails().size(), 1u);
  }
  {
    // To this host the credentials may go in clear (the sink offers no TLS).
    testproc::SmtpSink sink(true, false);
    auto s = email::New({.host = "127.0.0.1", .port = sink.port(), .from = "x@y", .user = "u", .pass = "p"});
    ASSERT_TRUE(s->Send("a@b", "s", "b").has_value());
    EXPECT_EQ(sink.AuthCommands(), 1);
  }
}
