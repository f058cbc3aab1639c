/*
 * Delivers queued webhook events over HTTP and records how each attempt ended. DeliverDue claims a
 * batch and passes each row to DeliverOne, which loads the subscription, signs the payload and
 * posts it. A 2xx answer marks the row delivered; other outcomes go through fail, where Backoff
 * picks the next try or ends the delivery. The database work sits in short tenant transactions
 * before and after the request, so none is open while the receiver is awaited.
 */
#include "webhooks/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "base/strings.h"
#include "safehttp/safehttp.h"

namespace vostrel::webhooks {

// Gives the HMAC-SHA256 of body as lower-case hex: 32 bytes become 64 characters. The secret is
// the key, used as raw bytes.
std::string Sign(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  return HexLower(std::string_view(reinterpret_cast<char*>(mac), n));
}

// The wait after a failed attempt, given how many came before it: 0 gives 30 seconds, 1 gives 2
// minutes, 4 gives 6 hours. With 5 before it, the sixth attempt was the last and nothing is
// returned.
std::optional<std::chrono::seconds> Backoff(int32_t attempts_before) {
  using namespace std::chrono;
  static const seconds kTable[] = {seconds(30), minutes(2), minutes(10), hours(1), hours(6)};
  if (attempts_before + 1 >= 6) return std::nullopt;
  if (attempts_before < 0) attempts_before = 0;
  // After the checks above the index lies within 0 to 4; the upper bound here matters only if the
  // attempt limit is raised without a longer table.
  return kTable[attempts_before > 4 ? 4 : attempts_before];
}

Deliverer::Deliverer(store::Store st) : Deliverer(std::move(st), std::chrono::seconds(15)) {}
Deliverer::Deliverer(store::Store st, std::chrono::milliseconds limit)
    : store_(std::move(st)), client_(safehttp::NewClient(limit)) {}
Deliverer::Deliverer(store::Store st, std::unique_ptr<httpc::Client> client)
    : store_(std::move(st)), client_(std::move(client)) {}

Result<int> Deliverer::DeliverDue(const Context& ctx, int batch) const {
  // The claim leases the rows it returns, so passes of other workers that
  // run at the same time skip them.
  auto due = store_.queries.ClaimDueDeliveries(ctx, batch);
  if (!due) return Fail(due.error().wrap("webhooks: claim due"));
  for (const auto& d : *due) {
    // Rows left over when the context ends are not attempted in this pass.
    if (ctx.Done()) break;
    DeliverOne(ctx, d);
  }
  // Counts the rows claimed, not those delivered: failed and unattempted ones are included.
  return static_cast<int>(due->size());
}

void Deliverer::DeliverOne(const Context& ctx, const store::WebhookDelivery& d) const {
  store::Webhook hook;
  bool found = false;
  auto st = store_.WithTenantTx(ctx, d.tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto hooks, q.ListWebhooks(ctx, d.tenant_id));
    for (auto& h : hooks)
      if (h.id == d.webhook_id) {
        hook = std::move(h);
        found = true;
        break;
      }
    // A missing subscription and a failed lookup both end in the "webhook missing" branch below,
    // so either one is retried on the usual schedule.
    if (!found) return Fail("webhook gone");
    return Ok();
  });
  if (!st || hook.url.empty()) return fail(ctx, 0, "webhook missing", d);
  // A switched-off subscription receives nothing, not even what was queued
  // before: the delivery ends at once.
  if (!hook.active) {
    // unwritten: the delivery stays due and is tried again
    (void)store_.WithTenantTx(ctx, d.tenant_id, [&](store::Queries& q) {
      // Written directly and not through fail, which would plan another try while attempts remain.
      return q.ScheduleRetry(
          ctx,
          {.id = d.id, .status = "dead", .last_status = 0, .last_error = "webhook inactive", .next_retry_at = Now()});
    });
    return;
  }

  const std::string& body = d.payload.data;
  httpc::Request req;
  req.method = "POST";
  req.url = hook.url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "vostrel-webhooks/1");
  req.headers.Set("X-Vostrel-Event", d.event_type);
  req.headers.Set("X-Vostrel-Delivery", d.id.String());
  req.headers.Set("X-Vostrel-Event-Id", d.event_id.String());
  // Signed over the same bytes that are sent, so a receiver must check the raw body before parsing
  // it; JSON written out again may differ.
  req.headers.Set("X-Vostrel-Signature", "sha256=" + Sign(hook.secret, body));
  req.headers.Set("X-Vostrel-Timestamp",
                  std::to_string(std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count()));
  // Checked at every delivery, whichever client the constructor was given, and before anything is
  // sent. A refused URL uses up an attempt like any other failure.
  if (auto v = safehttp::ValidateURL(hook.url); !v) return fail(ctx, 0, v.error().message(), d);
  auto resp = client_->Do(ctx, req);
  if (!resp) return fail(ctx, 0, resp.error().message(), d);
  // Other answers count as failures, so a 302 that reaches this point is stored as "http 302" and
  // retried.
  if (resp->status < 200 || resp->status > 299)
    return fail(ctx, resp->status, "http " + std::to_string(resp->status), d);
  // unwritten: the delivery stays due and is tried again
  (void)store_.WithTenantTx(ctx, d.tenant_id, [&](store::Queries& q) {
    return q.MarkDelivered(ctx, {.id = d.id, .last_status = resp->status});
  });
}

// Records a failed attempt; status 0 means that no HTTP answer came. With d.attempts at 0 the row
// becomes "failed" and is due in 30 seconds, with 5 it becomes "dead".
void Deliverer::fail(const Context& ctx, int status, const std::string& text, const store::WebhookDelivery& d) const {
  auto wait = Backoff(d.attempts);
  Time now = Now();
  std::string next_status = wait ? "failed" : "dead";
  Time next = wait ? now + std::chrono::duration_cast<std::chrono::microseconds>(*wait) : now;
  // unwritten: the delivery stays due and is tried again
  (void)store_.WithTenantTx(ctx, d.tenant_id, [&](store::Queries& q) {
    return q.ScheduleRetry(
        ctx, {.id = d.id, .status = next_status, .last_status = status, .last_error = text, .next_retry_at = next});
  });
}

}  // namespace vostrel::webhooks
