import { api } from "../../lib/api";

export interface Member {
  id: string;
  email: string;
  name: string;
  role: string;
  status: string;
}
export interface ApiKey {
  id: string;
  name: string;
  prefix: string;
  revoked: boolean;
}

// A member row's controls: only the owner manages, never their own row nor an owner's.
export function manageable(viewerIsOwner: boolean, viewerId: string, m: Member): boolean {
  return viewerIsOwner && m.id !== viewerId && m.role !== "owner";
}

export const accountApi = {
  team: () => api.listTeam() as Promise<Member[]>,
  changePassword: api.changePassword,
  totp: { status: api.totpStatus, enroll: api.totpEnroll, confirm: api.totpConfirm, disable: api.totpDisable },
  account: api.account,
  renameTenant: api.renameTenant,
  invite: api.inviteTeam,
  setRole: api.updateTeamRole,
  setStatus: api.setTeamStatus,
  keys: () => api.listAPIKeys() as Promise<ApiKey[]>,
  createKey: api.createAPIKey,
  revokeKey: api.revokeAPIKey,
  embed: api.embedAccess,
  setEmbed: api.setEmbedAccess,
  domain: api.customDomain,
  setDomain: api.setCustomDomain,
  deleteDomain: api.deleteCustomDomain,
};
