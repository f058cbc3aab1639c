#pragma once
// The whole process configuration, read once at start from VOSTREL_* variables.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vostrel::config {

// The port of a listen address ("host:port", ":port", "[v6]:port"); 0 when
// it names none.
int PortOf(std::string_view addr);

struct Config {
  std::string HTTPAddr;
  std::string LogLevel;
  std::string LogFormat;
  std::string DatabaseURL;
  std::string AdminDatabaseURL;
  std::string LiveRTMPAddr;
  std::string LiveSRTAddr;
  std::string LiveNode;  // VOSTREL_LIVE_NODE; empty: the host name and the RTMP address
  bool LiveDRM = false;
  std::string LiveFormat;
  std::string RedisURL;
  std::string JWTSecret;
  std::string PlaybackKey;
  std::string EdgeBaseURL;
  std::string EdgeCORSOrigin;
  bool EdgeTrustProxy = false;
  // Broker mode: MiB of media segments kept in memory (0: none).
  int64_t EdgeSegmentCacheMB = 128;
  bool PublicSignup = false;
  std::string AppBaseURL;
  // Where remote workers and edges reach the API (VOSTREL_PUBLIC_API_URL);
  // empty: the API's base URL.
  std::string PublicAPIURL;
  Duration AccessTokenTTL{0};
  Duration RefreshTokenTTL{0};
  bool CookieSecure = false;
  std::string CookieDomain;
  std::string StripeSecretKey;
  std::string StripeWebhookSecret;
  std::string BillingSuccessURL;
  std::string BillingCancelURL;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPFrom;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string WhatsAppAPIKey;
  std::string WhatsAppDeviceID;
  std::string ReleaseBase;
  Duration UpdateCheckInterval{0};
  bool AutoUpdateCheck = false;
  bool AutoUpdate = false;
  Duration JobTimeout{0};
  int64_t JobMaxDeliveries = 0;
  std::string Encoder;
  std::string EncoderDevice;
  std::string StorageBackend;
  std::string StorageLocalRoot;
  std::string UploadTmpDir;
  // Unfinished uploads idle longer than this are removed.
  Duration UploadMaxAge{0};
  // The file store's expiry reaper runs this often (whole seconds in
  // VOSTREL_STORE_REAP_INTERVAL; test installations shorten it).
  Duration StoreReapInterval{0};
  std::string S3Endpoint;
  std::string S3Bucket;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Region;
  bool S3UseSSL = false;
  std::string StorageAgentURL;
  std::string StorageAgentClientCert;
  std::string StorageAgentClientKey;
  std::string StorageAgentCA;
  std::string BrokerURL;
  std::string BrokerToken;
  std::string EdgeBrokerURL;
  std::string EdgeToken;
  std::string EdgePublicKey;
  bool StoreEdgeEnabled = false;
  // Key of the secret-column cipher: 32 bytes, base64url without padding.
  std::string SecretKey;
  // The API's handler threads, how many of them event streams may never
  // take, and the open streams allowed per user and per tenant.
  int64_t HTTPHandlers = 1024;
  int64_t HTTPHandlerReserve = 256;
  int64_t StreamsPerUser = 4;
  int64_t StreamsPerTenant = 32;

  // First missing or malformed signing secret of the API.
  Status RequireSecrets() const;
  // The public half of PlaybackKey, base64url without padding; empty when the
  // key does not decode to 64 bytes.
  std::string PlaybackPublicKey() const;
  // The 32 key bytes of SecretKey; fails with "config: VOSTREL_SECRET_KEY must be
  // 32 bytes in base64url without padding" (also when it is empty).
  Result<std::string> SecretKeyBytes() const;
  const std::string& MigrateURL() const { return AdminDatabaseURL.empty() ? DatabaseURL : AdminDatabaseURL; }
  bool BrokerMode() const { return !BrokerURL.empty() && !BrokerToken.empty(); }
  bool EdgeBrokerMode() const { return !EdgeBrokerURL.empty() && !EdgeToken.empty(); }
  const std::string& EdgeCDNSecret() const { return edgeCDNSecret_; }
  // For tests and tools that build a Config by hand.
  void SetEdgeCDNSecret(std::string s) { edgeCDNSecret_ = std::move(s); }

 private:
  friend Result<Config> Load();
  std::string edgeCDNSecret_;
};

// Reads the environment; fails on an unknown log level or format and on a
// malformed VOSTREL_STORE_REAP_INTERVAL.
Result<Config> Load();

inline constexpr int kMinJWTSecretBytes = 32;

}  // namespace vostrel::config
