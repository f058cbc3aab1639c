/*
 * Carries manual payment requests and Patreon account links to and from the queries. A request is
 * created without a status, later decided with one, and can be listed alone or joined with its
 * tenant's name and slug. The joined record nests a PaymentRequest but presents itself to
 * field-walking code as one flat row, which is why it writes its own Introspect and FieldNames.
 * Patreon links are upserted whole, while tier changes have a smaller record of their own.
 */
#pragma once
// Records of manual payment requests and Patreon links.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct PaymentRequest {
  Uuid id{};
  Uuid tenant_id{};
  std::string requested_plan{};
  std::string method{};
  std::string sender_number{};
  std::string txn_id{};
  // An integer, so it has no rounding error; it means something only together with currency, and
  // sums must not mix currencies.
  int64_t amount = 0;
  std::string currency{};
  std::string status{};
  // Both decision fields are optional because a request exists before anyone has decided it.
  std::optional<Uuid> decided_by{};
  std::optional<Time> decided_at{};
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, requested_plan, method, sender_number, txn_id, amount, currency, status, decided_by,
                 decided_at, created_at)
};

// The request's own fields stand beside the tenant's name and slug, flat.
struct PaymentRequestWithTenant {
  PaymentRequest payment_request{};
  std::string tenant_name{};
  std::string tenant_slug{};

  // Joins the twelve fields of the nested request with the two tenant fields into one tuple of
  // fourteen. The tenant elements are references into this object, so writing through the tuple
  // fills the record, and the tuple must not outlive it.
  auto Introspect() { return std::tuple_cat(payment_request.Introspect(), std::tie(tenant_name, tenant_slug)); }
  auto Introspect() const { return std::tuple_cat(payment_request.Introspect(), std::tie(tenant_name, tenant_slug)); }
  // Must give names in the same order as Introspect gives values, since the two are matched by
  // position.
  static constexpr auto FieldNames() {
    // Has to be constexpr because its size sets the array bound below: 12 names in PaymentRequest
    // give an array of 14. A field added to PaymentRequest is picked up here without an edit.
    constexpr auto kBase = PaymentRequest::FieldNames();
    std::array<std::string_view, kBase.size() + 2> out{};
    for (std::size_t i = 0; i < kBase.size(); ++i) out[i] = kBase[i];
    // The base names fill slots 0 to 11, so the tenant's name takes slot 12 and its slug slot 13,
    // the order used in Introspect.
    out[kBase.size()] = "tenant_name";
    out[kBase.size() + 1] = "tenant_slug";
    return out;
  }
};

struct CreatePaymentRequestParams {
  Uuid tenant_id{};
  std::string requested_plan{};
  std::string method{};
  std::string sender_number{};
  std::string txn_id{};
  int64_t amount = 0;
  std::string currency{};
  VOSTREL_FIELDS(tenant_id, requested_plan, method, sender_number, txn_id, amount, currency)
};

struct ListPaymentRequestsParams {
  Uuid tenant_id{};
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};

struct GetPaymentRequestParams {
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};

struct DecidePaymentRequestParams {
  Uuid id{};
  Uuid tenant_id{};
  std::string status{};
  std::optional<Uuid> decided_by{};
  VOSTREL_FIELDS(id, tenant_id, status, decided_by)
};

// access_token and refresh_token are plain here; the query layer seals them
// at rest.
struct PatreonLink {
  Uuid tenant_id{};
  std::string patreon_user_id{};
  std::string patreon_member_id{};
  std::string tier_id{};
  std::string tier_title{};
  std::string patron_status{};
  std::string access_token{};
  std::string refresh_token{};
  std::optional<Time> token_expires_at{};
  std::optional<Time> last_synced_at{};
  std::optional<Time> created_at{};
  std::optional<Time> updated_at{};
  VOSTREL_FIELDS(tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
                 refresh_token, token_expires_at, last_synced_at, created_at, updated_at)
};

struct UpsertPatreonLinkParams {
  Uuid tenant_id{};
  std::string patreon_user_id{};
  std::string patreon_member_id{};
  std::string tier_id{};
  std::string tier_title{};
  std::string patron_status{};
  std::string access_token{};
  std::string refresh_token{};
  std::optional<Time> token_expires_at{};
  VOSTREL_FIELDS(tenant_id, patreon_user_id, patreon_member_id, tier_id, tier_title, patron_status, access_token,
                 refresh_token, token_expires_at)
};

// Has no tenant_id: the link is found by the Patreon user, and the tokens are not part of the
// change.
struct SetPatreonTierParams {
  std::string patreon_user_id{};
  std::string tier_id{};
  std::string tier_title{};
  std::string patron_status{};
  VOSTREL_FIELDS(patreon_user_id, tier_id, tier_title, patron_status)
};

}  // namespace vostrel::store
