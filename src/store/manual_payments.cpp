/*
 * Runs the statements on payment requests and Patreon links. Payment requests pass straight
 * through the Family helpers. Patreon links take a longer path, since their two tokens are
 * encrypted before the write and each link read back goes through Opened, so callers handle plain
 * tokens on both sides.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<PaymentRequest> ManualPaymentsQueries::CreatePaymentRequest(const Context& ctx,
                                                                   const CreatePaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, q::CreatePaymentRequest, arg);
}
Result<std::vector<PaymentRequest>> ManualPaymentsQueries::ListPaymentRequests(
    const Context& ctx, const ListPaymentRequestsParams& arg) const {
  return many<PaymentRequest>(ctx, q::ListPaymentRequests, arg);
}
Result<PaymentRequest> ManualPaymentsQueries::GetPaymentRequest(const Context& ctx,
                                                                const GetPaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, q::GetPaymentRequest, arg);
}
// The id is the only value bound, so no tenant narrows this lookup.
Result<PaymentRequest> ManualPaymentsQueries::GetPaymentRequestByID(const Context& ctx, Uuid id) const {
  return one<PaymentRequest>(ctx, q::GetPaymentRequestByID, id);
}
Result<PaymentRequest> ManualPaymentsQueries::DecidePaymentRequest(const Context& ctx,
                                                                   const DecidePaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, q::DecidePaymentRequest, arg);
}
Result<std::vector<PaymentRequest>> ManualPaymentsQueries::ListPendingPaymentRequests(const Context& ctx,
                                                                                      Uuid tenant_id) const {
  return many<PaymentRequest>(ctx, q::ListPendingPaymentRequests, tenant_id);
}
// Both numbers are int32_t, so swapping them compiles; they are bound in the order given here. For
// example, limit 20 with offset 40 asks for the third page of 20.
Result<std::vector<PaymentRequestWithTenant>> ManualPaymentsQueries::ListAllPaymentRequests(const Context& ctx,
                                                                                            int32_t limit,
                                                                                            int32_t offset) const {
  return many<PaymentRequestWithTenant>(ctx, q::ListAllPaymentRequests, limit, offset);
}
Status ManualPaymentsQueries::SetPatreonTier(const Context& ctx, const SetPatreonTierParams& arg) const {
  return exec(ctx, q::SetPatreonTier, arg);
}
Status ManualPaymentsQueries::DeletePatreonLink(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, q::DeletePatreonLink, tenant_id);
}

namespace {
// Tokens are ciphertext in the table and plain in the record.
Result<PatreonLink> Opened(const Queries& q, Result<PatreonLink> link) {
  // A failed query passes through with its own error; the dereferences below need a link that
  // holds a value.
  if (!link) return link;
  // OpenSecret replaces the field in place. If either token fails to open, its error is returned
  // instead of the link, so a caller never receives a record with one token still encrypted.
  VOSTREL_TRY(q.OpenSecret(link->access_token));
  VOSTREL_TRY(q.OpenSecret(link->refresh_token));
  return link;
}
}  // namespace

Result<PatreonLink> ManualPaymentsQueries::UpsertPatreonLink(const Context& ctx,
                                                             const UpsertPatreonLinkParams& arg) const {
  // Works on a copy because arg is const; the caller's struct keeps its plain tokens.
  UpsertPatreonLinkParams sealed = arg;
  // Both tokens are encrypted before the statement runs, so a failure in either returns early and
  // leaves the table untouched. A new secret field in the params would need the same step here and
  // a matching one in Opened.
  VOSTREL_ASSIGN(sealed.access_token, EncryptSecret(arg.access_token));
  VOSTREL_ASSIGN(sealed.refresh_token, EncryptSecret(arg.refresh_token));
  // The stored row comes back with encrypted tokens, so it is opened like any read. Opened is a
  // free function and cannot use Family's protected helpers, hence the handle from self().
  return Opened(self(), one<PatreonLink>(ctx, q::UpsertPatreonLink, sealed));
}
Result<PatreonLink> ManualPaymentsQueries::GetPatreonLink(const Context& ctx, Uuid tenant_id) const {
  return Opened(self(), one<PatreonLink>(ctx, q::GetPatreonLink, tenant_id));
}
Result<PatreonLink> ManualPaymentsQueries::GetPatreonLinkByUser(const Context& ctx,
                                                                const std::string& patreon_user_id) const {
  return Opened(self(), one<PatreonLink>(ctx, q::GetPatreonLinkByUser, patreon_user_id));
}
Result<PatreonLink> ManualPaymentsQueries::GetPatreonLinkByMember(const Context& ctx,
                                                                  const std::string& patreon_member_id) const {
  return Opened(self(), one<PatreonLink>(ctx, q::GetPatreonLinkByMember, patreon_member_id));
}

}  // namespace vostrel::store
