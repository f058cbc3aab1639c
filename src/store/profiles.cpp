/*
 * Runs the queries for encoding profiles and for the profiles and codecs a tenant is allowed, each
 * through a shared helper and a store::q constant. Tenant profiles are addressed by a params
 * struct, system profiles by id alone, and both come back as EncodingProfile. The allowed sets can
 * be changed step by step, with a clear and then single additions, or by one replace call. The
 * replace calls spare the caller from managing the steps in between.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<EncodingProfile>> ProfilesQueries::ListEncodingProfiles(const Context& ctx, Uuid tenant_id) const {
  return many<EncodingProfile>(ctx, q::ListEncodingProfiles, tenant_id);
}
Result<EncodingProfile> ProfilesQueries::GetEncodingProfile(const Context& ctx,
                                                            const GetEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, q::GetEncodingProfile, arg);
}
Result<EncodingProfile> ProfilesQueries::CreateEncodingProfile(const Context& ctx,
                                                               const CreateEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, q::CreateEncodingProfile, arg);
}
Result<EncodingProfile> ProfilesQueries::UpdateEncodingProfile(const Context& ctx,
                                                               const UpdateEncodingProfileParams& arg) const {
  return one<EncodingProfile>(ctx, q::UpdateEncodingProfile, arg);
}
Status ProfilesQueries::DeleteEncodingProfile(const Context& ctx, const DeleteEncodingProfileParams& arg) const {
  // Drops the row count, so a caller cannot tell a deleted profile from one that was not found;
  // DeleteSystemProfile does return it.
  return exec(ctx, q::DeleteEncodingProfile, arg);
}
Result<std::vector<EncodingProfile>> ProfilesQueries::ListSystemProfiles(const Context& ctx) const {
  return many<EncodingProfile>(ctx, q::ListSystemProfiles);
}
Result<EncodingProfile> ProfilesQueries::GetGlobalDefaultProfile(const Context& ctx) const {
  // Takes no tenant; a tenant's own choice is in Tenant::default_profile_id.
  return one<EncodingProfile>(ctx, q::GetGlobalDefaultProfile);
}
Result<EncodingProfile> ProfilesQueries::GetSystemProfile(const Context& ctx, Uuid id) const {
  return one<EncodingProfile>(ctx, q::GetSystemProfile, id);
}
Result<EncodingProfile> ProfilesQueries::UpdateSystemProfile(const Context& ctx,
                                                             const UpdateSystemProfileParams& arg) const {
  return one<EncodingProfile>(ctx, q::UpdateSystemProfile, arg);
}
Result<int64_t> ProfilesQueries::DeleteSystemProfile(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteSystemProfile, id);
}
Result<std::vector<Uuid>> ProfilesQueries::ListTenantAllowedProfileIDs(const Context& ctx, Uuid tenant_id) const {
  // Returns only ids; ListTenantVisibleProfiles gives full profiles for the tenant.
  return many<Uuid>(ctx, q::ListTenantAllowedProfileIDs, tenant_id);
}
Status ProfilesQueries::ClearTenantAllowedProfiles(const Context& ctx, Uuid tenant_id) const {
  // Clearing and then adding are separate statements. Outside a transaction, a reader can see the
  // tenant between them, and a failure part way leaves the set incomplete.
  return exec(ctx, q::ClearTenantAllowedProfiles, tenant_id);
}
Status ProfilesQueries::AddTenantAllowedProfile(const Context& ctx, const AddTenantAllowedProfileParams& arg) const {
  return exec(ctx, q::AddTenantAllowedProfile, arg);
}
Status ProfilesQueries::ReplaceTenantAllowedProfiles(const Context& ctx,
                                                     const ReplaceTenantAllowedProfilesParams& arg) const {
  // Sends the new set in one call, so no other statement of the caller runs between the removal of
  // the old set and the arrival of the new one.
  return exec(ctx, q::ReplaceTenantAllowedProfiles, arg);
}
Result<std::vector<EncodingProfile>> ProfilesQueries::ListTenantVisibleProfiles(const Context& ctx,
                                                                                Uuid tenant_id) const {
  return many<EncodingProfile>(ctx, q::ListTenantVisibleProfiles, tenant_id);
}
Result<std::vector<std::string>> ProfilesQueries::ListTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const {
  // Each row is a single text column, decoded straight into a string.
  return many<std::string>(ctx, q::ListTenantAllowedCodecs, tenant_id);
}
Status ProfilesQueries::SetTenantAllowedCodec(const Context& ctx, const SetTenantAllowedCodecParams& arg) const {
  // Handles what one params struct holds; use ReplaceTenantAllowedCodecs to swap the whole set in
  // a single call.
  return exec(ctx, q::SetTenantAllowedCodec, arg);
}
Status ProfilesQueries::ClearTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const {
  // As with profiles, pair this with later SetTenantAllowedCodec calls inside one transaction if
  // readers must not see the gap.
  return exec(ctx, q::ClearTenantAllowedCodecs, tenant_id);
}
Status ProfilesQueries::ReplaceTenantAllowedCodecs(const Context& ctx,
                                                   const ReplaceTenantAllowedCodecsParams& arg) const {
  return exec(ctx, q::ReplaceTenantAllowedCodecs, arg);
}

}  // namespace vostrel::store
