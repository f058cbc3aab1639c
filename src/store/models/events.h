/*
 * Carries events from their creation through to delivery at subscribed endpoints. An Event is what
 * happened, a Webhook is who wants to hear of it, and a WebhookDelivery joins one of each and
 * tracks the attempts. After an attempt, a caller reports through MarkDeliveredParams or
 * ScheduleRetryParams, both of which name the delivery by its id.
 */
#pragma once
// Records of events, webhook subscriptions and deliveries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct Event {
  Uuid id;
  Uuid tenant_id;
  std::string type;
  store::RawJSON payload;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, type, payload, created_at)
};

// secret is the plain signing key: the query methods encrypt and decrypt it.
struct Webhook {
  Uuid id;
  Uuid tenant_id;
  std::string url;
  std::string secret;
  // Names the event types wanted, to be compared with the type of an Event.
  std::vector<std::string> events;
  bool active = false;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, url, secret, events, active, created_at)
};

struct WebhookDelivery {
  Uuid id;
  Uuid tenant_id;
  Uuid webhook_id;
  Uuid event_id;
  // Type and payload are held in the delivery itself, so sending needs no read of the event. The
  // URL and the signing key are not here and come from the webhook.
  std::string event_type;
  store::RawJSON payload;
  std::string status;
  int32_t attempts = 0;
  // Starts at 0, which lies outside the HTTP status codes and so cannot be confused with a real
  // reply.
  int32_t last_status = 0;
  std::string last_error;
  Time next_retry_at{};
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, tenant_id, webhook_id, event_id, event_type, payload, status, attempts, last_status, last_error,
                 next_retry_at, created_at, updated_at)
};

struct CreateEventParams {
  Uuid tenant_id;
  std::string type;
  store::RawJSON payload;
  VOSTREL_FIELDS(tenant_id, type, payload)
};
struct ListEventsParams {
  Uuid tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct CreateWebhookParams {
  Uuid tenant_id;
  std::string url;
  // Given in plain form like Webhook's, so the caller must not encrypt it beforehand.
  std::string secret;
  std::vector<std::string> events;
  bool active = false;
  VOSTREL_FIELDS(tenant_id, url, secret, events, active)
};
struct DeleteWebhookParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct SetWebhookActiveParams {
  Uuid id;
  Uuid tenant_id;
  // Starts false, so a caller that forgets to set it asks for the webhook to be switched off.
  bool active = false;
  VOSTREL_FIELDS(id, tenant_id, active)
};
struct CreateDeliveryParams {
  Uuid tenant_id;
  Uuid webhook_id;
  Uuid event_id;
  std::string event_type;
  store::RawJSON payload;
  VOSTREL_FIELDS(tenant_id, webhook_id, event_id, event_type, payload)
};
struct ListDeliveriesForTenantParams {
  Uuid tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
// Holds the reply code and no error text or retry time, as a finished delivery needs neither.
struct MarkDeliveredParams {
  Uuid id;
  int32_t last_status = 0;
  VOSTREL_FIELDS(id, last_status)
};
struct ScheduleRetryParams {
  Uuid id;
  // Chosen by the caller, so the same record can express another try or a final failure.
  std::string status;
  int32_t last_status = 0;
  std::string last_error;
  // An absolute time, so the caller adds the waiting period: a failure at 12:00 with a wait of 5
  // minutes gives 12:05.
  Time next_retry_at{};
  VOSTREL_FIELDS(id, status, last_status, last_error, next_retry_at)
};

}  // namespace vostrel::store
