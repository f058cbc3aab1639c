// Secret masking, URL redaction and shell quoting: what printed plans show.
#include "ops/mask.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "ops/url.h"

namespace vostrel {
namespace {

TEST(Mask, ShortSecretsShowNothingLongOnesAtMostFourCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abcdef", "******"},
      {"abcdefg", "*******"},
      {std::string(15, 'x'), std::string(15, '*')},
      {"0123456789abcdef", "0123\u2026(16 chars)"},
      {std::string(43, 'k'), "kkkk\u2026(43 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::MaskSecret(c.in), c.want) << c.in;
}

TEST(Mask, RedactURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"postgres://app:s3cr%40t@db:5432/v?sslmode=disable", "postgres://app:***@db:5432/v?sslmode=disable"},
      {"postgres://app@db/v", "postgres://app@db/v"},
      {"postgres://db/v", "postgres://db/v"},
      {"", "(peer socket)"},
      {"postgres://app:bad%zz@db/v", "(unparseable url)"},
      {"not a url", "(unparseable url)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::RedactURL(c.in), c.want) << c.in;
}

TEST(Mask, EnvFileKeepsPlainValuesAndHidesSecrets) {
  std::string in =
      "VOSTREL_ADMIN_DATABASE_URL=postgres://postgres:pw@127.0.0.1:5432/vostrel\n\n"
      "VOSTREL_JWT_SECRET=" +
      std::string(43, 'j') + "\nVOSTREL_PLAYBACK_KEY=" + std::string(86, 'p') +
      "\nVOSTREL_REDIS_URL=redis://127.0.0.1:6379/0\nVOSTREL_SMTP_PASSWORD=short\nVOSTREL_COOKIE_SECURE=true\n";
  EXPECT_EQ(ops::MaskEnvSecrets(in),
            "VOSTREL_ADMIN_DATABASE_URL=postgres://postgres:***@127.0.0.1:5432/vostrel\n"
            "VOSTREL_JWT_SECRET=jjjj\u2026(43 chars)\nVOSTREL_PLAYBACK_KEY=pppp\u2026(86 chars)\n"
            "VOSTREL_REDIS_URL=redis://127.0.0.1:6379/0\nVOSTREL_SMTP_PASSWORD=*****\nVOSTREL_COOKIE_SECURE=true\n");
}

TEST(Mask, URLsKeepTheirPartsAndEscapeUserInformation) {
  auto u = ops::ParseURL("postgres://us%3Aer:p%40ss@[::1]:5432/db?sslmode=disable#x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "us:er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "[::1]:5432");
  EXPECT_EQ(u->path, "/db");
  EXPECT_EQ(u->raw_query, "sslmode=disable");
  EXPECT_EQ(u->String(), "postgres://us%3Aer:p%40ss@[::1]:5432/db?sslmode=disable#x");
}

// A quoted value read back by a real shell is the value itself, whatever it holds.
TEST(Mask, ShellQuoteSurvivesHostileValues) {
  const std::string hostile[] = {"plain", "",          "a b",  "$(touch /tmp/pwned)", "`id`", "x'; rm -rf / #",
                                 "'",     "\"$HOME\"", "a\nb", "--domain=x;reboot",   "\\'\\"};
  for (const auto& v : hostile) {
    std::string cmd = "printf '%s' " + ops::ShellQuote(v);
    FILE* p = ::popen(("/bin/sh -c " + ops::ShellQuote(cmd)).c_str(), "r");
    std::string got;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(got, v);
  }
}

}  // namespace
}  // namespace vostrel
