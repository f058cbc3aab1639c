/*
 * Turns checkouts and cancellations into form-encoded POSTs to Stripe, and signed webhook bodies
 * into gateway-neutral events. Both checkout calls build a form and pass through session, which
 * uses post and reads the page's URL and id from the answer. That id comes back as the ref of the
 * checkout events, which ties a webhook to the checkout that caused it. On the way in,
 * VerifyWebhook checks the signature over the raw body before ParseEvent reads any of it.
 */
#include "billing/stripe.h"

#include <charconv>

#include "auth/codec.h"
#include "base/strings.h"
#include "http/header.h"
#include "wire/base64.h"
#include "wire/json.h"
#include "wire/url.h"

namespace vostrel::billing {

namespace {

// Changes ASCII letters only, whatever the locale. Stripe takes currency codes in lower case, and
// ParseEvent turns them back to upper case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Passes null through, so lookups can be nested without checks: a body without "data" gives a null
// object, and its fields then read as "" or 0.
const wire::Json* Member(const wire::Json* j, std::string_view key) {
  return j && j->is_object() ? j->get(key) : nullptr;
}
std::string Text(const wire::Json* j) { return j && j->is_string() ? j->as_string() : ""; }
int64_t Integer(const wire::Json* j) {
  if (!j || !j->is_number()) return 0;
  return j->as_int().value_or(0);
}

// The signed text is the timestamp, a dot and the body: t "1700000000" with body "{}" signs
// "1700000000.{}". StripeSignatureHeader and SignatureValid both use it, so they agree on the
// format.
std::string Mac(std::string_view secret, std::string_view t, std::string_view body) {
  std::string signed_payload;
  signed_payload.reserve(t.size() + 1 + body.size());
  signed_payload.append(t).append(".").append(body);
  return HexLower(auth::detail::HMAC("sha256", secret, signed_payload));
}

}  // namespace

std::string StripeSignatureHeader(std::string_view secret, int64_t t, std::string_view body) {
  std::string ts = std::to_string(t);
  return "t=" + ts + ",v1=" + Mac(secret, ts, body);
}

StripeGateway::StripeGateway(StripeConfig cfg) : cfg_(std::move(cfg)) {
  httpc::Options o;
  o.timeout = cfg_.timeout;
  http_ = std::make_shared<httpc::Client>(o);
}

Result<httpc::Response> StripeGateway::post(const Context& ctx, const std::string& path, const std::string& form,
                                            const std::string& idempotency_key) const {
  httpc::Request req;
  req.method = "POST";
  req.url = cfg_.base_url + path;
  // Basic authentication with the secret key as user name and an empty password, hence the
  // trailing colon.
  req.headers.Set("Authorization", "Basic " + wire::EncodeStd(cfg_.secret_key + ":"));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Stripe answers a repeated key with the first request's result, so a retry does not open a
  // second checkout.
  if (!idempotency_key.empty()) req.headers.Set("Idempotency-Key", idempotency_key);
  req.body = form;
  return http_->Do(ctx, req);
}

Result<Redirect> StripeGateway::session(const Context& ctx, const std::string& form, const std::string& idempotency_key,
                                        const char* failure) const {
  // A transport error or a body that is not JSON returns here with its own error. The failure text
  // below covers answers that parse but have a status of 300 or more, or lack the URL or id.
  VOSTREL_ASSIGN(httpc::Response resp, post(ctx, "/v1/checkout/sessions", form, idempotency_key));
  VOSTREL_ASSIGN(wire::Json j, wire::Parse(resp.body));
  Redirect r{Text(Member(&j, "url")), Text(Member(&j, "id"))};
  if (resp.status < 300 && !r.url.empty() && !r.ref.empty()) return r;
  return Fail(std::string(failure) + " (status " + std::to_string(resp.status) + ")");
}

Result<Redirect> StripeGateway::CreateCheckout(const Context& ctx, const Checkout& c) const {
  wire::Values v;
  v["mode"] = {"payment"};
  v["success_url"] = {c.success_url};
  v["cancel_url"] = {c.cancel_url};
  v["client_reference_id"] = {c.invoice_id.String()};
  v["line_items[0][quantity]"] = {"1"};
  v["line_items[0][price_data][currency]"] = {Lower(c.currency)};
  // Stripe counts in the currency's smallest unit, so 1900 with "usd" charges 19.00 dollars.
  v["line_items[0][price_data][unit_amount]"] = {std::to_string(c.amount_cents)};
  v["line_items[0][price_data][product_data][name]"] = {"Vostrel " + c.plan + " plan"};
  return session(ctx, wire::EncodeForm(v), c.idempotency_key, "stripe: checkout create failed");
}

Result<Redirect> StripeGateway::CreateSubscriptionCheckout(const Context& ctx, const SubCheckout& c) const {
  wire::Values v;
  v["mode"] = {"subscription"};
  v["success_url"] = {c.success_url};
  v["cancel_url"] = {c.cancel_url};
  v["client_reference_id"] = {c.subscription_id.String()};
  v["line_items[0][quantity]"] = {"1"};
  v["line_items[0][price_data][currency]"] = {Lower(c.currency)};
  v["line_items[0][price_data][unit_amount]"] = {std::to_string(c.amount_cents)};
  v["line_items[0][price_data][recurring][interval]"] = {"month"};
  v["line_items[0][price_data][product_data][name]"] = {"Vostrel " + c.plan + " plan (monthly)"};
  return session(ctx, wire::EncodeForm(v), c.idempotency_key, "stripe: subscription checkout failed");
}

Status StripeGateway::CancelSubscription(const Context& ctx, std::string_view sub_ref) const {
  wire::Values v;
  v["cancel_at_period_end"] = {"true"};
  // The reference is escaped to stay a single path segment. The idempotency key is built from it
  // alone, so retrying the same cancellation sends the same key.
  VOSTREL_ASSIGN(httpc::Response resp, post(ctx, "/v1/subscriptions/" + wire::PathEscape(sub_ref), wire::EncodeForm(v),
                                            "cancel:" + std::string(sub_ref)));
  if (resp.status < 300) return Ok();
  return Fail("stripe: cancel subscription failed (status " + std::to_string(resp.status) + ")");
}

bool StripeGateway::SignatureValid(std::string_view header, std::string_view body, int64_t now_unix) const {
  if (header.empty() || cfg_.webhook_secret.empty()) return false;
  std::string_view t, v1;
  size_t pos = 0;
  // The bound includes header.size() because a trailing comma leaves pos exactly there, where
  // substr still gives an empty piece. Pieces without "=" and keys other than "t" and "v1" are
  // skipped.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view piece = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq), val = piece.substr(eq + 1);
      if (key == "t") t = val;
      else if (key == "v1") v1 = val;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (t.empty() || v1.empty()) return false;
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ts);
  // The whole value must be a number: "1700x" is refused.
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  int64_t age = now_unix - ts;
  // Both ends are inclusive: at now 1000, timestamps 700 and 1300 pass, while 699 and 1301 fail.
  if (age < -kStripeTolerance.count() || age > kStripeTolerance.count()) return false;
  // Signs t as received, not ts printed again, since the MAC covers the header's exact characters.
  std::string want = Mac(cfg_.webhook_secret, t, body);
  return want.size() == v1.size() && auth::detail::ConstEq(want, v1);
}

Result<Event> StripeGateway::ParseEvent(std::string_view body) {
  auto parsed = wire::Parse(body);
  if (!parsed) return Fail("stripe: parse event: " + parsed.error().message());
  const wire::Json& j = *parsed;
  const wire::Json* obj = Member(Member(&j, "data"), "object");
  Event e;
  e.id = Text(Member(&j, "id"));
  e.ref = Text(Member(obj, "id"));
  e.amount_cents = Integer(Member(obj, "amount_total"));
  e.currency = Upper(Text(Member(obj, "currency")));
  std::string type = Text(Member(&j, "type"));
  std::string subscription = Text(Member(obj, "subscription"));
  auto period_end = [&]() -> std::optional<Time> {
    int64_t pe = Integer(Member(obj, "period_end"));
    if (pe <= 0) return std::nullopt;
    return Time(std::chrono::seconds(pe));
  };
  if (type == "checkout.session.completed") {
    // A session that carries a subscription id links that reference to the checkout, whatever its
    // payment status. Only one-time sessions go on to the payment check.
    if (!subscription.empty()) {
      e.type = kSubscriptionCreated;
      e.sub_ref = subscription;
    } else if (Text(Member(obj, "payment_status")) != "unpaid") {
      // A delayed payment method completes the session unpaid; its money
      // arrives with the async success event below.
      e.type = kCheckoutPaid;
    }
  } else if (type == "checkout.session.async_payment_succeeded") {
    // For a subscription, the completed event has already reported the creation, so type is left
    // unset here.
    if (subscription.empty()) e.type = kCheckoutPaid;
  } else if (type == "invoice.paid" || type == "invoice.payment_succeeded") {
    e.type = kSubscriptionActive;
    e.sub_ref = subscription;
    e.period_end = period_end();
  } else if (type == "invoice.payment_failed") {
    e.type = kSubscriptionPastDue;
    e.sub_ref = subscription;
  } else if (type == "customer.subscription.deleted") {
    e.type = kSubscriptionCanceled;
    // Here the event's object is the subscription itself, so its own id is the reference.
    e.sub_ref = e.ref;
  }
  return e;
}

Result<Event> StripeGateway::VerifyWebhook(const http::Header& headers, std::string_view body) const {
  Time now = cfg_.clock ? cfg_.clock() : Now();
  int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Needs the body's bytes exactly as received: JSON parsed and written out again would no longer
  // match the signature.
  if (!SignatureValid(headers.Get("Stripe-Signature"), body, now_unix))
    return Fail(Error(kBadSignature.name, &kBadSignature));
  return ParseEvent(body);
}

}  // namespace vostrel::billing
