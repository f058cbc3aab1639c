/*
 * Fills a Config from environment variables through small readers that each fix how one kind of
 * value is parsed and what bad input does. Most malformed numbers and durations quietly fall back
 * to the default, while a bad log level, log format or reap interval makes Load fail. Secrets are
 * only copied by Load; RequireSecrets and SecretKeyBytes check them later, so a caller that
 * depends on them must call those itself. PortOf stands apart and works on any listen address
 * text.
 */
#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "wire/base64.h"
#include "wire/text.h"
#include "wire/times.h"

namespace vostrel::config {
namespace {
using namespace std::chrono;

// Built once on first use and shared afterwards. Matching is exact, so "INFO" is refused.
const std::set<std::string>& Levels() {
  static const std::set<std::string> kS{"debug", "info", "warn", "error"};
  return kS;
}
const std::set<std::string>& Formats() {
  static const std::set<std::string> kS{"json", "text"};
  return kS;
}

// Unset and empty are the same.
std::string Env(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined,
  // hence the test.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string Str(const char* name, std::string def) {
  auto v = Env(name);
  return v.empty() ? def : v;
}
// Only the exact text "true" turns the flag on; "1" and "TRUE" leave it off.
bool FlagFalseDefault(const char* name) { return Env(name) == "true"; }
// The mirror case: only the exact text "false" turns the flag off, so "0" or "no" leaves it on.
bool FlagTrueDefault(const char* name) { return Env(name) != "false"; }
// Text that is malformed or does not fit 64 bits gives def, not an error, so a typo goes
// unreported.
int64_t Integer(const char* name, int64_t def) {
  auto v = Env(name);
  if (v.empty()) return def;
  std::string_view s = v;
  // An optional sign, then digits only; no spaces.
  if (s.front() == '+') s.remove_prefix(1);
  // from_chars takes a minus but no plus, so one plus was stripped by hand. This refuses what that
  // could let through: "+" alone, "++5" and "+-5".
  if (s.empty() || s.front() == '+' || (s.front() == '-' && v.front() == '+')) return def;
  int64_t out;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text, otherwise "12x" would pass as 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return def;
  return out;
}
// Whole seconds above zero; unset or empty: def.
Result<Duration> PositiveSeconds(const char* name, Duration def) {
  auto v = Env(name);
  if (v.empty()) return def;
  std::string_view s = v;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The cap is 100 years of 365 days, 3,153,600,000 seconds. Even counted in nanoseconds that is
  // about 3.15e18, which still fits a signed 64-bit integer.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n <= 0 || n > 100LL * 365 * 24 * 3600)
    return Fail("config: " + std::string(name) + " must be a whole number of seconds above 0, not " + wire::Quote(v));
  return duration_cast<Duration>(seconds(n));
}
// Unlike PositiveSeconds, text that does not parse gives def without an error.
Duration DurationSetting(const char* name, Duration def) {
  auto v = Env(name);
  if (v.empty()) return def;
  auto d = wire::ParseDuration(v);
  return d ? *d : def;
}
}  // namespace

Result<Config> Load() {
  Config c;
  c.http_addr = Str("VOSTREL_HTTP_ADDR", ":8080");
  c.log_level = Str("VOSTREL_LOG_LEVEL", "info");
  c.log_format = Str("VOSTREL_LOG_FORMAT", "json");
  // An empty variable never gets here as empty, since Str has already replaced it with "info".
  if (!Levels().count(c.log_level))
    return Fail("invalid log level " + wire::Quote(c.log_level) + " (want debug|info|warn|error)");
  if (!Formats().count(c.log_format))
    return Fail("invalid log format " + wire::Quote(c.log_format) + " (want json|text)");

  c.database_url = Str("VOSTREL_DATABASE_URL", "postgres://postgres:@127.0.0.1:5432/vostrel?sslmode=disable");
  c.admin_database_url = Env("VOSTREL_ADMIN_DATABASE_URL");
  c.live_rtmp_addr = Str("VOSTREL_LIVE_RTMP_ADDR", ":1935");
  c.live_srt_addr = Str("VOSTREL_LIVE_SRT_ADDR", ":9000");
  c.live_node = Str("VOSTREL_LIVE_NODE", "");
  c.live_drm = FlagFalseDefault("VOSTREL_LIVE_DRM");
  c.live_format = Str("VOSTREL_LIVE_FORMAT", "hls");
  c.redis_url = Str("VOSTREL_REDIS_URL", "redis://127.0.0.1:6379/0");
  c.jwt_secret = Env("VOSTREL_JWT_SECRET");
  c.access_token_ttl = DurationSetting("VOSTREL_ACCESS_TOKEN_TTL", minutes(15));
  c.refresh_token_ttl = DurationSetting("VOSTREL_REFRESH_TOKEN_TTL", hours(720));
  c.playback_key = Env("VOSTREL_PLAYBACK_KEY");
  c.edge_base_url = Str("VOSTREL_EDGE_BASE_URL", "http://127.0.0.1:8081");
  c.edge_cors_origin = Env("VOSTREL_EDGE_CORS_ORIGIN");
  c.edge_trust_proxy = FlagTrueDefault("VOSTREL_EDGE_TRUST_PROXY");
  // A negative size becomes 0, which means no cache, while malformed text gives 128.
  c.edge_segment_cache_mb = std::max<int64_t>(0, Integer("VOSTREL_EDGE_CACHE_MB", 128));
  c.public_signup = FlagFalseDefault("VOSTREL_PUBLIC_SIGNUP");
  c.app_base_url = Env("VOSTREL_APP_BASE_URL");
  c.public_apiurl = Env("VOSTREL_PUBLIC_API_URL");
  c.encoder = Str("VOSTREL_ENCODER", "auto");
  c.encoder_device = Env("VOSTREL_ENCODER_DEVICE");
  c.storage_backend = Str("VOSTREL_STORAGE_BACKEND", "local");
  c.storage_local_root = Str("VOSTREL_STORAGE_LOCAL_ROOT", "./var/storage");
  c.upload_tmp_dir = Str("VOSTREL_UPLOAD_TMP_DIR", "./var/uploads");
  c.upload_max_age = DurationSetting("VOSTREL_UPLOAD_MAX_AGE", hours(24));
  // The only duration read here whose malformed value stops Load instead of falling back.
  VOSTREL_ASSIGN(c.store_reap_interval, PositiveSeconds("VOSTREL_STORE_REAP_INTERVAL", minutes(10)));
  c.s3_endpoint = Env("VOSTREL_S3_ENDPOINT");
  c.s3_bucket = Env("VOSTREL_S3_BUCKET");
  c.s3_access_key = Env("VOSTREL_S3_ACCESS_KEY");
  c.s3_secret_key = Env("VOSTREL_S3_SECRET_KEY");
  c.s3_region = Env("VOSTREL_S3_REGION");
  c.s3_use_ssl = FlagFalseDefault("VOSTREL_S3_USE_SSL");
  c.storage_agent_url = Env("VOSTREL_STORAGE_AGENT_URL");
  c.storage_agent_client_cert = Env("VOSTREL_STORAGE_AGENT_CLIENT_CERT");
  c.storage_agent_client_key = Env("VOSTREL_STORAGE_AGENT_CLIENT_KEY");
  c.storage_agent_ca = Env("VOSTREL_STORAGE_AGENT_CA");
  c.broker_url = Env("VOSTREL_BROKER_URL");
  c.broker_token = Env("VOSTREL_BROKER_TOKEN");
  c.edge_broker_url = Env("VOSTREL_EDGE_BROKER_URL");
  c.edge_token = Env("VOSTREL_EDGE_TOKEN");
  c.edge_public_key = Env("VOSTREL_PLAYBACK_PUBLIC_KEY");
  c.store_edge_enabled = FlagFalseDefault("VOSTREL_STORE_EDGE_ENABLED");
  // Private in Config; Load can set it because it is a friend.
  c.edge_cdn_secret_ = Env("VOSTREL_EDGE_CDN_SECRET");
  c.cookie_secure = FlagTrueDefault("VOSTREL_COOKIE_SECURE");
  c.cookie_domain = Env("VOSTREL_COOKIE_DOMAIN");
  c.stripe_secret_key = Env("VOSTREL_STRIPE_SECRET_KEY");
  c.stripe_webhook_secret = Env("VOSTREL_STRIPE_WEBHOOK_SECRET");
  c.billing_success_url = Env("VOSTREL_BILLING_SUCCESS_URL");
  c.billing_cancel_url = Env("VOSTREL_BILLING_CANCEL_URL");
  c.smtp_host = Env("VOSTREL_SMTP_HOST");
  c.smtp_port = Integer("VOSTREL_SMTP_PORT", 587);
  c.smtp_from = Env("VOSTREL_SMTP_FROM");
  c.smtp_user = Env("VOSTREL_SMTP_USER");
  c.smtp_pass = Env("VOSTREL_SMTP_PASS");
  c.whats_app_api_key = Env("VOSTREL_WHATSAPP_API_KEY");
  c.whats_app_device_id = Env("VOSTREL_WHATSAPP_DEVICE_ID");
  c.release_base = Str("VOSTREL_RELEASE_BASE", "https://releases.vostrel.io");
  c.update_check_interval = DurationSetting("VOSTREL_UPDATE_CHECK_INTERVAL", hours(6));
  c.job_timeout = DurationSetting("VOSTREL_JOB_TIMEOUT", hours(2));
  c.job_max_deliveries = Integer("VOSTREL_JOB_MAX_DELIVERIES", 5);
  // At least 1, which also keeps the bounds of the clamp below in order, as std::clamp requires.
  c.http_handlers = std::max<int64_t>(1, Integer("VOSTREL_HTTP_HANDLERS", 1024));
  // Must follow http_handlers, which supplies both the default and the upper bound. With 1024
  // handlers the default is 256 and a setting of 2000 becomes 1024; with 10 handlers the default
  // is 2.
  c.http_handler_reserve =
      std::clamp<int64_t>(Integer("VOSTREL_HTTP_HANDLER_RESERVE", c.http_handlers / 4), 0, c.http_handlers);
  c.streams_per_user = std::max<int64_t>(0, Integer("VOSTREL_STREAMS_PER_USER", 4));
  c.streams_per_tenant = std::max<int64_t>(0, Integer("VOSTREL_STREAMS_PER_TENANT", 32));
  c.auto_update_check = FlagFalseDefault("VOSTREL_AUTO_UPDATE_CHECK");
  c.auto_update = FlagFalseDefault("VOSTREL_AUTO_UPDATE");
  c.secret_key = Env("VOSTREL_SECRET_KEY");
  return c;
}

Status Config::RequireSecrets() const {
  if (jwt_secret.empty()) return Fail("config: VOSTREL_JWT_SECRET must be set");
  // Counts the bytes of the text as given; nothing is decoded first.
  if (jwt_secret.size() < std::size_t(kMinJWTSecretBytes))
    return Fail("config: VOSTREL_JWT_SECRET must be at least " + std::to_string(kMinJWTSecretBytes) + " bytes");
  if (playback_key.empty()) return Fail("config: VOSTREL_PLAYBACK_KEY must be set");
  // PlaybackPublicKey returns empty unless the key decodes to 64 bytes, so it doubles as the
  // format check.
  if (PlaybackPublicKey().empty()) return Fail("config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key");
  return {};
}

Result<std::string> Config::SecretKeyBytes() const {
  auto raw = wire::DecodeURLRaw(secret_key);
  if (!raw || raw->size() != 32)
    return Fail("config: VOSTREL_SECRET_KEY must be 32 bytes in base64url without padding");
  return *raw;
}

std::string Config::PlaybackPublicKey() const {
  auto raw = wire::DecodeURLRaw(playback_key);
  if (!raw || raw->size() != 64) return "";
  // A 64-byte Ed25519 private key holds the 32-byte seed followed by the public key, so the second
  // half is the answer and no curve arithmetic is needed.
  return wire::EncodeURLRaw(std::string_view(*raw).substr(32));
}

int PortOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  // A ']' after the last colon means that colon belongs to a bracketed IPv6 host: "[::1]" has no
  // port and gives 0, while "[::1]:8080" goes on to parse 8080.
  if (colon == std::string_view::npos || addr.find(']', colon) != std::string_view::npos) return 0;
  int port = 0;
  auto digits = addr.substr(colon + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars accepts a minus, so ":-5" parses and is dropped by the range test, as are 0 and
  // 65536; ":80x" fails because parsing stops before the end.
  if (ec != std::errc() || p != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace vostrel::config
