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

const std::set<std::string>& levels() {
  static const std::set<std::string> s{"debug", "info", "warn", "error"};
  return s;
}
const std::set<std::string>& formats() {
  static const std::set<std::string> s{"json", "text"};
  return s;
}

// Unset and empty are the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string str(const char* name, std::string def) {
  auto v = env(name);
  return v.empty() ? def : v;
}
bool flagFalseDefault(const char* name) { return env(name) == "true"; }
bool flagTrueDefault(const char* name) { return env(name) != "false"; }
int64_t integer(const char* name, int64_t def) {
  auto v = env(name);
  if (v.empty()) return def;
  std::string_view s = v;
  // An optional sign, then digits only; no spaces.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && v.front() == '+')) return def;
  int64_t out;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return def;
  return out;
}
// Whole seconds above zero; unset or empty: def.
Result<Duration> positiveSeconds(const char* name, Duration def) {
  auto v = env(name);
  if (v.empty()) return def;
  std::string_view s = v;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n <= 0 || n > 100LL * 365 * 24 * 3600)
    return Fail("config: " + std::string(name) + " must be a whole number of seconds above 0, not " + wire::Quote(v));
  return duration_cast<Duration>(seconds(n));
}
Duration DurationSetting(const char* name, Duration def) {
  auto v = env(name);
  if (v.empty()) return def;
  auto d = wire::ParseDuration(v);
  return d ? *d : def;
}
}  // namespace

Result<Config> Load() {
  Config c;
  c.HTTPAddr = str("VOSTREL_HTTP_ADDR", ":8080");
  c.LogLevel = str("VOSTREL_LOG_LEVEL", "info");
  c.LogFormat = str("VOSTREL_LOG_FORMAT", "json");
  if (!levels().count(c.LogLevel))
    return Fail("invalid log level " + wire::Quote(c.LogLevel) + " (want debug|info|warn|error)");
  if (!formats().count(c.LogFormat))
    return Fail("invalid log format " + wire::Quote(c.LogFormat) + " (want json|text)");

  c.DatabaseURL = str("VOSTREL_DATABASE_URL", "postgres://postgres:@127.0.0.1:5432/vostrel?sslmode=disable");
  c.AdminDatabaseURL = env("VOSTREL_ADMIN_DATABASE_URL");
  c.LiveRTMPAddr = str("VOSTREL_LIVE_RTMP_ADDR", ":1935");
  c.LiveSRTAddr = str("VOSTREL_LIVE_SRT_ADDR", ":9000");
  c.LiveNode = str("VOSTREL_LIVE_NODE", "");
  c.LiveDRM = flagFalseDefault("VOSTREL_LIVE_DRM");
  c.LiveFormat = str("VOSTREL_LIVE_FORMAT", "hls");
  c.RedisURL = str("VOSTREL_REDIS_URL", "redis://127.0.0.1:6379/0");
  c.JWTSecret = env("VOSTREL_JWT_SECRET");
  c.AccessTokenTTL = DurationSetting("VOSTREL_ACCESS_TOKEN_TTL", minutes(15));
  c.RefreshTokenTTL = DurationSetting("VOSTREL_REFRESH_TOKEN_TTL", hours(720));
  c.PlaybackKey = env("VOSTREL_PLAYBACK_KEY");
  c.EdgeBaseURL = str("VOSTREL_EDGE_BASE_URL", "http://127.0.0.1:8081");
  c.EdgeCORSOrigin = env("VOSTREL_EDGE_CORS_ORIGIN");
  c.EdgeTrustProxy = flagTrueDefault("VOSTREL_EDGE_TRUST_PROXY");
  c.EdgeSegmentCacheMB = std::max<int64_t>(0, integer("VOSTREL_EDGE_CACHE_MB", 128));
  c.PublicSignup = flagFalseDefault("VOSTREL_PUBLIC_SIGNUP");
  c.AppBaseURL = env("VOSTREL_APP_BASE_URL");
  c.PublicAPIURL = env("VOSTREL_PUBLIC_API_URL");
  c.Encoder = str("VOSTREL_ENCODER", "auto");
  c.EncoderDevice = env("VOSTREL_ENCODER_DEVICE");
  c.StorageBackend = str("VOSTREL_STORAGE_BACKEND", "local");
  c.StorageLocalRoot = str("VOSTREL_STORAGE_LOCAL_ROOT", "./var/storage");
  c.UploadTmpDir = str("VOSTREL_UPLOAD_TMP_DIR", "./var/uploads");
  c.UploadMaxAge = DurationSetting("VOSTREL_UPLOAD_MAX_AGE", hours(24));
  VOSTREL_ASSIGN(c.StoreReapInterval, positiveSeconds("VOSTREL_STORE_REAP_INTERVAL", minutes(10)));
  c.S3Endpoint = env("VOSTREL_S3_ENDPOINT");
  c.S3Bucket = env("VOSTREL_S3_BUCKET");
  c.S3AccessKey = env("VOSTREL_S3_ACCESS_KEY");
  c.S3SecretKey = env("VOSTREL_S3_SECRET_KEY");
  c.S3Region = env("VOSTREL_S3_REGION");
  c.S3UseSSL = flagFalseDefault("VOSTREL_S3_USE_SSL");
  c.StorageAgentURL = env("VOSTREL_STORAGE_AGENT_URL");
  c.StorageAgentClientCert = env("VOSTREL_STORAGE_AGENT_CLIENT_CERT");
  c.StorageAgentClientKey = env("VOSTREL_STORAGE_AGENT_CLIENT_KEY");
  c.StorageAgentCA = env("VOSTREL_STORAGE_AGENT_CA");
  c.BrokerURL = env("VOSTREL_BROKER_URL");
  c.BrokerToken = env("VOSTREL_BROKER_TOKEN");
  c.EdgeBrokerURL = env("VOSTREL_EDGE_BROKER_URL");
  c.EdgeToken = env("VOSTREL_EDGE_TOKEN");
  c.EdgePublicKey = env("VOSTREL_PLAYBACK_PUBLIC_KEY");
  c.StoreEdgeEnabled = flagFalseDefault("VOSTREL_STORE_EDGE_ENABLED");
  c.edgeCDNSecret_ = env("VOSTREL_EDGE_CDN_SECRET");
  c.CookieSecure = flagTrueDefault("VOSTREL_COOKIE_SECURE");
  c.CookieDomain = env("VOSTREL_COOKIE_DOMAIN");
  c.StripeSecretKey = env("VOSTREL_STRIPE_SECRET_KEY");
  c.StripeWebhookSecret = env("VOSTREL_STRIPE_WEBHOOK_SECRET");
  c.BillingSuccessURL = env("VOSTREL_BILLING_SUCCESS_URL");
  c.BillingCancelURL = env("VOSTREL_BILLING_CANCEL_URL");
  c.SMTPHost = env("VOSTREL_SMTP_HOST");
  c.SMTPPort = integer("VOSTREL_SMTP_PORT", 587);
  c.SMTPFrom = env("VOSTREL_SMTP_FROM");
  c.SMTPUser = env("VOSTREL_SMTP_USER");
  c.SMTPPass = env("VOSTREL_SMTP_PASS");
  c.WhatsAppAPIKey = env("VOSTREL_WHATSAPP_API_KEY");
  c.WhatsAppDeviceID = env("VOSTREL_WHATSAPP_DEVICE_ID");
  c.ReleaseBase = str("VOSTREL_RELEASE_BASE", "https://releases.vostrel.io");
  c.UpdateCheckInterval = DurationSetting("VOSTREL_UPDATE_CHECK_INTERVAL", hours(6));
  c.JobTimeout = DurationSetting("VOSTREL_JOB_TIMEOUT", hours(2));
  c.JobMaxDeliveries = integer("VOSTREL_JOB_MAX_DELIVERIES", 5);
  c.HTTPHandlers = std::max<int64_t>(1, integer("VOSTREL_HTTP_HANDLERS", 1024));
  c.HTTPHandlerReserve =
      std::clamp<int64_t>(integer("VOSTREL_HTTP_HANDLER_RESERVE", c.HTTPHandlers / 4), 0, c.HTTPHandlers);
  c.StreamsPerUser = std::max<int64_t>(0, integer("VOSTREL_STREAMS_PER_USER", 4));
  c.StreamsPerTenant = std::max<int64_t>(0, integer("VOSTREL_STREAMS_PER_TENANT", 32));
  c.AutoUpdateCheck = flagFalseDefault("VOSTREL_AUTO_UPDATE_CHECK");
  c.AutoUpdate = flagFalseDefault("VOSTREL_AUTO_UPDATE");
  c.SecretKey = env("VOSTREL_SECRET_KEY");
  return c;
}

Status Config::RequireSecrets() const {
  if (JWTSecret.empty()) return Fail("config: VOSTREL_JWT_SECRET must be set");
  if (JWTSecret.size() < std::size_t(kMinJWTSecretBytes))
    return Fail("config: VOSTREL_JWT_SECRET must be at least " + std::to_string(kMinJWTSecretBytes) + " bytes");
  if (PlaybackKey.empty()) return Fail("config: VOSTREL_PLAYBACK_KEY must be set");
  if (PlaybackPublicKey().empty()) return Fail("config: VOSTREL_PLAYBACK_KEY is not a valid Ed25519 private key");
  return {};
}

Result<std::string> Config::SecretKeyBytes() const {
  auto raw = wire::DecodeURLRaw(SecretKey);
  if (!raw || raw->size() != 32)
    return Fail("config: VOSTREL_SECRET_KEY must be 32 bytes in base64url without padding");
  return *raw;
}

std::string Config::PlaybackPublicKey() const {
  auto raw = wire::DecodeURLRaw(PlaybackKey);
  if (!raw || raw->size() != 64) return "";
  return wire::EncodeURLRaw(std::string_view(*raw).substr(32));
}

int PortOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(']', colon) != std::string_view::npos) return 0;
  int port = 0;
  auto digits = addr.substr(colon + 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace vostrel::config
