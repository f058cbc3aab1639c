#include "store/queries.h"

namespace vostrel::store {

Result<PaymentRequest> Queries::CreatePaymentRequest(const Context& ctx, const CreatePaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, "CreatePaymentRequest", arg);
}
Result<std::vector<PaymentRequest>> Queries::ListPaymentRequests(const Context& ctx, const ListPaymentRequestsParams& arg) const {
  return many<PaymentRequest>(ctx, "ListPaymentRequests", arg);
}
Result<PaymentRequest> Queries::GetPaymentRequest(const Context& ctx, const GetPaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, "GetPaymentRequest", arg);
}
Result<PaymentRequest> Queries::GetPaymentRequestByID(const Context& ctx, Uuid id) const {
  return one<PaymentRequest>(ctx, "GetPaymentRequestByID", id);
}
Result<PaymentRequest> Queries::DecidePaymentRequest(const Context& ctx, const DecidePaymentRequestParams& arg) const {
  return one<PaymentRequest>(ctx, "DecidePaymentRequest", arg);
}
Result<std::vector<PaymentRequest>> Queries::ListPendingPaymentRequests(const Context& ctx, Uuid tenant_id) const {
  return many<PaymentRequest>(ctx, "ListPendingPaymentRequests", tenant_id);
}
Result<std::vector<PaymentRequestWithTenant>> Queries::ListAllPaymentRequests(const Context& ctx, int32_t limit, int32_t offset) const {
  return many<PaymentRequestWithTenant>(ctx, "ListAllPaymentRequests", limit, offset);
}
Status Queries::SetPatreonTier(const Context& ctx, const SetPatreonTierParams& arg) const {
  return exec(ctx, "SetPatreonTier", arg);
}
Status Queries::DeletePatreonLink(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "DeletePatreonLink", tenant_id);
}

namespace {
// Tokens are ciphertext in the table and plain in the record.
Result<PatreonLink> opened(const Queries& q, Result<PatreonLink> link) {
  if (!link) return link;
  VOSTREL_TRY(q.OpenSecret(link->access_token));
  VOSTREL_TRY(q.OpenSecret(link->refresh_token));
  return link;
}
}  // namespace

Result<PatreonLink> Queries::UpsertPatreonLink(const Context& ctx, const UpsertPatreonLinkParams& arg) const {
  UpsertPatreonLinkParams sealed = arg;
  VOSTREL_ASSIGN(sealed.access_token, EncryptSecret(arg.access_token));
  VOSTREL_ASSIGN(sealed.refresh_token, EncryptSecret(arg.refresh_token));
  return opened(*this, one<PatreonLink>(ctx, "UpsertPatreonLink", sealed));
}
Result<PatreonLink> Queries::GetPatreonLink(const Context& ctx, Uuid tenant_id) const {
  return opened(*this, one<PatreonLink>(ctx, "GetPatreonLink", tenant_id));
}
Result<PatreonLink> Queries::GetPatreonLinkByUser(const Context& ctx, const std::string& patreon_user_id) const {
  return opened(*this, one<PatreonLink>(ctx, "GetPatreonLinkByUser", patreon_user_id));
}
Result<PatreonLink> Queries::GetPatreonLinkByMember(const Context& ctx, const std::string& patreon_member_id) const {
  return opened(*this, one<PatreonLink>(ctx, "GetPatreonLinkByMember", patreon_member_id));
}

}  // namespace vostrel::store
