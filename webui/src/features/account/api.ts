import { api } from "../../lib/api";
import { transport } from "../../lib/transport";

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
  // The server keeps the list as typed text, one domain per line.
  setEmbed: (embed_enabled: boolean, embed_domains: string) => transport.put("/account/embed", { embed_enabled, embed_domains }),
  domain: api.customDomain,
  setDomain: api.setCustomDomain,
  deleteDomain: api.deleteCustomDomain,
};
