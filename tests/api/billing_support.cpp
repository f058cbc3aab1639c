/*
 * Runs the API server in process against a test database, with billing pointed at loopback fakes
 * of Stripe and Patreon, and gives tests helpers to drive it. env() builds the one shared
 * environment, call() turns a small request description into a response through the server's root
 * handler, and the webhook builders produce event bodies that stripeHook() signs and posts. The
 * billing service, the Stripe gateway and the signing helper read the same settable clock, so a
 * test moves time for them together. Helpers that reach the server or the database dereference
 * env(), so a test has to skip first when it is null.
 */
#include "billing_support.h"

#include "billing/stripe.h"
#include "http/request.h"
#include "http/response.h"
#include "store/store.h"
#include "support/check.h"
#include "support/inproc.h"

namespace billing_test {

namespace {
constexpr const char* kJWTSecret = "billing-api-test-0123456789abcdef01234";

using testsupport::must;
// The input must contain the blank line that ends the headers; the 4 skips its two CRLF pairs. For
// "A: b\r\n\r\nx=1" the match is at 4 and the body starts at 8, giving "x=1".
std::string formOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
}  // namespace

// The request is logged before its target is matched, so refused and unknown requests show up in
// calls as well.
std::string FakeStripe::answer(const std::string& target, const std::string& raw) {
  std::lock_guard lk(mu);
  calls.emplace_back(target, formOf(raw));
  if (target == "/v1/checkout/sessions") {
    if (refuse_status) return testproc::HttpAnswer(refuse_status, R"({"error":{"message":"refused"}})");
    // The counter keeps ids distinct within one run, and the random part separates those of
    // different runs. The same id ends the checkout URL, so a test can tie the redirect to the
    // session.
    std::string id = "cs_test_" + std::to_string(next++) + "_" + Uuid::New().String().substr(0, 8);
    return testproc::HttpAnswer(200, R"({"id":")" + id + R"(","url":"https://checkout.stripe.test/)" + id + R"("})");
  }
  // rfind with position 0 is a prefix test: whatever subscription id follows is accepted, and
  // refuse_status has no effect here.
  if (target.rfind("/v1/subscriptions/", 0) == 0) return testproc::HttpAnswer(200, R"({"object":"subscription"})");
  return testproc::HttpAnswer(404, R"({"error":{}})");
}

// Returns a copy made under the lock, so it stays valid while further requests are logged. Two
// empty strings mean that nothing has been called yet.
std::pair<std::string, std::string> FakeStripe::last() {
  std::lock_guard lk(mu);
  return calls.empty() ? std::pair<std::string, std::string>{} : calls.back();
}

// The two steps are linked: the token handed out for a good code is the one the identity request
// must present. A login with another code therefore stops at the 401 of the exchange.
std::string FakePatreon::answer(const std::string& target, const std::string& raw) {
  std::lock_guard lk(mu);
  if (target == "/api/oauth2/token") {
    if (formOf(raw).find("code=good") == std::string::npos) return testproc::HttpAnswer(401, "invalid_grant");
    return testproc::HttpAnswer(200, R"({"access_token":"at-secret","refresh_token":"rt-secret","expires_in":3600})");
  }
  // Matched by prefix because a query string may follow the path.
  if (target.rfind("/api/oauth2/v2/identity", 0) == 0) {
    if (raw.find("Authorization: Bearer at-secret") == std::string::npos) return testproc::HttpAnswer(401, "no");
    // The member and tier ids each appear twice, once as a reference and once in "included", and
    // must agree for a reader to join them. The fields are spliced in without escaping, so values
    // given to set() must not contain quotes or backslashes.
    return testproc::HttpAnswer(
        200, R"({"data":{"id":")" + user_id + R"(","relationships":{"memberships":{"data":[{"type":"member","id":")" +
                 member_id + R"("}]}}},"included":[{"type":"member","id":")" + member_id +
                 R"(","attributes":{"patron_status":")" + patron_status +
                 R"("},"relationships":{"currently_entitled_tiers":{"data":[{"type":"tier","id":")" + tier_id +
                 R"("}]}}},{"type":"tier","id":")" + tier_id + R"(","attributes":{"title":")" + tier_title +
                 R"("}}]})");
  }
  return testproc::HttpAnswer(404, "");
}

// One lock covers the four assignments, so an identity request sees either the old set or the new
// one. The tier title is not touched: after set() with another tier id it still reads "Gold".
void FakePatreon::set(std::string user, std::string member, std::string tier, std::string status) {
  std::lock_guard lk(mu);
  user_id = std::move(user);
  member_id = std::move(member);
  tier_id = std::move(tier);
  patron_status = std::move(status);
}

// The text of the mail is dropped. The views are copied into strings because they need not outlive
// the call.
Status KeptMail::Send(std::string_view to, std::string_view subject, std::string_view) {
  std::lock_guard lk(mu_);
  sent_.emplace_back(std::string(to), std::string(subject));
  return Ok();
}

// Leaves the list empty, so a second call returns just the mail sent since the first.
std::vector<std::pair<std::string, std::string>> KeptMail::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(sent_, {});
}

// Construction is tried once per process. If the database is not available the pointer stays null
// for later callers too, and an error other than the skip marker is reported as a failure in the
// test that asked first.
Env* env() {
  static std::once_flag once;
  static std::unique_ptr<Env> the;
  std::call_once(once, [] {
    auto db = testsupport::Shared();
    if (!db) {
      if (!db.error().is(testsupport::kSkip)) ADD_FAILURE() << db.error().message();
      return;
    }
    auto e = std::make_unique<Env>();
    e->db = *db;
    e->st = e->db->Store();
    e->jwt = std::make_unique<auth::JWTIssuer>(kJWTSecret, std::chrono::minutes(15));
    // The clock holds a plain pointer to the Env. It survives the move into the static below,
    // since moving a unique_ptr does not move the object it owns.
    Env* raw = e.get();
    auto clock = [raw] { return raw->Now(); };
    std::vector<std::unique_ptr<billing::PaymentGateway>> gws;
    // Pushed one by one because an initializer list would have to copy the unique_ptr.
    gws.push_back(std::make_unique<billing::StripeGateway>(billing::StripeConfig{.secret_key = "sk_test_api",
                                                                                 .webhook_secret = kStripeWebhookSecret,
                                                                                 .base_url = e->stripe.srv.base(),
                                                                                 .timeout = std::chrono::seconds(5),
                                                                                 .clock = clock}));
    e->billing = std::make_unique<billing::Service>(e->st, billing::Registry(std::move(gws)), e->log, &e->mail,
                                                    billing::Options{.success_url = "https://app.test/billing?paid=1",
                                                                     .cancel_url = "https://app.test/billing",
                                                                     .patreon_base = e->patreon.srv.base(),
                                                                     .clock = clock});
    e->plans = std::make_unique<plans::Service>(&e->st);
    e->audit = std::make_unique<audit::Logger>(&e->st);
    // The dependencies are raw pointers into the Env. The server is its last member, so it is
    // destroyed before the things it points to.
    api::Deps d;
    d.store = &e->st;
    d.jwt = e->jwt.get();
    d.billing = e->billing.get();
    d.plans = e->plans.get();
    d.audit = e->audit.get();
    d.app_base_url = "https://app.test/";
    d.cookie = {false, ""};
    d.tus = [](http::ResponseWriter&, http::Request&) {};
    e->server = std::make_unique<api::Server>("127.0.0.1:0", e->log, d);
    the = std::move(e);
  });
  return the.get();
}

// A missing key and a value that is not a string both give "". Use get() where the difference
// matters.
std::string Resp::str(std::string_view key) const {
  const auto* v = json.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Resp call(const Call& c) {
  http::Request::Init in;
  in.method = c.method;
  in.target = c.target;
  in.remote_addr = "10.9.8.7:4242";
  in.header.Set("Host", "api.test");
  if (!c.token.empty()) in.header.Set("Authorization", "Bearer " + c.token);
  // An empty body sends neither a content type nor a length. The post() helper defaults to "{}"
  // and so counts as JSON.
  if (!c.body.empty()) {
    in.header.Set("Content-Type", "application/json");
    in.content_length = static_cast<int64_t>(c.body.size());
    in.body = std::make_shared<testsupport::StringBody>(c.body);
  }
  for (const auto& [k, v] : c.headers) in.header.Add(k, v);
  auto r = http::Request::FromInit(std::move(in));
  Resp out;
  // A request that cannot be built fails the test and returns status 0, which no handler answers
  // with.
  if (!r) {
    ADD_FAILURE() << "request: " << r.error().message();
    return out;
  }
  http::Recorder w;
  env()->server->Root()(w, *r);
  out.status = w.code();
  out.body = w.body;
  out.headers = w.sent_header;
  // A body that is not JSON is no failure here: json keeps its default and the text stays in body.
  if (!out.body.empty()) {
    if (auto j = wire::Parse(out.body)) out.json = *j;
  }
  return out;
}

// Each call makes a tenant with a random slug, so tests can share the database without meeting
// each other's rows.
Tenant newTenant() {
  Env* e = env();
  auto ctx = Context::Background();
  std::string slug = "bill-" + Uuid::New().String().substr(0, 8);
  auto row = must(e->st.queries.CreateTenant(ctx, {.name = "Tenant " + slug, .slug = slug}), "create tenant");
  must(e->st.queries.SetTenantCapabilities(ctx, {.id = row.id, .capabilities = store::RawJSON{R"({"live":true})"}}),
       "caps");
  Tenant t;
  t.id = row.id;
  // Each call adds a new member and signs a token for that user with the same role, so the three
  // tokens belong to three users.
  auto token = [&](const std::string& role, Uuid* id = nullptr) {
    Uuid u = must(e->db->AddMember(t.id, role), "member");
    if (id) *id = u;
    return must(e->jwt->Issue(u, t.id, role), "token");
  };
  t.owner = token("owner", &t.owner_id);
  t.member = token("member");
  t.viewer = token("viewer");
  return t;
}

std::string operatorToken() {
  return must(env()->jwt->IssuePlatform(must(env()->db->AddOperator(), "operator")), "operator token");
}

void admin(const std::string& sql) { must(env()->db->Admin(sql), sql.c_str()); }

void catalog(const std::string& name, int64_t price, const std::string& kind, int64_t transcode) {
  must(env()->st.queries.UpsertPlanCatalog(Context::Background(), {.name = name,
                                                                   .label = name,
                                                                   .transcode_seconds = transcode,
                                                                   .egress_bytes = 100,
                                                                   .storage_bytes = 200,
                                                                   .price_cents = price,
                                                                   .sort_order = 10,
                                                                   .archived = false,
                                                                   .public_ = true,
                                                                   .kind = kind}),
       "catalog");
}

void enableStripe() {
  must(
      env()->st.queries.SetSetting(Context::Background(), {.key = "payments.gateways",
                                                           .value = R"([{"name":"stripe","enabled":true,"order":1}])"}),
      "gateways");
}

// The signature covers the exact bytes that are sent. With the clock at 1780000000, a skew of -600
// signs the event as of 1779999400, ten minutes old to the gateway.
Resp stripeHook(const std::string& body, int64_t skew) {
  std::string sig = billing::StripeSignatureHeader(kStripeWebhookSecret, env()->now_unix + skew, body);
  return call({"POST", "/v1/billing/webhook/stripe", "", body, {{"Stripe-Signature", sig}}});
}

// Each call draws a new event id, so two calls for one session are two events. To replay an event,
// post the same returned string twice. An empty subscription is written as null, not as "".
std::string checkoutCompleted(const std::string& session, int64_t amount, const std::string& currency,
                              const std::string& subscription) {
  return wire::Marshal(wire::Json::Object(
      {{"id", "evt_" + Uuid::New().String()},
       {"type", "checkout.session.completed"},
       {"data",
        wire::Json::Object(
            {{"object", wire::Json::Object({{"id", session},
                                            {"amount_total", amount},
                                            {"currency", currency},
                                            {"subscription", subscription.empty() ? wire::Json(nullptr)
                                                                                  : wire::Json(subscription)}})}})}}));
}

std::string invoiceEvent(const std::string& type, const std::string& sub, int64_t period_end) {
  return wire::Marshal(wire::Json::Object(
      {{"id", "evt_" + Uuid::New().String()},
       {"type", type},
       {"data", wire::Json::Object({{"object", wire::Json::Object({{"id", "in_" + Uuid::New().String().substr(0, 8)},
                                                                   {"subscription", sub},
                                                                   {"period_end", period_end}})}})}}));
}

// Here the object is the subscription itself, so its id sits under "id", unlike the invoice
// events, which name it under "subscription".
std::string subscriptionDeleted(const std::string& sub) {
  return wire::Marshal(
      wire::Json::Object({{"id", "evt_" + Uuid::New().String()},
                          {"type", "customer.subscription.deleted"},
                          {"data", wire::Json::Object({{"object", wire::Json::Object({{"id", sub}})}})}}));
}

// A failed query also gives "", the same as a tenant without a plan row.
std::string planOf(const Uuid& tenant) {
  auto p = env()->st.queries.GetTenantPlan(Context::Background(), tenant);
  return p ? p->plan : "";
}

std::string capsOf(const Uuid& tenant) {
  auto c = env()->st.queries.GetTenantCapabilities(Context::Background(), tenant);
  return c ? c->data : "";
}

}  // namespace billing_test
