import { api } from "../../lib/api";

export type { AssetRendition as Rendition, AssetDetail as Asset } from "../../lib/views";
export interface Choice {
  value: string;
  label: string;
  hint?: string;
  kind: "profile" | "preset";
}

export interface TranscodeOptions {
  choices: Choice[];
  // Why there is nothing to choose, when there is not.
  advice?: string;
}

export const PASSTHROUGH_ADVICE = "Your assigned profiles are passthrough (live-only). Ask your admin to allow a ladder profile to transcode this video.";
export const NO_PROFILE_ADVICE = "Contact your admin to get transcode profiles enabled.";

// The tenant's ladder profiles. Profiles without a ladder among them cannot
// transcode: the advice says why (passthrough ones are live-only). When none
// can be listed (none at all, or the list failed), the built-in presets, to
// which the tenant's default profile applies, as on the jobs page.
export async function transcodeChoices(): Promise<TranscodeOptions> {
  const listed = await api.listProfiles().catch(() => []);
  const profiles = (Array.isArray(listed) ? listed : []) as { id: string; name: string; kind: string; renditions?: unknown[] }[];
  const ladders = profiles
    .filter((p) => p.kind === "ladder")
    .map((p) => ({ value: p.id, label: p.name, hint: `${p.renditions?.length ?? 0} rungs`, kind: "profile" as const }));
  if (ladders.length) return { choices: ladders };
  if (profiles.length) return { choices: [], advice: profiles.some((p) => p.kind === "passthrough") ? PASSTHROUGH_ADVICE : NO_PROFILE_ADVICE };
  const presets = ((await api.listPresets().catch(() => [])) ?? []) as { id: string; label?: string }[];
  const list = Array.isArray(presets) && presets.length ? presets : [{ id: "default", label: "Default" }];
  return { choices: list.map((p) => ({ value: p.id, label: p.label || p.id, kind: "preset" as const })) };
}

export const assetApi = {
  get: api.getAsset,
  transcode: (id: string, c: Choice) => api.createJob(id, c.kind === "profile" ? { profile_id: c.value } : { preset: c.value }),
  rename: api.renameAsset,
  remove: api.deleteAsset,
  removeSource: api.deleteAssetSource,
  playback: api.playback,
  setEnabled: api.setAssetEnabled,
  setSlug: api.setAssetSlug,
  sharedRenditions: api.listSharedRenditions,
  shareRendition: api.shareRendition,
  unshareRendition: api.unshareRendition,
  analytics: api.assetAnalytics,
  subtitles: api.listSubtitles,
  uploadSubtitle: api.uploadSubtitle,
  deleteSubtitle: api.deleteSubtitle,
  audioTracks: api.assetAudioTracks,
  uploadAudioTrack: api.uploadAudioTrack,
  deleteAudioTrack: api.deleteAudioTrack,
  storeDownload: api.storeDownloadDirectUrl,
  storeAnalytics: api.storeAssetAnalytics,
};
