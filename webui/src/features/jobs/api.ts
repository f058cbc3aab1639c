import { api } from "../../lib/api";
import type { Preset } from "../../lib/views";
import type { Job } from "./status";

export type { Preset };
export interface Profile {
  id: string;
  name: string;
  kind: string;
  renditions?: unknown[];
}

export const jobsApi = {
  page: (limit: number, offset: number) => api.listJobsPage(limit, offset) as Promise<Job[]>,
  cancel: api.cancelJob,
  retry: api.retryJob,
  remove: api.deleteJob,
  assets: () => api.listAssetsPage(100, 0) as Promise<{ id: string; name: string; status?: string }[]>,
  presets: () => api.listPresets() as Promise<Preset[]>,
  profiles: () => api.listProfiles() as Promise<Profile[]>,
  create: (asset_id: string, choice: { preset?: string; profile_id?: string }) =>
    api.createJob(asset_id, choice.profile_id ? { profile_id: choice.profile_id } : { preset: choice.preset || "default" }),
};
