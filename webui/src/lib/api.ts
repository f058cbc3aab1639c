// Named API calls, one per console use of a route. Every value that goes
// into a path is encoded as one segment, so an id or slug from a link can
// never reach another route.
import { ApiError, readCsrfToken, transport as t } from "./transport";
import { errorSentence } from "./errors";
import type * as V from "./views";
import type { SignInProof } from "./challenge";

type Obj = Record<string, unknown>;

// One path segment. "." and ".." would be resolved away by the browser even
// when escaped, and an empty value would change the route, so they fail.
export function seg(v: unknown): string {
  const s = v === undefined || v === null ? "" : String(v);
  if (s === "" || s === "." || s === "..") throw new ApiError(400, "invalid id");
  return encodeURIComponent(s);
}

// p`/assets/${id}` builds a path with every inserted value encoded.
export function p(strings: TemplateStringsArray, ...values: unknown[]): string {
  let out = strings[0];
  values.forEach((v, i) => {
    out += seg(v) + strings[i + 1];
  });
  return out;
}

// Runs a path builder inside the promise, so a refused value rejects.
function call<T>(f: () => Promise<T>): Promise<T> {
  try {
    return f();
  } catch (e) {
    return Promise.reject(e);
  }
}

const enc = encodeURIComponent;
// The one member of an answer a call returns ({"assets": [...]} gives the list).
const pick =
  <T>(key: string) =>
  (r: unknown): T =>
    (r && typeof r === "object" ? (r as Record<string, unknown>)[key] : undefined) as T;

export function pageQuery(limit: number, offset: number): string {
  return `limit=${limit}&offset=${offset}`;
}

// Only the keys with a present, non-empty value, in the order given.
export function optionalQuery(pairs: [string, unknown][]): string {
  const q = new URLSearchParams();
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === "") continue;
    q.append(k, String(v));
  }
  const s = q.toString();
  return s ? "?" + s : "";
}

export interface LibraryFilter {
  type?: string;
  folder_id?: string;
  active?: boolean;
}

export function libraryQuery(f: LibraryFilter = {}): string {
  return optionalQuery([
    ["type", f.type],
    ["folder_id", f.folder_id],
    ["active", f.active === false ? "0" : undefined],
  ]);
}

export type UsageArg = number | { from?: string; to?: string; days?: number } | undefined;

export function usageQuery(a: UsageArg = 30): string {
  if (typeof a === "number") return `?days=${a}`;
  if (a && a.from && a.to) return `?from=${enc(a.from)}&to=${enc(a.to)}`;
  return `?days=${(a && a.days) || 30}`;
}

export interface UploadOptions {
  onProgress?: (pct: number) => void;
}

export class UploadError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

// The one multipart upload: not through the transport, since it reports
// progress; a 401 here does not refresh.
export function storeUpload(file: Blob, folderId?: string, opts: UploadOptions = {}): Promise<V.UploadedFile> {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    form.append("file", file);
    if (folderId) form.append("folder_id", folderId);
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/v1/store/files");
    xhr.withCredentials = true;
    xhr.setRequestHeader("X-CSRF-Token", readCsrfToken());
    xhr.upload.onprogress = (ev) => {
      if (ev.lengthComputable && ev.total > 0) opts.onProgress?.(Math.round((ev.loaded / ev.total) * 100));
    };
    xhr.onload = () => {
      let data: { error?: unknown } | null = null;
      let parsed = true;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        parsed = false;
      }
      if (xhr.status >= 200 && xhr.status <= 299) {
        if (!parsed) reject(new UploadError("bad response", xhr.status));
        else resolve(data as unknown as V.UploadedFile);
        return;
      }
      const msg = parsed && data && data.error ? errorSentence(String(data.error), xhr.status) : `Upload failed (${xhr.status}).`;
      reject(new UploadError(msg, xhr.status));
    };
    xhr.onerror = () => reject(new UploadError("The connection was lost. Please try again.", 0));
    xhr.send(form);
  });
}

const origin = () => window.location.origin;

export const api = {
  // Public pages, sign-up and own password and two-factor settings
  publicConfig: () => t.get<V.PublicConfig>("/public/config"),
  publicPlans: () => t.get("/public/plans").then(pick<V.PublicPlan[]>("plans")),
  publicNotifications: () => t.get("/public/notifications").then(pick<V.Notification[]>("notifications")),
  signup: (b: { name: string; email: string; password: string; whatsapp: string }) =>
    t.post("/auth/signup", { name: b.name, slug: "", email: b.email, password: b.password, whatsapp: b.whatsapp.replace(/\D/g, "") }),
  verifyEmail: (token: string) => t.get(`/auth/verify?token=${enc(token)}`),
  forgotPassword: (email: string) => t.post("/auth/forgot-password", { email }),
  resetPassword: (token: string, password: string) => t.post("/auth/reset-password", { token, password }),
  changePassword: (current_password: string, new_password: string) => t.post("/me/password", { current_password, new_password }),
  totpStatus: () => t.get<V.TotpStatus>("/me/totp"),
  totpEnroll: () => t.post<V.TotpEnrollment>("/me/totp/enroll", {}),
  totpConfirm: (code: string) => t.post("/me/totp/confirm", { code }),
  totpDisable: (code: string) => t.post("/me/totp/disable", { code }),

  // Library: assets, folders, pulls and the file store
  listAssets: () => t.get("/assets").then(pick<V.Asset[]>("assets")),
  listAssetsPage: (limit: number, offset: number) => t.get(`/assets?${pageQuery(limit, offset)}`).then(pick<V.Asset[]>("assets")),
  getAsset: (id: string) => call(() => t.get<V.AssetDetail>(p`/assets/${id}`)),
  deleteAsset: (id: string) => call(() => t.del(p`/assets/${id}`)),
  deleteAssetSource: (id: string) => call(() => t.del(p`/assets/${id}/source`)),
  renameAsset: (id: string, name: string) => call(() => t.patch(p`/assets/${id}`, { name })),
  setAssetEnabled: (id: string, enabled: boolean) => call(() => t.post(p`/assets/${id}/enabled`, { enabled })),
  setAssetSlug: (id: string, slug: string | { regenerate: true }) =>
    call(() => t.post<V.Slug>(p`/assets/${id}/slug`, typeof slug === "string" ? { slug } : { regenerate: true })),
  setAssetFolder: (id: string, folder_id: string | null) => call(() => t.post(p`/assets/${id}/folder`, { folder_id })),
  listFolders: () => t.get("/folders").then(pick<V.Folder[]>("folders")),
  createFolder: (name: string, parent_id?: string) => t.post("/folders", { name, parent_id: parent_id || "" }),
  updateFolder: (id: string, name: string) => call(() => t.patch(p`/folders/${id}`, { name })),
  deleteFolder: (id: string) => call(() => t.del(p`/folders/${id}`)),
  pullAsset: (name: string, url: string, folder_id?: string) => t.post("/assets/pull", { name, url, folder_id: folder_id || "" }),
  bulkPull: (urls: string[], folder_id?: string) => t.post<{ queued: number; results: { url?: string; asset_id?: string; error?: string }[] }>("/assets/pull-bulk", { urls, folder_id: folder_id || "" }),
  library: (f?: LibraryFilter) => t.get<V.Library>(`/library${libraryQuery(f)}`),
  storeUpload,
  storeOverview: () => t.get<V.StoreOverview>("/store/overview"),
  expiredFiles: () => t.get("/store/expired").then(pick<V.ExpiredFile[]>("files")),
  // password: left out keeps the file's password; "" removes it.
  storeShare: (id: string, s: { hotlink_enabled: boolean; grab_enabled: boolean; password?: string; max_downloads?: number | null }) =>
    call(() =>
      t.put(p`/store/files/${id}/share`, {
        hotlink_enabled: s.hotlink_enabled,
        grab_enabled: s.grab_enabled,
        ...(s.password === undefined ? {} : { password: s.password.trim() }),
        max_downloads: s.max_downloads ?? null,
      }),
    ),
  getStoreShare: (id: string) => call(() => t.get<V.StoreShare>(p`/store/files/${id}/share`)),
  storeGrab: (id: string) => call(() => t.post(p`/store/files/${id}/grab`, {})),
  storeDownloadDirectUrl: (id: string) => call(() => t.get<V.Url>(p`/store/files/${id}/download-url`)),
  storeDownloadUrl: (id: string) => origin() + p`/v1/store/dl/${id}`,
  storeLandingUrl: (id: string) => origin() + p`/f/${id}`,
  watchUrl: (slug: string) => origin() + p`/watch/${slug}`,
  embedUrl: (value: string) => origin() + p`/embed/${value}`,

  // Playback, analytics, renditions, subtitles and audio tracks
  playback: (id: string) => call(() => t.post<V.Playback>(p`/assets/${id}/playback`)),
  publicPlayback: (slug: string) => call(() => t.post<V.Playback>(p`/public/watch/${slug}/playback`)),
  beacon: (b: { asset_id: string; session_id: string; position: number; watched: number; rebuffers: number; startup_ms: number; error: string }) =>
    t.post("/data/beacon", b),
  assetAnalytics: (id: string, days = 30) => call(() => t.get<V.AssetAnalytics>(p`/assets/${id}/analytics` + `?days=${days}`)),
  storeAssetAnalytics: (id: string, days = 30) => call(() => t.get<V.StoreAnalytics>(p`/assets/${id}/store-analytics` + `?days=${days}`)),
  storeTenantAnalytics: (days = 30) => t.get<V.StoreAnalytics>(`/store/analytics?days=${days}`),
  listSharedRenditions: (id: string) => call(() => t.get<V.SharedRenditions>(p`/assets/${id}/renditions/shared`)),
  shareRendition: (id: string, name: string) => call(() => t.post<V.SharedRenditionLink>(p`/assets/${id}/renditions/${name}/share`, {})),
  unshareRendition: (id: string, name: string) => call(() => t.del(p`/assets/${id}/renditions/${name}/share`)),
  listSubtitles: (id: string) => call(() => t.get(p`/assets/${id}/subtitles`).then(pick<V.Subtitle[]>("subtitles"))),
  uploadSubtitle: (id: string, lang: string, label: string, vtt: string) =>
    call(() => t.postRaw(p`/assets/${id}/subtitles` + `?lang=${enc(lang)}&label=${enc(label)}`, vtt, "text/vtt")),
  deleteSubtitle: (id: string) => call(() => t.del(p`/subtitles/${id}`)),
  assetAudioTracks: (id: string) => call(() => t.get(p`/assets/${id}/audio-tracks`).then(pick<V.AudioTrack[]>("audio_tracks"))),
  uploadAudioTrack: (id: string, lang: string, label: string, file: File) =>
    call(() =>
      t.postBinary(
        p`/assets/${id}/audio-tracks` + `?lang=${enc(lang)}&label=${enc(label)}&filename=${enc(file.name)}`,
        file,
        file.type || "application/octet-stream",
      ),
    ),
  deleteAudioTrack: (id: string, trackId: string) => call(() => t.del(p`/assets/${id}/audio-tracks/${trackId}`)),

  // Jobs, encoding profiles and live streaming
  listJobs: () => t.get("/jobs").then(pick<V.Job[]>("jobs")),
  listJobsPage: (limit: number, offset: number) => t.get(`/jobs?${pageQuery(limit, offset)}`).then(pick<V.Job[]>("jobs")),
  getJob: (id: string) => call(() => t.get<V.Job>(p`/jobs/${id}`)),
  createJob: (asset_id: string, opts: Obj = { preset: "default" }) => t.post("/jobs", { asset_id, ...opts }),
  cancelJob: (id: string) => call(() => t.post(p`/jobs/${id}/cancel`, {})),
  retryJob: (id: string) => call(() => t.post(p`/jobs/${id}/retry`, {})),
  deleteJob: (id: string) => call(() => t.del(p`/jobs/${id}`)),
  listPresets: () => t.get("/presets").then(pick<V.Preset[]>("presets")),
  listProfiles: () => t.get("/encoding-profiles").then(pick<V.EncodingProfile[]>("profiles")),
  listStreamKeys: () => t.get("/stream-keys").then(pick<V.StreamKey[]>("stream_keys")),
  createStreamKey: (name: string, opts: { record?: boolean; profile_id?: string } = {}) => {
    const b: Obj = { name, record: !!opts.record };
    if (opts.profile_id) b.profile_id = opts.profile_id;
    return t.post<V.CreatedStreamKey>("/stream-keys", b);
  },
  setStreamKeyRecord: (id: string, record: boolean) => call(() => t.patch(p`/stream-keys/${id}`, { record })),
  setStreamKeyProfile: (id: string, profile_id?: string | null) => call(() => t.patch(p`/stream-keys/${id}`, { profile_id: profile_id || "" })),
  revokeStreamKey: (id: string) => call(() => t.del(p`/stream-keys/${id}`)),
  listLiveStreams: () => t.get("/live").then(pick<V.LiveStream[]>("live_streams")),
  livePlayback: (id: string) => call(() => t.post<V.LivePlayback>(p`/live/${id}/playback`)),

  // Tenant account, team, keys, integrations and notices
  account: () => t.get<V.Account>("/account"),
  renameTenant: (name: string) => t.patch("/account", { name }),
  listAPIKeys: () => t.get("/api-keys").then(pick<V.ApiKey[]>("api_keys")),
  createAPIKey: (name: string, env: string) => t.post<V.CreatedApiKey>("/api-keys", { name, env }),
  revokeAPIKey: (id: string) => call(() => t.del(p`/api-keys/${id}`)),
  listTeam: () => t.get("/team").then(pick<V.TeamUser[]>("team")),
  inviteTeam: (email: string, name: string, role: string) => t.post<V.InvitedUser>("/team", { email, name, role }),
  updateTeamRole: (id: string, role: string) => call(() => t.patch(p`/team/${id}/role`, { role })),
  setTeamStatus: (id: string, status: string) => call(() => t.post(p`/team/${id}/status`, { status })),
  embedAccess: () => t.get<V.EmbedAccess>("/account/embed"),
  // The server keeps the list as typed text, one domain a line.
  setEmbedAccess: (embed_enabled: boolean, embed_domains: string) => t.put<V.EmbedAccess>("/account/embed", { embed_enabled, embed_domains }),
  customDomain: () => t.get("/account/domain").then(pick<V.CustomDomain | null>("domain")),
  setCustomDomain: (domain: string, method: string) => t.post("/account/domain", { domain, method }),
  deleteCustomDomain: () => t.del("/account/domain"),
  accountTakedowns: () => t.get("/account/takedowns").then(pick<V.Takedown[]>("takedowns")),
  listWebhooks: () => t.get("/webhooks").then(pick<V.Webhook[]>("webhooks")),
  createWebhook: (url: string, events: string[]) => t.post<V.CreatedWebhook>("/webhooks", { url, events }),
  deleteWebhook: (id: string) => call(() => t.del(p`/webhooks/${id}`)),
  listAudit: () => t.get("/audit").then(pick<V.AuditEvent[]>("audit")),
  notifications: () => t.get("/notifications").then(pick<V.Notification[]>("notifications")),
  notificationsInbox: () => t.get("/notifications/inbox").then(pick<V.Notification[]>("notifications")),
  dismissNotification: (id: string) => call(() => t.post(p`/notifications/${id}/dismiss`, {})),
  restoreNotification: (id: string) => call(() => t.post(p`/notifications/${id}/restore`, {})),
  supportMessages: () => t.get("/support/messages").then(pick<V.SupportMessage[]>("messages")),
  sendSupportMessage: (body: string) => t.post("/support/messages", { body }),
  supportUnread: () => t.get("/support/unread").then(pick<number>("unread")),
  changelogs: () => t.get("/changelogs").then(pick<V.Changelog[]>("changelogs")),
  aboutSections: () => t.get("/about").then(pick<V.AboutSection[]>("sections")),

  // Tenant billing and Patreon
  usage: (a?: UsageArg) => t.get<V.UsageReport>(`/usage${usageQuery(a)}`),
  billing: () => t.get("/billing"),
  billingPlans: () => t.get("/billing/plans").then(pick<V.OfferedPlan[]>("plans")),
  billingGateways: () => t.get("/billing/gateways").then(pick<V.Checkout[] | null>("gateways")),
  billingCurrencyOptions: (plan: string) => t.get<V.BillingCurrencies>(`/billing/currencies?plan=${enc(plan)}`).then((r) => (r && r.options) || []),
  billingCheckout: (plan: string, gateway: string, currency: string) => t.post<V.CheckoutStart>("/billing/checkout", { plan, gateway, currency }),
  billingSubscribe: (plan: string, gateway: string, currency: string) => t.post<V.CheckoutStart>("/billing/subscribe", { plan, gateway, currency }),
  billingSubscription: () => t.get("/billing/subscription").then(pick("subscription")),
  billingCancelSubscription: () => t.post("/billing/subscription/cancel", {}),
  billingInvoices: () => t.get("/billing/invoices").then(pick<V.Invoice[]>("invoices")),
  billingManual: () => t.get<V.ManualConfig>("/billing/manual"),
  billingSwitchPlan: (plan: string) => t.post("/billing/plan", { plan }),
  submitPaymentRequest: (b: { plan: string; method: string; currency: string; txn_id: string; sender_number: string }) =>
    t.post("/billing/payments", { plan: b.plan, method: b.method, currency: b.currency, txn_id: b.txn_id, sender_number: b.sender_number }),
  billingPaymentRequests: () => t.get("/billing/payments").then(pick<V.PaymentRequest[]>("requests")),
  patreonStatus: () => t.get<V.PatreonStatus>("/patreon/status"),
  patreonLink: () => t.post<V.PatreonAuthorize>("/patreon/link", {}),
  patreonUnlink: () => t.post("/patreon/unlink", {}),

  // Operator session and own two-factor settings
  platformLogin: (email: string, password: string, code: string, proof?: SignInProof) =>
    t.post<V.OperatorLogin>("/platform/auth/login", { email, password, code, ...proof }),
  platformLogout: () => t.post("/platform/auth/logout", {}),
  platformTotpStatus: () => t.get<V.TotpStatus>("/platform/me/totp"),
  platformTotpEnroll: () => t.post<V.TotpEnrollment>("/platform/me/totp/enroll", {}),
  platformTotpConfirm: (code: string) => t.post("/platform/me/totp/confirm", { code }),
  platformTotpDisable: (code: string) => t.post("/platform/me/totp/disable", { code }),

  // Operator dashboard, reports, system and platform switches
  platformDashboard: (days = 30) => t.get<V.Dashboard>(`/platform/dashboard/overview?days=${days}`),
  platformReportPlays: (days = 30) => t.get<V.PlaysReport>(`/platform/reports/plays?days=${days}`),
  platformReportTenants: (days = 30) => t.get<V.TenantsReport>(`/platform/reports/tenants?days=${days}`),
  platformReportContent: () => t.get<V.ContentReport>("/platform/reports/content"),
  platformSystemCapacity: () => t.get<V.Capacity>("/platform/system/capacity"),
  platformSystem: () => t.get<V.FleetSnapshot>("/platform/system"),
  platformHost: () => t.get<V.Host>("/platform/system/host"),
  platformUpdateCheck: () => t.get<V.UpdateStatus>("/platform/system/update"),
  platformUpdateApply: () => t.post("/platform/system/update/apply", {}),
  platformMaintenance: () => t.get<V.Maintenance>("/platform/maintenance"),
  platformSetMaintenance: (enabled: boolean, message: string) => t.put("/platform/maintenance", { enabled, message }),
  platformPublicSignup: () => t.get<V.PublicSignup>("/platform/public-signup"),
  platformSetPublicSignup: (enabled: boolean) => t.put("/platform/public-signup", { enabled }),
  platformRequireEmailVerify: () => t.get<V.Enabled>("/platform/require-email-verification"),
  platformSetRequireEmailVerify: (enabled: boolean) => t.put("/platform/require-email-verification", { enabled }),
  platformStoreSettings: () => t.get<V.StoreSettings>("/platform/store/settings"),
  platformSetStoreSettings: (abuse_ratio: number, pow_difficulty: number) => t.put("/platform/store/settings", { abuse_ratio, pow_difficulty }),

  // Operator: tenants, users and audit
  platformTenants: () => t.get("/platform/tenants").then(pick<V.PlatformTenant[]>("tenants")),
  platformCreateTenant: (name: string, slug: string, owner_email: string) => t.post<V.TenantProvisioned>("/platform/tenants", { name, slug, owner_email }),
  platformTenantDetail: (id: string) => call(() => t.get<V.PlatformTenantDetail>(p`/platform/tenants/${id}`)),
  platformSetTenantPlan: (id: string, plan: string, custom: { transcode_seconds?: number; egress_bytes?: number; storage_bytes?: number } = {}) =>
    call(() => {
      const b: Obj = { plan };
      if (plan === "custom") {
        for (const k of ["transcode_seconds", "egress_bytes", "storage_bytes"] as const) {
          if (custom[k] !== undefined && custom[k] !== null) b[k] = custom[k];
        }
      }
      return t.put(p`/platform/tenants/${id}/plan`, b);
    }),
  platformBulkSetPlan: (from_plan: string | undefined, to_plan: string) =>
    t.post<{ changed: number; failed?: string[]; to_plan: string }>("/platform/tenants/bulk-plan", from_plan ? { from_plan, to_plan } : { to_plan }),
  platformSetTenantStatus: (id: string, status: string) => call(() => t.post(p`/platform/tenants/${id}/status`, { status })),
  platformTenantCapabilities: (id: string) => call(() => t.get<V.Capabilities>(p`/platform/tenants/${id}/capabilities`)),
  platformSetTenantCapabilities: (id: string, caps: Obj) => call(() => t.put(p`/platform/tenants/${id}/capabilities`, caps)),
  platformBulkSetCapability: (flag: string, enabled: boolean, tenant_ids: string[]) =>
    t.post<V.BulkCapabilitySet>("/platform/tenants/bulk-capability", { flag, enabled, tenant_ids }),
  platformTenantAllowedProfiles: (id: string) => call(() => t.get(p`/platform/tenants/${id}/allowed-profiles`).then(pick<V.AllowedProfiles["profile_ids"]>("profile_ids"))),
  platformSetTenantAllowedProfiles: (id: string, profile_ids: string[]) => call(() => t.put(p`/platform/tenants/${id}/allowed-profiles`, { profile_ids })),
  platformTenantAllowedCodecs: (id: string) => call(() => t.get(p`/platform/tenants/${id}/allowed-codecs`).then(pick<V.AllowedCodecs["codecs"]>("codecs"))),
  platformSetTenantAllowedCodecs: (id: string, codecs: string[]) => call(() => t.put(p`/platform/tenants/${id}/allowed-codecs`, { codecs })),
  platformSetTenantDefaultProfile: (id: string, profile_id: string | null) => call(() => t.put(p`/platform/tenants/${id}/default-profile`, { profile_id })),
  platformSetTenantStoragePin: (id: string, node_id: string | null) => call(() => t.put(p`/platform/tenants/${id}/storage-pin`, { node_id })),
  platformUsers: (f: { email?: string; status?: string; role?: string } = {}) =>
    t.get(`/platform/users${optionalQuery([["email", f.email], ["status", f.status], ["role", f.role]])}`).then(pick<V.PlatformUser[]>("users")),
  platformUser: (id: string) => call(() => t.get<V.PlatformUserDetail>(p`/platform/users/${id}`)),
  platformUserAction: (id: string, action: string) => call(() => t.post(p`/platform/users/${id}/action`, { action })),
  platformLoginAs: (id: string) => call(() => t.post<V.Impersonation>(p`/platform/users/${id}/login-as`, {})),
  platformResendVerification: (id: string) => call(() => t.post<V.VerificationResent>(p`/platform/users/${id}/resend-verification`, {})),
  platformResetUserTotp: (id: string) => call(() => t.post(p`/platform/users/${id}/reset-totp`, {})),
  platformAudit: (f: { actor?: string; tenant?: string; action?: string } = {}) =>
    t.get(`/platform/audit${optionalQuery([["actor", f.actor], ["tenant", f.tenant], ["action", f.action]])}`).then(pick<V.PlatformAuditEvent[]>("events")),
  platformPurgeAudit: (older_than_days: number) => t.del<V.AuditPurged>(`/platform/audit?older_than_days=${older_than_days}`),
  platformOwnAudit: (action?: string) => t.get(`/platform/audit/own${optionalQuery([["action", action]])}`).then(pick<V.PlatformOwnAuditEvent[]>("events")),

  // Operator: plans, prices, payments and Patreon
  platformPlans: () => t.get("/platform/plans").then(pick<V.Plan[]>("plans")),
  platformUpsertPlan: (plan: Obj) => t.post("/platform/plans", plan),
  platformDeletePlan: (name: string) => call(() => t.del(p`/platform/plans/${name}`)),
  platformSetPlanStoreLimits: (name: string, l: Obj) =>
    call(() =>
      t.put(p`/platform/plans/${name}/store-limits`, {
        over_cap_mode: l.over_cap_mode,
        throttle_bytes_per_sec: l.throttle_bytes_per_sec,
        store_expiry_days: l.store_expiry_days,
        hotlink_allowed: l.hotlink_allowed,
        max_file_size: l.max_file_size,
        grab_allowed: l.grab_allowed,
      }),
    ),
  platformPrices: () => t.get<V.Prices>("/platform/billing/prices"),
  platformSetPrices: (prices: Record<string, Record<string, number>>) => t.put("/platform/billing/prices", { prices }),
  platformPlanMeta: () => t.get("/platform/billing/plan-meta").then(pick<Record<string, V.PlanMeta>>("plan_meta")),
  platformSetPlanMeta: (meta: Record<string, { label: string; description: string }>) => t.put("/platform/billing/plan-meta", meta),
  platformGateways: () => t.get("/platform/payments/gateways").then(pick<V.PlatformCheckout[]>("gateways")),
  platformSetGateways: (gateways: { name: string; enabled: boolean; order: number }[]) => t.put("/platform/payments/gateways", gateways),
  platformManualConfig: () => t.get<V.PlatformManualConfig>("/platform/billing/manual"),
  platformSetManualConfig: (enabled: boolean, instructions: string, methods: { id: string; label: string; account: string }[]) =>
    t.put("/platform/billing/manual", { enabled, instructions, methods }),
  platformPaymentRequests: () => t.get("/platform/payments/requests").then(pick<V.PlatformPaymentRequest[]>("requests")),
  platformDecidePaymentRequest: (id: string, action: string) => call(() => t.post(p`/platform/payments/requests/${id}/decide`, { action })),
  platformBillingOverview: (months = 12) => t.get<V.BillingOverview>(`/platform/billing/overview?months=${months}`),
  platformBillingInvoices: (limit = 50, offset = 0) => t.get<V.InvoicePage>(`/platform/billing/invoices?${pageQuery(limit, offset)}`),
  platformPatreonConfig: () => t.get<V.PatreonConfig>("/platform/patreon"),
  platformSetPatreonConfig: (c: { client_id: string; redirect_uri: string; tier_map: Record<string, string>; client_secret?: string; webhook_secret?: string }) => {
    const b: Obj = { client_id: c.client_id, redirect_uri: c.redirect_uri, tier_map: c.tier_map };
    if (c.client_secret) b.client_secret = c.client_secret;
    if (c.webhook_secret) b.webhook_secret = c.webhook_secret;
    return t.put("/platform/patreon", b);
  },

  // Operator: encoding profiles, communication and notices
  platformProfiles: () => t.get("/platform/profiles").then(pick<V.EncodingProfile[]>("profiles")),
  platformCreateProfile: (b: { name: string; kind: string; renditions: V.Rendition[]; per_title: boolean }) =>
    t.post("/platform/profiles", { name: b.name, kind: b.kind, renditions: b.renditions, per_title: b.per_title }),
  platformUpdateProfile: (id: string, b: { name: string; kind: string; renditions: V.Rendition[]; per_title: boolean }) =>
    call(() => t.patch(p`/platform/profiles/${id}`, { name: b.name, kind: b.kind, renditions: b.renditions, per_title: b.per_title })),
  platformDeleteProfile: (id: string) => call(() => t.del(p`/platform/profiles/${id}`)),
  platformComms: (f: { channel?: string; recipient?: string } = {}) =>
    t.get(`/platform/comms${optionalQuery([["channel", f.channel], ["recipient", f.recipient]])}`).then(pick<V.Comm[]>("comms")),
  platformSendWhatsApp: (to: string, message: string) => t.post("/platform/comms/whatsapp", { to, message }),
  platformSupportThreads: () => t.get("/platform/support").then(pick<V.SupportThread[]>("threads")),
  platformSupportThread: (tenantID: string) => call(() => t.get(p`/platform/support/${tenantID}`).then(pick<V.SupportMessage[]>("messages"))),
  platformSupportReply: (tenantID: string, body: string) => call(() => t.post(p`/platform/support/${tenantID}`, { body })),
  platformNotifications: () => t.get("/platform/notifications").then(pick<V.Notification[]>("notifications")),
  platformCreateNotification: (n: Obj) => t.post("/platform/notifications", notificationBody(n)),
  platformUpdateNotification: (id: string, n: Obj) => call(() => t.patch(p`/platform/notifications/${id}`, notificationBody(n))),
  platformDeleteNotification: (id: string) => call(() => t.del(p`/platform/notifications/${id}`)),
  platformChangelogs: () => t.get("/platform/changelogs").then(pick<V.Changelog[]>("changelogs")),
  platformCreateChangelog: (c: { version: string; title: string; body: string; published: boolean }) =>
    t.post("/platform/changelogs", { version: c.version, title: c.title, body: c.body, published: c.published }),
  platformUpdateChangelog: (id: string, c: { version: string; title: string; body: string; published: boolean }) =>
    call(() => t.patch(p`/platform/changelogs/${id}`, { version: c.version, title: c.title, body: c.body, published: c.published })),
  platformDeleteChangelog: (id: string) => call(() => t.del(p`/platform/changelogs/${id}`)),
  platformAboutSections: () => t.get("/platform/about-sections").then(pick<V.AboutSection[]>("sections")),
  platformCreateAboutSection: (s: { title: string; body: string; slug?: string }) => t.post("/platform/about-sections", aboutBody(s)),
  platformUpdateAboutSection: (id: string, s: { title: string; body: string; slug?: string }) =>
    call(() => t.patch(p`/platform/about-sections/${id}`, aboutBody(s))),
  platformDeleteAboutSection: (id: string) => call(() => t.del(p`/platform/about-sections/${id}`)),
  platformReorderAboutSections: (ids: string[]) => t.put("/platform/about-sections/order", { ids }),
  platformSetAboutActive: (id: string, active: boolean) => call(() => t.patch(p`/platform/about-sections/${id}/active`, { active })),
  platformDmca: () => t.get("/platform/dmca").then(pick<V.DmcaTakedown[]>("takedowns")),
  platformCreateDmca: (b: { tenant_id: string; asset_id: string; complainant: string; reason: string }) =>
    t.post<{ id: string; status: string; asset_name: string }>("/platform/dmca", { tenant_id: b.tenant_id, asset_id: b.asset_id, complainant: b.complainant, reason: b.reason }),
  platformRevertDmca: (id: string) => call(() => t.post(p`/platform/dmca/${id}/revert`, {})),
  platformDmcaReports: () => t.get("/platform/dmca/reports").then(pick<V.DmcaReport[]>("reports")),
  platformDismissDmcaReport: (id: string) => call(() => t.post(p`/platform/dmca/reports/${id}/dismiss`, {})),

  // Operator: storage nodes, migrations, workers and edges
  platformStorageNodes: () => t.get<V.StorageNodes>("/platform/storage/nodes"),
  platformRegisterNode: (b: Obj) => t.post<V.RegisteredStorageNode | V.StorageNode>("/platform/storage/nodes", b),
  platformSetNodeAcceptWrites: (id: string, accept: boolean) => call(() => t.post(p`/platform/storage/nodes/${id}/accept-writes`, { accept })),
  platformSetNodeServeMode: (id: string, serve_mode: string, url?: string) =>
    call(() => {
      const b: Obj = { serve_mode };
      if (serve_mode === "token") b.public_url = url ?? "";
      if (serve_mode === "cdn") b.cdn_url = url ?? "";
      return t.put(p`/platform/storage/nodes/${id}/serve-mode`, b);
    }),
  platformSetNodeRole: (id: string, role: string) => call(() => t.put(p`/platform/storage/nodes/${id}/role`, { role })),
  platformDeleteNode: (id: string) => call(() => t.del(p`/platform/storage/nodes/${id}`)),
  platformGetStorageStrategy: () => t.get("/platform/storage/strategy").then(pick<string>("strategy")),
  platformSetStorageStrategy: (strategy: string) => t.put("/platform/storage/strategy", { strategy }),
  platformParentWrites: () => t.get<V.Enabled>("/platform/storage/parent-writes"),
  platformSetParentWrites: (enabled: boolean) => t.put("/platform/storage/parent-writes", { enabled }),
  platformMigratePreview: (s: { asset_id?: string; tenant_id?: string; node_id?: string; dst_node: string }) =>
    t.get<V.MigrationPreview>(
      `/platform/storage/migrate/preview${optionalQuery([
        ["asset_id", s.asset_id],
        ["tenant_id", s.tenant_id],
        ["node_id", s.node_id],
        ["dst_node", s.dst_node],
      ])}`,
    ),
  platformMigrateStart: (s: { asset_id?: string; tenant_id?: string; node_id?: string; dst_node: string }) => t.post<V.Created>("/platform/storage/migrate", s),
  platformMigrations: () => t.get<V.Migrations>("/platform/storage/migrations"),
  platformCancelMigration: (id: string) => call(() => t.post(p`/platform/storage/migrations/${id}/cancel`, {})),
  platformLocalWorker: () => t.get<V.Enabled>("/platform/workers/local"),
  platformSetLocalWorker: (enabled: boolean) => t.put("/platform/workers/local", { enabled }),
  platformWorkers: () => t.get("/platform/workers").then(pick<V.WorkerNode[]>("workers")),
  platformRegisterWorker: (label: string) => t.post<V.RegisteredNode>("/platform/workers", { label }),
  platformSetWorkerStatus: (id: string, status: string) => call(() => t.post(p`/platform/workers/${id}/status`, { status })),
  platformDeleteWorker: (id: string) => call(() => t.del(p`/platform/workers/${id}`)),
  platformLocalEdge: () => t.get<V.Enabled>("/platform/edges/local"),
  platformSetLocalEdge: (enabled: boolean) => t.put("/platform/edges/local", { enabled }),
  platformEdges: () => t.get("/platform/edges").then(pick<V.EdgeNode[]>("edges")),
  platformRegisterEdge: (label: string) => t.post<V.RegisteredNode>("/platform/edges", { label }),
  platformSetEdgeStatus: (id: string, status: string) => call(() => t.post(p`/platform/edges/${id}/status`, { status })),
  platformDeleteEdge: (id: string) => call(() => t.del(p`/platform/edges/${id}`)),
  platformPlaybackPubKey: () => t.get<V.PlaybackPubKey>("/platform/playback-pubkey"),
};

function notificationBody(n: Obj): Obj {
  const b: Obj = { severity: n.severity, audience: n.audience, title: n.title, body: n.body, active: n.active };
  if (n.starts_at) b.starts_at = n.starts_at;
  if (n.ends_at) b.ends_at = n.ends_at;
  return b;
}

function aboutBody(s: { title: string; body: string; slug?: string }): Obj {
  const b: Obj = { title: s.title, body: s.body };
  if (s.slug) b.slug = s.slug;
  return b;
}

export type Api = typeof api;
