// The installation's generated artefacts.
#include "ops/artefacts.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "ops/envfile.h"
#include "wire/base64.h"

namespace vostrel {
namespace {

TEST(Artefacts, SecretsAreFreshURLSafeAndThePlaybackKeyIsAKeyPair) {
  auto a = ops::GenerateSecrets(), b = ops::GenerateSecrets();
  ASSERT_TRUE(a && b);
  const std::regex alphabet("[A-Za-z0-9_-]+");
  std::pair<std::string, size_t> fields[] = {
      {a->jwt_secret, 43}, {a->playback_key, 86}, {a->app_db_password, 32}, {a->admin_db_password, 32}};
  for (const auto& [v, len] : fields) {
    EXPECT_EQ(v.size(), len);
    EXPECT_TRUE(std::regex_match(v, alphabet)) << v;
  }
  EXPECT_NE(a->jwt_secret, b->jwt_secret);
  EXPECT_NE(a->playback_key, b->playback_key);
  EXPECT_NE(a->app_db_password, b->app_db_password);
  auto key = wire::DecodeURLRaw(a->playback_key);
  ASSERT_TRUE(key && key->size() == 64);
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(key->data()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pk), 32), key->substr(32));
}

TEST(Artefacts, EnvFileIsSortedAndNeverHoldsTheSuperuserURL) {
  ops::EnvSettings s;
  s.database_url = "postgres://vostrel_app:a@127.0.0.1:5432/vostrel";
  s.admin_database_url = "postgres://postgres:SUPER@127.0.0.1:5432/vostrel";
  s.http_addr = ":8080";
  std::string minimal = ops::RenderEnvFile(s);
  EXPECT_EQ(std::count(minimal.begin(), minimal.end(), '\n'), 14);
  EXPECT_EQ(minimal.find("SUPER"), std::string::npos);
  EXPECT_NE(minimal.find("\nVOSTREL_EDGE_CORS_ORIGIN=\n"), std::string::npos);
  s.release_base = "https://r";
  s.app_base_url = "https://a";
  s.auto_update_check = true;
  std::string full = ops::RenderEnvFile(s);
  std::vector<std::string> keys;
  for (size_t p = 0; p < full.size();) {
    auto nl = full.find('\n', p);
    keys.push_back(full.substr(p, full.find('=', p) - p));
    p = nl + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"VOSTREL_APP_BASE_URL", "VOSTREL_AUTO_UPDATE", "VOSTREL_AUTO_UPDATE_CHECK",
                                            "VOSTREL_COOKIE_SECURE", "VOSTREL_DATABASE_URL", "VOSTREL_EDGE_BASE_URL",
                                            "VOSTREL_EDGE_CORS_ORIGIN", "VOSTREL_HTTP_ADDR", "VOSTREL_JWT_SECRET",
                                            "VOSTREL_PLAYBACK_KEY", "VOSTREL_REDIS_URL", "VOSTREL_RELEASE_BASE",
                                            "VOSTREL_SECRET_KEY", "VOSTREL_STORAGE_BACKEND",
                                            "VOSTREL_STORAGE_LOCAL_ROOT", "VOSTREL_UPLOAD_TMP_DIR"}));
  EXPECT_NE(full.find("VOSTREL_AUTO_UPDATE_CHECK=true\n"), std::string::npos);
  EXPECT_EQ(ops::RenderAdminEnvFile(s.admin_database_url),
            "VOSTREL_ADMIN_DATABASE_URL=postgres://postgres:SUPER@127.0.0.1:5432/vostrel\n");
}

TEST(Artefacts, UnitsAndSQL) {
  std::string api =
      ops::RenderUnit("vostrel-api", "/opt/vostrel/bin/vostrel-api", "/etc/vostrel/vostrel.env", "vostrel");
  EXPECT_EQ(api.rfind("[Unit]\nDescription=Vostrel API server\nAfter=network.target postgresql.service redis.service\n"
                      "\n[Service]\nType=simple\nUser=vostrel\nEnvironmentFile=/etc/vostrel/vostrel.env\n"
                      "ExecStart=/opt/vostrel/bin/vostrel-api\nRestart=always\nRestartSec=5\nNoNewPrivileges=false\n",
                      0),
            0u);
  EXPECT_TRUE(api.ends_with("LimitNOFILE=65536\n\n[Install]\nWantedBy=multi-user.target\n"));
  EXPECT_NE(ops::RenderUnit("vostrel-worker", "x", "y", "z").find("NoNewPrivileges=true\n"), std::string::npos);
  EXPECT_NE(ops::RenderUnit("custom", "x", "y", "z").find("Description=custom\n"), std::string::npos);
  // Only the live unit reads the administrative URL.
  EXPECT_NE(ops::RenderUnit("vostrel-live", "x", "/etc/vostrel/vostrel.env", "z")
                .find("EnvironmentFile=/etc/vostrel/vostrel.env\nEnvironmentFile=/etc/vostrel/admin.env\n"),
            std::string::npos);
  for (const char* other : {"vostrel-api", "vostrel-worker", "vostrel-edge"})
    EXPECT_EQ(ops::RenderUnit(other, "x", "y", "z").find("admin.env"), std::string::npos) << other;

  EXPECT_EQ(ops::RoleSQL("ro'le\"", "pa'ss"),
            "DO $$\nBEGIN\n    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ro''le\"') THEN\n"
            "        CREATE ROLE \"ro'le\"\"\" LOGIN PASSWORD 'pa''ss';\n    ELSE\n"
            "        ALTER ROLE \"ro'le\"\"\" WITH LOGIN PASSWORD 'pa''ss';\n    END IF;\nEND\n$$;");
  EXPECT_EQ(
      ops::RoleSQL("vostrel_admin", "pw", ops::kAdminRoleAttributes),
      "DO $$\nBEGIN\n    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_admin') THEN\n"
      "        CREATE ROLE \"vostrel_admin\" LOGIN NOSUPERUSER BYPASSRLS PASSWORD 'pw';\n    ELSE\n"
      "        ALTER ROLE \"vostrel_admin\" WITH LOGIN NOSUPERUSER BYPASSRLS PASSWORD 'pw';\n    END IF;\nEND\n$$;");
  EXPECT_EQ(ops::CreateDatabaseSQL("vo\"strel"), "CREATE DATABASE \"vo\"\"strel\";");
  EXPECT_EQ(ops::CreateDatabaseSQL("vostrel", "vostrel_admin"), "CREATE DATABASE \"vostrel\" OWNER \"vostrel_admin\";");
}

// The rule lets the API's exact update call through and nothing else.
TEST(Artefacts, SudoersRuleAllowsOnlyTheUpdateManagersCall) {
  auto rule = ops::SudoersRule("https://releases.example.com:8443/v1//");
  ASSERT_TRUE(rule);
  EXPECT_NE(rule->find(
                "\nvostrel ALL=(root) NOPASSWD: /usr/bin/systemd-run --unit vostrel-update --collect --quiet --wait -- "
                "/opt/vostrel/bin/vostrel-cli update --release-base "
                "https\\://releases.example.com\\:8443/v1 --install-dir /opt/vostrel\n"),
            std::string::npos)
      << *rule;
  EXPECT_EQ(rule->find('*'), std::string::npos);  // no wildcard that could take more arguments
  for (const char* bad : {"", "https://x y", "https://x/*", "https://x\n", "https://x/\"a\""})
    EXPECT_FALSE(ops::SudoersRule(bad)) << bad;
  if (::access("/usr/sbin/visudo", X_OK) == 0) {
    std::string path = ::testing::TempDir() + "sudoers-check";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(rule->c_str(), f);
    std::fclose(f);
    EXPECT_EQ(std::system(("/usr/sbin/visudo -c -q -f '" + path + "'").c_str()), 0);
  }
}

TEST(EnvFile, LenientAndStrictReaders) {
  auto kv = ops::ParseEnvText("# c\nA = 'one'\nB=\"two\"\nnoequals\n  C=x=y  \nA=again\n");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"A", "again"}, {"B", "two"}, {"C", "x=y"}}));
  std::string path = ::testing::TempDir() + "envfile-test";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("A = spaced\n#B=comment\nB=\"first\"\nB=second\n", f);
  std::fclose(f);
  EXPECT_EQ(*ops::ReadEnvValue(path, "B"), "first");
  auto a = ops::ReadEnvValue(path, "A");  // blanks around "=" do not count here
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "A not found in " + path);
}

}  // namespace
}  // namespace vostrel
