/*
 * Checks how the configuration is read from VOSTREL_ environment variables and what its helper
 * methods make of it. Tests in the fixture set variables, call config::Load and compare fields or
 * the error text. Numbers, durations and flags that cannot be read fall back to their defaults,
 * while a bad log level, log format or reap interval makes Load fail. Secrets are checked later by
 * RequireSecrets and SecretKeyBytes, on Config objects filled by hand. The environment belongs to
 * the whole process, so the fixture clears these variables before and after each test.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wire/base64.h"
#include "wire/text.h"

// The process's environment block, a null-terminated array of "NAME=value" strings; POSIX leaves
// its declaration to the program.
extern char** environ;

namespace {
using namespace vostrel;
using namespace std::chrono;
using config::Config;

// Each test starts from an environment without VOSTREL_ variables.
class ConfigTest : public ::testing::Test {
 protected:
  // Names are collected first and removed in a second pass, because unsetenv changes the array
  // that the first loop walks. Tests also call this between cases to start afresh.
  void SetUp() override {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("VOSTREL_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  // Clears again so that variables set by one test do not reach tests outside this fixture that
  // run later in the same process.
  void TearDown() override { SetUp(); }
  // The last argument makes setenv replace an existing value, which the loops over cases rely on.
  static void Set(const char* k, const std::string& v) { setenv(k, v.c_str(), 1); }
  // For tests that expect Load to succeed. On failure it records the message and returns a default
  // Config, so the test goes on to its other checks.
  static Config Loaded() {
    auto c = config::Load();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : Config{};
  }
};

// Pins the defaults the fallback checks further down rely on, such as port 587, a job timeout of 2
// hours and a reap interval of 10 minutes.
TEST_F(ConfigTest, DefaultsWithNothingSet) {
  Config c = Loaded();
  EXPECT_EQ(c.http_addr, ":8080");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.log_format, "json");
  EXPECT_EQ(c.database_url, "postgres://postgres:@127.0.0.1:5432/vostrel?sslmode=disable");
  EXPECT_EQ(c.admin_database_url, "");
  EXPECT_EQ(c.live_rtmp_addr, ":1935");
  EXPECT_EQ(c.live_srt_addr, ":9000");
  EXPECT_FALSE(c.live_drm);
  EXPECT_EQ(c.live_format, "hls");
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(c.edge_base_url, "http://127.0.0.1:8081");
  EXPECT_TRUE(c.edge_trust_proxy);
  EXPECT_FALSE(c.public_signup);
  EXPECT_EQ(c.access_token_ttl, minutes(15));
  EXPECT_EQ(c.refresh_token_ttl, hours(720));
  EXPECT_TRUE(c.cookie_secure);
  EXPECT_EQ(c.smtp_port, 587);
  EXPECT_EQ(c.release_base, "https://releases.vostrel.io");
  EXPECT_EQ(c.update_check_interval, hours(6));
  EXPECT_FALSE(c.auto_update_check);
  EXPECT_FALSE(c.auto_update);
  EXPECT_EQ(c.job_timeout, hours(2));
  EXPECT_EQ(c.job_max_deliveries, 5);
  EXPECT_EQ(c.encoder, "auto");
  EXPECT_EQ(c.storage_backend, "local");
  EXPECT_EQ(c.storage_local_root, "./var/storage");
  EXPECT_EQ(c.upload_tmp_dir, "./var/uploads");
  EXPECT_EQ(c.store_reap_interval, minutes(10));
  EXPECT_FALSE(c.s3_use_ssl);
  EXPECT_FALSE(c.store_edge_enabled);
  EXPECT_EQ(c.EdgeCDNSecret(), "");
  EXPECT_EQ(c.secret_key, "");
  EXPECT_FALSE(c.BrokerMode());
  EXPECT_FALSE(c.EdgeBrokerMode());
}

// Values are compared exactly, case and spaces included. The message shows the value quoted and
// escaped, so a newline in it appears as \n.
TEST_F(ConfigTest, LevelAndFormatAreChecked) {
  struct Case {
    const char *var, *value, *want;
  } cases[] = {
      {"VOSTREL_LOG_LEVEL", "INFO", "invalid log level \"INFO\" (want debug|info|warn|error)"},
      {"VOSTREL_LOG_LEVEL", "trace", "invalid log level \"trace\" (want debug|info|warn|error)"},
      {"VOSTREL_LOG_LEVEL", " info", "invalid log level \" info\" (want debug|info|warn|error)"},
      {"VOSTREL_LOG_LEVEL", "in\"fo\n", "invalid log level \"in\\\"fo\\n\" (want debug|info|warn|error)"},
      {"VOSTREL_LOG_FORMAT", "console", "invalid log format \"console\" (want json|text)"},
      {"VOSTREL_LOG_FORMAT", "JSON", "invalid log format \"JSON\" (want json|text)"},
  };
  for (const auto& c : cases) {
    // Without this, a bad level from an earlier row would still be set while the format rows run,
    // and Load would have two things to refuse.
    SetUp();
    Set(c.var, c.value);
    auto r = config::Load();
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.want);
  }
  SetUp();
  for (auto lv : {"debug", "info", "warn", "error"}) {
    Set("VOSTREL_LOG_LEVEL", lv);
    Set("VOSTREL_LOG_FORMAT", "text");
    EXPECT_EQ(Loaded().log_level, lv);
  }
  Set("VOSTREL_LOG_LEVEL", "");  // empty is unset
  EXPECT_EQ(Loaded().log_level, "info");
}

// Bad values here do not fail the load, they give the default. Each table mixes readable and
// unreadable texts to show where that line lies.
TEST_F(ConfigTest, NumbersDurationsAndFlags) {
  // A sign is accepted, spaces and hex are not, and no port range is applied: -1 stays -1. The
  // largest int64 value is still read, while one more overflows and gives 587.
  struct IntCase {
    const char* value;
    int64_t want;
  } ints[] = {{"25x", 587},
              {"-1", -1},
              {"+25", 25},
              {" 25", 587},
              {"25 ", 587},
              {"", 587},
              {"9223372036854775807", 9223372036854775807},
              {"9223372036854775808", 587},
              {"+-5", 587},
              {"0x19", 587},
              {"2525", 2525}};
  for (const auto& c : ints) {
    Set("VOSTREL_SMTP_PORT", c.value);
    EXPECT_EQ(Loaded().smtp_port, c.want) << c.value;
  }
  // A number needs a unit, so "30" falls back to 2 hours, with "0" as the exception. Fractions and
  // joined units work: "1.5h" and "1h30m" are both 90 minutes. Negative values are kept.
  struct DurCase {
    const char* value;
    Duration want;
  } durs[] = {{"30", hours(2)},     {"30m", minutes(30)}, {"1h30m", minutes(90)}, {"1.5h", minutes(90)},
              {"-2m", minutes(-2)}, {"0", Duration(0)},   {"2 h", hours(2)},      {"10x", hours(2)}};
  for (const auto& c : durs) {
    Set("VOSTREL_JOB_TIMEOUT", c.value);
    EXPECT_EQ(Loaded().job_timeout, c.want) << c.value;
  }
  // The two flags have opposite defaults, signup off and secure on. "True" giving false for one
  // and true for the other shows that it was not read at all; just the exact words "true" and
  // "false" count.
  struct FlagCase {
    const char* value;
    bool signup, secure;
  } flags[] = {{"true", true, true}, {"True", false, true},   {"TRUE", false, true},  {"1", false, true},
               {"yes", false, true}, {"false", false, false}, {"False", false, true}, {"0", false, true}};
  for (const auto& c : flags) {
    Set("VOSTREL_PUBLIC_SIGNUP", c.value);
    Set("VOSTREL_COOKIE_SECURE", c.value);
    Config cfg = Loaded();
    EXPECT_EQ(cfg.public_signup, c.signup) << c.value;
    EXPECT_EQ(cfg.cookie_secure, c.secure) << c.value;
  }
  // Each flag is set to the opposite of its default, so a variable that was not read would show.
  Set("VOSTREL_EDGE_TRUST_PROXY", "false");
  Set("VOSTREL_LIVE_DRM", "true");
  Set("VOSTREL_S3_USE_SSL", "true");
  Set("VOSTREL_STORE_EDGE_ENABLED", "true");
  Set("VOSTREL_AUTO_UPDATE", "true");
  Set("VOSTREL_AUTO_UPDATE_CHECK", "true");
  Config cfg = Loaded();
  EXPECT_FALSE(cfg.edge_trust_proxy);
  EXPECT_TRUE(cfg.live_drm && cfg.s3_use_ssl && cfg.store_edge_enabled && cfg.auto_update && cfg.auto_update_check);
}

// Stricter than the other numbers: a bad value stops the load instead of giving the default, and a
// unit as in "10s" is refused. Empty still counts as unset and gives 10 minutes.
TEST_F(ConfigTest, StoreReapIntervalIsWholeSeconds) {
  struct Case {
    const char* value;
    Duration want;  // zero: refused
  } cases[] = {{"1", seconds(1)},
               {"+30", seconds(30)},
               {"600", minutes(10)},
               {"", minutes(10)},
               {"0", Duration(0)},
               {"-5", Duration(0)},
               {"10s", Duration(0)},
               {" 5", Duration(0)},
               {"5 ", Duration(0)},
               {"abc", Duration(0)},
               {"99999999999999999999", Duration(0)}};
  for (const auto& c : cases) {
    Set("VOSTREL_STORE_REAP_INTERVAL", c.value);
    auto r = config::Load();
    // Zero can serve as the mark for refusal because no accepted value is zero.
    if (c.want == Duration(0)) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(
          r.error().message(),
          "config: VOSTREL_STORE_REAP_INTERVAL must be a whole number of seconds above 0, not " + wire::Quote(c.value));
    } else {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(r->store_reap_interval, c.want) << c.value;
    }
  }
}

// Texts keep their outer spaces. Also covers the values that depend on two variables: MigrateURL
// and the two broker modes.
TEST_F(ConfigTest, TextsAsGivenAndModes) {
  Set("VOSTREL_DATABASE_URL", " postgres://app@db/v ");
  Set("VOSTREL_EDGE_CDN_SECRET", "cdn-secret");
  Set("VOSTREL_SECRET_KEY", "k");
  Set("VOSTREL_BROKER_URL", "https://api");
  Set("VOSTREL_EDGE_BROKER_URL", "https://api");
  Set("VOSTREL_EDGE_TOKEN", "vek_x");
  Config c = Loaded();
  EXPECT_EQ(c.database_url, " postgres://app@db/v ");
  // With no administrative URL set, migrations use the ordinary database URL; once one is set
  // below, it takes precedence.
  EXPECT_EQ(c.MigrateURL(), " postgres://app@db/v ");
  EXPECT_EQ(c.EdgeCDNSecret(), "cdn-secret");
  EXPECT_EQ(c.secret_key, "k");
  // The URL alone does not switch the mode on. The edge has both its URL and its token here, and
  // the broker gets its token further down.
  EXPECT_FALSE(c.BrokerMode());  // no token
  EXPECT_TRUE(c.EdgeBrokerMode());
  Set("VOSTREL_ADMIN_DATABASE_URL", "postgres://admin@db/v");
  Set("VOSTREL_BROKER_TOKEN", "vwk_x");
  c = Loaded();
  EXPECT_EQ(c.MigrateURL(), "postgres://admin@db/v");
  EXPECT_TRUE(c.BrokerMode());
}

// Checks the signing secret first, then the playback key: 64 bytes, seed followed by public half,
// in base64url without padding.
TEST_F(ConfigTest, RequireSecrets) {
  // Filler bytes, not a matching pair. PlaybackPublicKey must return the second half, so it is
  // taken from the stored key and not worked out from the seed.
  std::string seed(32, '\x01'), pub(32, '\x02');
  std::string key = wire::EncodeURLRaw(seed + pub);
  std::string pubText = wire::EncodeURLRaw(pub);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(pubText.size(), 43u);

  // The bad keys fail in different ways: too short (the seed alone), padded, in the standard
  // alphabet (0xfb bytes give + and /, which base64url lacks), and one character too long, which
  // makes 87 characters or 65 bytes.
  struct Case {
    std::string jwt, playback, want;
  } cases[] = {
      {"", key, "config: VOSTREL_JWT_SECRET must be set"},
      {std::string(31, 'j'), key, "config: VOSTREL_JWT_SECRET must be at least 32 bytes"},
      {std::string(32, 'j'), "", "config: VOSTREL_PLAYBACK_KEY must be set"},
      {std::string(32, 'j'), wire::EncodeURLRaw(seed),
       "config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key"},
      {std::string(32, 'j'), wire::EncodeURL(seed + pub),
       "config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key"},
      {std::string(32, 'j'), wire::EncodeStdRaw(std::string(64, '\xfb')),
       "config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key"},
      {std::string(32, 'j'), key + "A", "config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key"},
      {std::string(32, 'j'), key, ""},
  };
  for (const auto& c : cases) {
    // Fields are set directly, so these rows depend on neither the environment nor Load.
    Config cfg;
    cfg.jwt_secret = c.jwt;
    cfg.playback_key = c.playback;
    auto st = cfg.RequireSecrets();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(cfg.PlaybackPublicKey(), pubText);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The secret-column key decodes to exactly 32 bytes.
  Config k;
  // An empty key is an error here, although Load accepts it, as the defaults test shows.
  EXPECT_FALSE(k.SecretKeyBytes());
  k.secret_key = wire::EncodeURLRaw(std::string(32, '\x07'));
  EXPECT_EQ(k.SecretKeyBytes().value(), std::string(32, '\x07'));
  // One byte short, padded, and not base64url at all: the three share one message.
  for (auto bad :
       {wire::EncodeURLRaw(std::string(31, 'a')), wire::EncodeURL(std::string(32, 'a')), std::string("!!")}) {
    k.secret_key = bad;
    ASSERT_FALSE(k.SecretKeyBytes()) << bad;
    EXPECT_EQ(k.SecretKeyBytes().error().message(),
              "config: VOSTREL_SECRET_KEY must be 32 bytes in base64url without padding");
  }
  // The first failing check wins.
  Config both;
  // Both secrets are empty; the signing secret is the one reported.
  EXPECT_EQ(both.RequireSecrets().error().message(), "config: VOSTREL_JWT_SECRET must be set");
}

}  // namespace

namespace {

// PortOf gives 0 when it finds no usable port: none present, not all digits, or above 65535. A
// written port of 0 gives the same answer, so callers cannot tell them apart. The colons inside
// "[::1]" are not taken for a port separator.
TEST(ConfigPort, TheListenAddressesPort) {
  struct C {
    const char* addr;
    int port;
  } cases[] = {{":1935", 1935},      {"127.0.0.1:9000", 9000},
               {"[::1]:8080", 8080}, {"0.0.0.0:0", 0},
               {"host", 0},          {"", 0},
               {"[::1]", 0},         {":99999", 0},
               {":19x5", 0},         {":", 0}};
  for (const auto& c : cases) EXPECT_EQ(vostrel::config::PortOf(c.addr), c.port) << c.addr;
}

}  // namespace
