/*
 * Carries payment gateway events that are parked and later taken back by gateway and sub_ref, plus
 * the rows of usage and invoice totals. A parked event comes back with the five fields it was
 * stored with and its time of receipt.
 */
#pragma once
// Records of parked gateway events and of the bounded billing sums.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct ParkPaymentEventParams {
  std::string gateway{};
  std::string event_id{};
  std::string type{};
  std::string sub_ref{};
  // Optional because an event may come without a period end; check it before use.
  std::optional<Time> period_end{};
  VOSTREL_FIELDS(gateway, event_id, type, sub_ref, period_end)
};

struct ParkedPaymentEvent {
  std::string gateway{};
  std::string event_id{};
  std::string type{};
  std::string sub_ref{};
  std::optional<Time> period_end{};
  Time received_at{};
  VOSTREL_FIELDS(gateway, event_id, type, sub_ref, period_end, received_at)
};

// Has no event_id, so one pair of gateway and sub_ref may match several parked events.
struct TakeParkedPaymentEventsParams {
  std::string gateway{};
  std::string sub_ref{};
  VOSTREL_FIELDS(gateway, sub_ref)
};

struct SumUsageBetweenParams {
  Uuid tenant_id{};
  Time from{};  // both bounds included
  Time to{};
  VOSTREL_FIELDS(tenant_id, from, to)
};

struct SumUsageBetweenRow {
  std::string metric{};
  int64_t total = 0;
  VOSTREL_FIELDS(metric, total)
};

// Totals are split by currency as well as status, so cents from different rows can be added only
// when the currency matches.
struct InvoiceStatusCurrencyTotal {
  std::string status{};
  std::string currency{};
  int64_t count = 0;
  int64_t cents = 0;
  VOSTREL_FIELDS(status, currency, count, cents)
};

}  // namespace vostrel::store
