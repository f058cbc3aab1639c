#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<EncodingProfile>> Queries::ListEncodingProfiles(const Context& ctx, Uuid tenant_id) const {
  return many<EncodingProfile>(ctx, "ListEncodingProfiles", tenant_id);
}
Result<EncodingProfile> Queries::GetEncodingProfile(const Context& ctx, const GetEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, "GetEncodingProfile", arg);
}
Result<EncodingProfile> Queries::CreateEncodingProfile(const Context& ctx, const CreateEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, "CreateEncodingProfile", arg);
}
Result<EncodingProfile> Queries::UpdateEncodingProfile(const Context& ctx, const UpdateEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, "UpdateEncodingProfile", arg);
}
Status Queries::DeleteEncodingProfile(const Context& ctx, const DeleteEncodingProfileParams& arg) const {
  return exec(ctx, "DeleteEncodingProfile", arg);
}
Result<std::vector<EncodingProfile>> Queries::ListSystemProfiles(const Context& ctx) const {
  return many<EncodingProfile>(ctx, "ListSystemProfiles");
}
Result<EncodingProfile> Queries::GetGlobalDefaultProfile(const Context& ctx) const {
  return one<EncodingProfile>(ctx, "GetGlobalDefaultProfile");
}
Result<EncodingProfile> Queries::GetSystemProfile(const Context& ctx, Uuid id) const {
  return one<EncodingProfile>(ctx, "GetSystemProfile", id);
}
Result<EncodingProfile> Queries::UpdateSystemProfile(const Context& ctx, const UpdateSystemProfileParams& arg) const {
  return one<EncodingProfile>(ctx, "UpdateSystemProfile", arg);
}
Status Queries::DeleteSystemProfile(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteSystemProfile", id);
}
Result<std::vector<Uuid>> Queries::ListTenantAllowedProfileIDs(const Context& ctx, Uuid tenant_id) const {
  return many<Uuid>(ctx, "ListTenantAllowedProfileIDs", tenant_id);
}
Status Queries::ClearTenantAllowedProfiles(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "ClearTenantAllowedProfiles", tenant_id);
}
Status Queries::AddTenantAllowedProfile(const Context& ctx, const AddTenantAllowedProfileParams& arg) const {
  return exec(ctx, "AddTenantAllowedProfile", arg);
}
Status Queries::ReplaceTenantAllowedProfiles(const Context& ctx, const ReplaceTenantAllowedProfilesParams& arg) const {
  return exec(ctx, "ReplaceTenantAllowedProfiles", arg);
}
Result<std::vector<EncodingProfile>> Queries::ListTenantVisibleProfiles(const Context& ctx, Uuid tenant_id) const {
  return many<EncodingProfile>(ctx, "ListTenantVisibleProfiles", tenant_id);
}
Result<std::vector<std::string>> Queries::ListTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const {
  return many<std::string>(ctx, "ListTenantAllowedCodecs", tenant_id);
}
Status Queries::SetTenantAllowedCodec(const Context& ctx, const SetTenantAllowedCodecParams& arg) const {
  return exec(ctx, "SetTenantAllowedCodec", arg);
}
Status Queries::ClearTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "ClearTenantAllowedCodecs", tenant_id);
}
Status Queries::ReplaceTenantAllowedCodecs(const Context& ctx, const ReplaceTenantAllowedCodecsParams& arg) const {
  return exec(ctx, "ReplaceTenantAllowedCodecs", arg);
}

}  // namespace vostrel::store
