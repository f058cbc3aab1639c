/*
 * Handles encoding profiles at two levels, those of a tenant and the system ones, and the lists of
 * profiles and codecs a tenant may use. Tenant calls carry a tenant id or a parameter struct,
 * while system calls take just the profile id or nothing. The allowed lists can be edited entry by
 * entry or replaced in one call.
 */
#pragma once
// Queries of profiles.
#include "store/family.h"
#include "store/models/profiles.h"

namespace vostrel::store {

class ProfilesQueries : public Family<ProfilesQueries> {
 public:
  Result<std::vector<EncodingProfile>> ListEncodingProfiles(const Context& ctx, Uuid tenant_id) const;
  Result<EncodingProfile> GetEncodingProfile(const Context& ctx, const GetEncodingProfileParams& arg) const;
  Result<EncodingProfile> CreateEncodingProfile(const Context& ctx, const CreateEncodingProfileParams& arg) const;
  Result<EncodingProfile> UpdateEncodingProfile(const Context& ctx, const UpdateEncodingProfileParams& arg) const;
  Status DeleteEncodingProfile(const Context& ctx, const DeleteEncodingProfileParams& arg) const;
  Result<std::vector<EncodingProfile>> ListSystemProfiles(const Context& ctx) const;
  // Yields a single profile and takes no tenant, so the answer is the same question for every
  // caller.
  Result<EncodingProfile> GetGlobalDefaultProfile(const Context& ctx) const;
  Result<EncodingProfile> GetSystemProfile(const Context& ctx, Uuid id) const;
  Result<EncodingProfile> UpdateSystemProfile(const Context& ctx, const UpdateSystemProfileParams& arg) const;
  Result<int64_t> DeleteSystemProfile(const Context& ctx, Uuid id) const;
  Result<std::vector<Uuid>> ListTenantAllowedProfileIDs(const Context& ctx, Uuid tenant_id) const;
  // Clearing and then adding are separate calls: a failure between them leaves the tenant with an
  // empty or partial list unless one transaction wraps both. ReplaceTenantAllowedProfiles does the
  // exchange in one call.
  Status ClearTenantAllowedProfiles(const Context& ctx, Uuid tenant_id) const;
  Status AddTenantAllowedProfile(const Context& ctx, const AddTenantAllowedProfileParams& arg) const;
  Status ReplaceTenantAllowedProfiles(const Context& ctx, const ReplaceTenantAllowedProfilesParams& arg) const;
  Result<std::vector<EncodingProfile>> ListTenantVisibleProfiles(const Context& ctx, Uuid tenant_id) const;
  // Codecs are plain strings here, not ids as in the allowed profile list.
  Result<std::vector<std::string>> ListTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const;
  Status SetTenantAllowedCodec(const Context& ctx, const SetTenantAllowedCodecParams& arg) const;
  Status ClearTenantAllowedCodecs(const Context& ctx, Uuid tenant_id) const;
  Status ReplaceTenantAllowedCodecs(const Context& ctx, const ReplaceTenantAllowedCodecsParams& arg) const;
};

}  // namespace vostrel::store
