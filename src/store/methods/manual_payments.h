/*
 * Covers two separate ways of paying by hand: payment requests, which are created, listed and then
 * decided, and Patreon links, which tie a tenant to an outside membership. A link can be reached
 * from the tenant or from either Patreon identifier, so an incoming event can be traced back to
 * its tenant.
 */
#pragma once
// Manual payment requests and Patreon links (tokens sealed at rest).
#include "store/family.h"
#include "store/models/manual_payments.h"

namespace vostrel::store {

class ManualPaymentsQueries : public Family<ManualPaymentsQueries> {
 public:
  Result<PaymentRequest> CreatePaymentRequest(const Context& ctx, const CreatePaymentRequestParams& arg) const;
  Result<std::vector<PaymentRequest>> ListPaymentRequests(const Context& ctx,
                                                          const ListPaymentRequestsParams& arg) const;
  Result<PaymentRequest> GetPaymentRequest(const Context& ctx, const GetPaymentRequestParams& arg) const;
  // Takes the bare id, with no parameter struct to carry a further condition as in
  // GetPaymentRequest.
  Result<PaymentRequest> GetPaymentRequestByID(const Context& ctx, Uuid id) const;
  Result<PaymentRequest> DecidePaymentRequest(const Context& ctx, const DecidePaymentRequestParams& arg) const;
  Result<std::vector<PaymentRequest>> ListPendingPaymentRequests(const Context& ctx, Uuid tenant_id) const;
  // Both numbers are int32_t, so swapped arguments still compile: 50, 0 asks for the first 50
  // rows, while 0, 50 asks for none.
  Result<std::vector<PaymentRequestWithTenant>> ListAllPaymentRequests(const Context& ctx, int32_t limit,
                                                                       int32_t offset) const;
  Result<PatreonLink> UpsertPatreonLink(const Context& ctx, const UpsertPatreonLinkParams& arg) const;
  Result<PatreonLink> GetPatreonLink(const Context& ctx, Uuid tenant_id) const;
  Result<PatreonLink> GetPatreonLinkByUser(const Context& ctx, const std::string& patreon_user_id) const;
  // The user and member identifiers are both plain strings; passing one to the other's lookup
  // compiles and searches the wrong field.
  Result<PatreonLink> GetPatreonLinkByMember(const Context& ctx, const std::string& patreon_member_id) const;
  Status SetPatreonTier(const Context& ctx, const SetPatreonTierParams& arg) const;
  Status DeletePatreonLink(const Context& ctx, Uuid tenant_id) const;
};

}  // namespace vostrel::store
