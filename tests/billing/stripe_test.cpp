// The Stripe gateway against a fake Stripe on loopback.
#include "billing/stripe.h"

#include <gtest/gtest.h>

#include <mutex>

#include "http/header.h"
#include "testproc/tinyserver.h"

namespace vostrel::billing {
namespace {

using testproc::HttpAnswer;
using testproc::TinyServer;

// Given to the gateway and used to sign the test headers; the two must match for a valid case to
// pass.
constexpr const char* kSecret = "whsec_test";

// Records the last request; answers with the status and body set by the test.
struct FakeStripe {
  // Held by the request handler while it records, and by body() and hasHeader() while they read.
  // Tests set status and answer before the call that should receive them.
  std::mutex mu;
  std::string target, raw;
  int status = 200;
  std::string answer = R"({"id":"cs_1","url":"https://pay.example/cs_1"})";
  // Declared last so that the mutex and strings its handler uses through this are built before the
  // server and destroyed after it.
  TinyServer srv{[this](const std::string& t, const std::string& r) {
    std::lock_guard lk(mu);
    target = t;
    raw = r;
    return HttpAnswer(status, answer, "Content-Type: application/json\r\n");
  }};
  std::string body() {
    std::lock_guard lk(mu);
    // Skips the four characters of the blank line that ends the headers. A request must have been
    // recorded first.
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }
  bool hasHeader(const std::string& line) {
    std::lock_guard lk(mu);
    // The line breaks on both sides make this a whole-line match, so a header with a longer value
    // or a different letter case does not count.
    return raw.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// The clock always returns the time passed in, which lets the signature tests place a timestamp
// exactly on the edge of the accepted window. The fake must outlive the gateway, which sends its
// requests to that server.
StripeGateway gatewayFor(const FakeStripe& f, Time now = Now()) {
  return StripeGateway({.secret_key = "sk_test_1",
                        .webhook_secret = kSecret,
                        .base_url = f.srv.base(),
                        .timeout = std::chrono::seconds(5),
                        .clock = [now] { return now; }});
}

TEST(Stripe, CheckoutRequests) {
  FakeStripe f;
  auto g = gatewayFor(f);
  auto ctx = Context::Background();
  Uuid inv = *Uuid::Parse("11111111-2222-3333-4444-555555555555");
  auto r = g.CreateCheckout(ctx, {.invoice_id = inv,
                                  .plan = "pro",
                                  .amount_cents = 1900,
                                  .currency = "EUR",
                                  .success_url = "https://app/billing?ok=1",
                                  .cancel_url = "https://app/billing",
                                  .idempotency_key = "invoice:" + inv.String()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url, "https://pay.example/cs_1");
  EXPECT_EQ(r->ref, "cs_1");
  EXPECT_EQ(f.target, "/v1/checkout/sessions");
  // The whole form is compared, so the key order matters as well as the values: keys are sorted,
  // brackets become %5B and %5D, and spaces become plus signs. The currency goes out in lower
  // case, EUR as eur, while the amount stays in cents.
  EXPECT_EQ(f.body(),
            "cancel_url=https%3A%2F%2Fapp%2Fbilling&client_reference_id=11111111-2222-3333-4444-555555555555"
            "&line_items%5B0%5D%5Bprice_data%5D%5Bcurrency%5D=eur"
            "&line_items%5B0%5D%5Bprice_data%5D%5Bproduct_data%5D%5Bname%5D=Vostrel+pro+plan"
            "&line_items%5B0%5D%5Bprice_data%5D%5Bunit_amount%5D=1900&line_items%5B0%5D%5Bquantity%5D=1"
            "&mode=payment&success_url=https%3A%2F%2Fapp%2Fbilling%3Fok%3D1");
  // Basic authentication with the secret key as user name and an empty password, hence the colon
  // at the end of the encoded text.
  EXPECT_TRUE(f.hasHeader("Authorization: Basic c2tfdGVzdF8xOg=="));  // "sk_test_1:"
  EXPECT_TRUE(f.hasHeader("Content-Type: application/x-www-form-urlencoded"));
  EXPECT_TRUE(f.hasHeader("Idempotency-Key: invoice:" + inv.String()));

  auto s = g.CreateSubscriptionCheckout(ctx, {.subscription_id = inv,
                                              .plan = "pro",
                                              .amount_cents = 900,
                                              .currency = "USD",
                                              .success_url = "s",
                                              .cancel_url = "c"});
  ASSERT_TRUE(s);
  // The fake keeps just the latest request, so this body belongs to the subscription checkout and
  // has to be read before the next call replaces it.
  std::string b = f.body();
  EXPECT_NE(b.find("mode=subscription"), std::string::npos);
  EXPECT_NE(b.find("line_items%5B0%5D%5Bprice_data%5D%5Brecurring%5D%5Binterval%5D=month"), std::string::npos);
  EXPECT_NE(b.find("name%5D=Vostrel+pro+plan+%28monthly%29"), std::string::npos);
  EXPECT_NE(b.find("currency%5D=usd"), std::string::npos);

  ASSERT_TRUE(g.CancelSubscription(ctx, "sub/1"));
  // The slash in the reference is escaped, which keeps the id a single path segment.
  EXPECT_EQ(f.target, "/v1/subscriptions/sub%2F1");
  // Cancelling asks for an end at the close of the paid period, not an immediate stop.
  EXPECT_EQ(f.body(), "cancel_at_period_end=true");
}

TEST(Stripe, FailedAnswers) {
  FakeStripe f;
  auto g = gatewayFor(f);
  auto ctx = Context::Background();
  f.status = 400;
  f.answer = R"({"error":{"message":"No such price"}})";
  // The error carries the operation and the status; the message in Stripe's answer is not passed
  // on. An empty request is enough here because the fake answers without looking at it.
  EXPECT_EQ(g.CreateCheckout(ctx, {}).error().message(), "stripe: checkout create failed (status 400)");
  EXPECT_EQ(g.CreateSubscriptionCheckout(ctx, {}).error().message(),
            "stripe: subscription checkout failed (status 400)");
  EXPECT_EQ(g.CancelSubscription(ctx, "sub_1").error().message(), "stripe: cancel subscription failed (status 400)");
  f.status = 200;
  f.answer = R"({"id":"cs_1","url":""})";  // a success without a page is no success
  EXPECT_EQ(g.CreateCheckout(ctx, {}).error().message(), "stripe: checkout create failed (status 200)");
  // The body is decoded before the status is judged, so an HTML page with status 502 surfaces as a
  // decoding error.
  f.status = 502;
  f.answer = "<html>bad gateway</html>";
  auto r = g.CreateCheckout(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("stripe: checkout"), std::string::npos)
      << "the decoder's error, not the status one";
}

TEST(Stripe, WebhookSignature) {
  FakeStripe f;
  const int64_t now = 1'760'000'000;
  auto g = gatewayFor(f, Time(std::chrono::seconds(now)));
  const std::string body = R"({"id":"evt_1","type":"invoice.paid","data":{"object":{"subscription":"sub_1"}}})";
  auto sig = [&](int64_t t, std::string_view b) { return StripeSignatureHeader(kSecret, t, b); };
  std::string good = sig(now, body);
  // Takes everything after "v1=" to the end of the header, which relies on v1 being the last
  // entry. The cases below build their own headers from this digest.
  std::string v1 = good.substr(good.find("v1=") + 3);
  // The window is inclusive on both sides: 300 seconds off passes and 301 fails. Keys are matched
  // without trimming, so a blank before v1 hides it; unknown entries are skipped, and of two v1
  // entries the last decides.
  struct Case {
    std::string name, header, body;
    bool ok;
  } cases[] = {
      {"valid", good, body, true},
      {"300s old", sig(now - 300, body), body, true},
      {"301s old", sig(now - 301, body), body, false},
      {"300s ahead", sig(now + 300, body), body, true},
      {"301s ahead", sig(now + 301, body), body, false},
      {"tampered body", good, body + " ", false},
      {"blank before v1", "t=" + std::to_string(now) + ", v1=" + v1, body, false},
      {"two v1, last counts", "t=" + std::to_string(now) + ",v1=" + v1 + ",v1=00", body, false},
      {"two v1, last good", "t=" + std::to_string(now) + ",v1=00,v1=" + v1, body, true},
      {"extra keys", "t=" + std::to_string(now) + ",v0=zz,v1=" + v1 + ",junk", body, true},
      {"no header", "", body, false},
      {"no t", "v1=" + v1, body, false},
      {"bad t", "t=12x,v1=" + v1, body, false},
      {"short v1", "t=" + std::to_string(now) + ",v1=" + v1.substr(0, 10), body, false},
      {"upper-case v1",
       "t=" + std::to_string(now) + ",v1=" +
           [&] {
             // Works on a copy, since v1 is needed unchanged by the other cases. The digest
             // comparison is case-sensitive.
             std::string u = v1;
             for (char& c : u) c = char(toupper(c));
             return u;
           }(),
       body, false},
  };
  for (const auto& c : cases) {
    http::Header h;
    // An empty string in the table stands for a request without the header, not for a blank
    // header.
    if (!c.header.empty()) h.Set("Stripe-Signature", c.header);
    auto ev = g.VerifyWebhook(h, c.body);
    EXPECT_EQ(ev.has_value(), c.ok) << c.name;
    if (!ev) {
      // Each refusal has the same error kind, whether the header is absent, malformed, out of the
      // window or does not match.
      EXPECT_TRUE(ev.error().is(kBadSignature)) << c.name << ": " << ev.error().message();
    }
  }
  // An authentic body that is not JSON.
  http::Header h;
  h.Set("Stripe-Signature", sig(now, "nope"));
  // The signature fits this body, so the failure comes from the parsing step that follows it. The
  // rfind call at position 0 tests for a prefix.
  EXPECT_EQ(g.VerifyWebhook(h, "nope").error().message().rfind("stripe: parse event: ", 0), 0u);
  // No webhook secret: nothing is authentic.
  StripeGateway bare({.secret_key = "sk", .webhook_secret = "", .base_url = f.srv.base()});
  http::Header h2;
  h2.Set("Stripe-Signature", StripeSignatureHeader("", now, body));
  // The time is passed in here, so this gateway needs no clock of its own.
  EXPECT_FALSE(bare.SignatureValid(h2.Get("Stripe-Signature"), body, now));
}

// Translation is tested apart from signatures, through the static ParseEvent. A completed checkout
// becomes subscription.created when it names a subscription, and checkout.paid otherwise. If it is
// still unpaid the type stays empty, and the later async_payment_succeeded event reports the
// payment, as the two cs_3 cases show.
TEST(Stripe, EventTranslation) {
  struct Case {
    std::string body;
    std::string type, ref, sub_ref, currency;
    int64_t amount;
    int64_t period_end;  // 0: none
  } cases[] = {
      {R"({"id":"e","type":"checkout.session.completed","data":{"object":{"id":"cs_1","amount_total":1900,"currency":"eur","subscription":null}}})",
       "checkout.paid", "cs_1", "", "EUR", 1900, 0},
      {R"({"id":"e","type":"checkout.session.completed","data":{"object":{"id":"cs_2","subscription":"sub_9"}}})",
       "subscription.created", "cs_2", "sub_9", "", 0, 0},
      {R"({"id":"e","type":"checkout.session.completed","data":{"object":{"id":"cs_3","payment_status":"unpaid"}}})",
       "", "cs_3", "", "", 0, 0},
      {R"({"id":"e","type":"checkout.session.async_payment_succeeded","data":{"object":{"id":"cs_3","amount_total":5,"currency":"usd"}}})",
       "checkout.paid", "cs_3", "", "USD", 5, 0},
      {R"({"id":"e","type":"invoice.paid","data":{"object":{"id":"in_1","subscription":"sub_9","period_end":1760000000}}})",
       "subscription.active", "in_1", "sub_9", "", 0, 1760000000},
      {R"({"id":"e","type":"invoice.payment_succeeded","data":{"object":{"id":"in_1","subscription":"sub_9","period_end":0}}})",
       "subscription.active", "in_1", "sub_9", "", 0, 0},
      {R"({"id":"e","type":"invoice.payment_failed","data":{"object":{"id":"in_2","subscription":"sub_9","period_end":5}}})",
       "subscription.past_due", "in_2", "sub_9", "", 0, 0},
      {R"({"id":"e","type":"customer.subscription.deleted","data":{"object":{"id":"sub_9"}}})", "subscription.canceled",
       "sub_9", "sub_9", "", 0, 0},
      {R"({"id":"e","type":"customer.created","data":{"object":{"id":"cus_1"}}})", "", "cus_1", "", "", 0, 0},
      {R"({"id":"e"})", "", "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto ev = StripeGateway::ParseEvent(c.body);
    ASSERT_TRUE(ev) << c.body;
    EXPECT_EQ(ev->id, "e");
    // An event type with no translation is not an error: it parses with an empty type, and its
    // reference is still filled in, as with cus_1.
    EXPECT_EQ(ev->type, c.type) << c.body;
    EXPECT_EQ(ev->ref, c.ref) << c.body;
    // For a deleted subscription the object is the subscription itself, so its id serves as both
    // ref and sub_ref.
    EXPECT_EQ(ev->sub_ref, c.sub_ref) << c.body;
    // Currencies come back in upper case, the reverse of what checkout sends.
    EXPECT_EQ(ev->currency, c.currency) << c.body;
    EXPECT_EQ(ev->amount_cents, c.amount) << c.body;
    // Zero in the event also means no period end. The failed payment carries 5 but expects none,
    // because a past-due event does not report a paid period.
    if (c.period_end) {
      ASSERT_TRUE(ev->period_end) << c.body;
      EXPECT_EQ(ev->period_end->time_since_epoch(), std::chrono::seconds(c.period_end));
    } else {
      EXPECT_FALSE(ev->period_end) << c.body;
    }
  }
}

}  // namespace
}  // namespace vostrel::billing
