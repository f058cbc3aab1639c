#pragma once
// The API server's chain in process on the test database, with billing wired
// to a fake Stripe and a fake Patreon on loopback, a settable clock and a mail
// sender that keeps what it is given. One per test binary.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/server.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "billing/service.h"
#include "email/email.h"
#include "logging/logging.h"
#include "plans/plans.h"
#include "support/testdb.h"
#include "testproc/tinyserver.h"
#include "wire/json.h"

namespace billing_test {

using namespace vostrel;

inline constexpr const char* kStripeWebhookSecret = "whsec_api_test";
inline constexpr const char* kPatreonWebhookSecret = "patreon-hook-secret";

// Stripe's checkout sessions and subscription updates.
struct FakeStripe {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // target, form body
  int refuse_status = 0;                                   // answer sessions with this status when set
  std::atomic<int> next{1};
  testproc::TinyServer srv{[this](const std::string& target, const std::string& raw) { return answer(target, raw); }};
  std::string answer(const std::string& target, const std::string& raw);
  std::pair<std::string, std::string> last();
};

// Patreon's token exchange and identity; the identity answered is the one set last.
struct FakePatreon {
  std::mutex mu;
  std::string user_id = "pu-1", member_id = "pm-1", tier_id = "t-gold", tier_title = "Gold",
              patron_status = "active_patron";
  testproc::TinyServer srv{[this](const std::string& target, const std::string& raw) { return answer(target, raw); }};
  std::string answer(const std::string& target, const std::string& raw);
  void set(std::string user, std::string member, std::string tier, std::string status);
};

class KeptMail : public email::Sender {
 public:
  Status Send(std::string_view to, std::string_view subject, std::string_view) override;
  std::vector<std::pair<std::string, std::string>> Take();  // (to, subject)

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

struct Env {
  testsupport::TestDB* db = nullptr;
  store::Store st;
  std::unique_ptr<auth::JWTIssuer> jwt;
  FakeStripe stripe;
  FakePatreon patreon;
  KeptMail mail;
  std::shared_ptr<logging::StringOutput> logs = std::make_shared<logging::StringOutput>();
  logging::Logger log{logging::Level::kDebug, logging::Format::kText, logs};
  std::atomic<int64_t> now_unix{1'780'000'000};
  std::unique_ptr<billing::Service> billing;
  std::unique_ptr<plans::Service> plans;
  std::unique_ptr<audit::Logger> audit;
  std::unique_ptr<api::Server> server;
  Time Now() const { return Time(std::chrono::seconds(now_unix.load())); }
};

// The shared environment; nullptr when the test services are not configured.
Env* env();

struct Resp {
  int status = 0;
  std::string body;
  wire::Json json;
  http::Header headers;
  std::string str(std::string_view key) const;
  const wire::Json* get(std::string_view key) const { return json.get(key); }
};

struct Call {
  std::string method = "GET";
  std::string target;
  std::string token;  // bearer
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
Resp call(const Call& c);
inline Resp get(const std::string& target, const std::string& token) { return call({"GET", target, token, "", {}}); }
inline Resp post(const std::string& target, const std::string& token, const std::string& body = "{}") {
  return call({"POST", target, token, body, {}});
}
inline Resp put(const std::string& target, const std::string& token, const std::string& body) {
  return call({"PUT", target, token, body, {}});
}

struct Tenant {
  Uuid id;
  std::string owner, member, viewer;  // bearer tokens
  Uuid owner_id;
};
Tenant newTenant();
std::string operatorToken();

// Runs SQL as the administrative role; fails the test on error.
void admin(const std::string& sql);
void catalog(const std::string& name, int64_t price, const std::string& kind = "store", int64_t transcode = 7200);
void enableStripe();

// A Stripe webhook signed at the env's clock plus skew seconds.
Resp stripeHook(const std::string& body, int64_t skew = 0);
std::string checkoutCompleted(const std::string& session, int64_t amount, const std::string& currency,
                              const std::string& subscription = "");
std::string invoiceEvent(const std::string& type, const std::string& sub, int64_t period_end = 0);
std::string subscriptionDeleted(const std::string& sub);

// The tenant's plan row name ("" without a row).
std::string planOf(const Uuid& tenant);
std::string capsOf(const Uuid& tenant);

}  // namespace billing_test

#define BILLING_ENV(var)                                    \
  ::billing_test::Env* var = ::billing_test::env();         \
  if (!var) GTEST_SKIP() << "test services not configured"; \
  (void)var
