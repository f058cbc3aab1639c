// The API's view records as its handlers write them (src/api/**). A key the
// server adds only when it has a value is optional here; times are RFC 3339
// text unless named otherwise. Types generated from the API's answer records
// (./generated) are re-exported here under the console's names.
import type * as A from "./generated/answers";

export type Time = string;
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };
export type { Status } from "./generated/answers";

// Public pages, sign-up and the session
export type { PublicConfig } from "./generated/answers";
export type PublicPlan = A.PublicPlanView;
export type TotpStatus = A.TotpStatus;
export type TotpEnrollment = A.TotpEnrollment;
export type OperatorLogin = A.OperatorLogin;

// Library
// A video in GET /assets; stored files are listed by the library.
export type Asset = A.AssetListItem;
export type Folder = A.Folder;
export type LibraryItem = A.LibraryItem;
export type Library = A.Library;
export type StoreOverview = A.StoreOverview;
export type ExpiredFile = A.ExpiredFile;
export type StoreShare = A.StoreShare;
export interface StoredFile {
  id: string;
  name: string;
  size_bytes?: number;
  asset?: Asset;
}
export interface Url {
  url: string;
}

// Playback and analytics
export type PlaybackSubtitle = A.PlaybackSubtitle;
export type PlaybackRendition = A.PlaybackRendition;
export type Playback = A.Playback;
export type LivePlayback = A.LivePlayback;
export interface SharedRendition {
  name: string;
  height?: number;
  slug: string;
  landing_url?: string;
}
export type Subtitle = A.Subtitle;
export type AudioTrack = A.AudioTrack;

// Jobs, encoding profiles and live
// A job; the list adds its asset's name.
export type Job = A.TranscodeJob & Partial<Pick<A.TranscodeJobListed, "asset_name">>;
export interface Rendition {
  name?: string;
  height: number;
  bitrate_kbps?: number;
  codec?: string;
  [key: string]: Json | undefined;
}
export interface EncodingProfile extends Omit<A.EncodingProfileView, "renditions"> {
  renditions: Rendition[];
}
export type StreamKey = A.StreamKey;
export type CreatedStreamKey = A.CreatedStreamKey;
export type LiveStream = A.LiveStream;

// Webhooks, audit and account
export type Webhook = A.Webhook;
export type CreatedWebhook = A.CreatedWebhook;
export type Delivery = A.Delivery;
export type AuditEvent = A.AuditEvent;
export type Account = A.Account;
export type ApiKey = A.ApiKey;
export type CreatedApiKey = A.CreatedApiKey;
export type TeamUser = A.TeamUser;
export type InvitedUser = A.InvitedUser;
export type Takedown = A.Takedown;
export type Me = A.Me;

// Billing
// GET /billing: the plan's limits and the usage of its period.
export type TenantBilling = A.TenantBilling;
export type BillingUsage = A.TenantBillingUsage;
export type PlanLimits = A.OfferedPlanLimits;
export type PricedCurrency = A.PlanPrice;
export type BillingCurrencies = A.BillingCurrencies;
export type OfferedPlan = A.OfferedPlan;
export type Invoice = A.TenantInvoice;
export type PaymentRequest = A.TenantPaymentRequest;
export type Subscription = A.TenantSubscription;
// A payment gateway as checkout offers it.
export type Checkout = A.BillingGateway;
export type ManualMethod = A.ManualPaymentMethod;
export type ManualConfig = A.ManualPayments;
export interface PlanMeta {
  label: string;
  description: string;
}

// Notices, changelog, about
export type Notification = A.Notification;
export type Changelog = A.Changelog;
export type AboutSection = A.AboutSection;
export type SupportMessage = A.SupportMessage;
export type SupportThread = A.SupportThread;

// Operator records
export type PlatformTenant = A.PlatformTenant;
export type PlatformUser = A.PlatformUser;
export type PlatformAuditEvent = A.PlatformAuditEvent;
export interface Plan extends PublicPlan {
  archived: boolean;
  public: boolean;
}
export interface PlatformPaymentRequest extends PaymentRequest {
  tenant_id: string;
  tenant_name: string;
  sender_number: string;
  txn_id: string;
}
export interface PlatformInvoice extends Invoice {
  tenant_id: string;
  tenant_name: string;
}
export interface PatreonConfig {
  client_id: string;
  redirect_uri: string;
  client_secret_set: boolean;
  webhook_secret_set: boolean;
  configured: boolean;
  tier_map: Record<string, string>;
}
export interface Comm {
  id: string;
  channel: string;
  recipient: string;
  subject: string;
  body: string;
  purpose: string;
  status: string;
  error: string;
  provider: string;
  created_at: Time;
}
export interface DmcaTakedown {
  id: string;
  tenant_id: string;
  tenant_name: string;
  asset_id: string;
  asset_name: string;
  complainant: string;
  reason: string;
  status: string;
  created_at: Time;
  reverted_at?: Time;
}
export interface DmcaReport {
  id: string;
  // "" when the reported asset's tenant is unknown.
  tenant_id: string;
  tenant_name: string;
  asset_id: string;
  asset_name: string;
  reporter: string;
  reason: string;
  status: string;
  created_at: Time;
}
export type StorageNode = A.StorageNode;
export interface Migration {
  id: string;
  asset_id: string;
  tenant_id: string;
  src_node_id: string;
  dst_node_id: string;
  status: string;
  total_bytes: number;
  files_total: number;
  files_done: number;
  error: string;
  created_at: Time;
}
export type WorkerNode = A.WorkerNode;
export type EdgeNode = A.EdgeNode;
export type RegisteredNode = A.RegisteredNode;
export type PlaybackPubKey = A.PlaybackPubKey;
export type Enabled = A.Switch;
export type PublicSignup = A.PublicSignup;
export type Maintenance = A.Maintenance;
export type UpdateStatus = A.UpdateCheck;
export type ApplyStatus = A.ApplyStatus;
export type Preset = A.TranscodePreset;
export type EmbedAccess = A.EmbedAccess;
export type PlatformTenantDetail = A.PlatformTenantDetail;
export type TenantProvisioned = A.TenantProvisioned;
// Operator prices: currency code to plan to amount.
export interface Prices {
  prices: Record<string, Record<string, number>>;
  plans: { plan: string; usd_seed_cents: number }[] | null;
  corrupt: boolean;
  zero_decimal: string[];
}
export type StorageNodes = StorageNode[];
export type Migrations = Migration[];
// Capability flag to its state.
export type Capabilities = Record<string, boolean>;
export type BulkCapabilitySet = A.BulkCapabilitySet;
export type AllowedCodecs = A.AllowedCodecs;
export type AllowedProfiles = A.AllowedProfiles;
export type UploadedFile = A.StoreUploaded;
export type PlatformOwnAuditEvent = A.PlatformOwnAuditEvent;
export type AuditPurged = A.AuditPurged;

// Operator reports and dashboard; a section whose query failed is left out.
export interface KeyCount {
  key: string;
  count: number;
}
export interface KeyPlays {
  key: string;
  plays: number;
}
export interface DayPlays {
  day: string;
  plays: number;
}
export interface DayCount {
  day: string;
  count: number;
}
export interface TenantPlays {
  tenant_id: string;
  tenant_name: string;
  plays: number;
  watch_seconds: number;
}
export interface TenantStorage {
  tenant_id: string;
  tenant_name: string;
  bytes: number;
}
export interface Signup {
  tenant_name: string;
  slug: string;
  status: string;
  created_at: Time;
}
export interface CurrencyRevenue {
  currency: string;
  cents: number;
  count: number;
}
export interface PlaysReport {
  timeseries?: DayPlays[];
  by_country?: KeyPlays[];
  by_device?: KeyPlays[];
  top_tenants?: TenantPlays[];
}
export interface TenantsReport {
  top_by_storage?: TenantStorage[];
  top_by_plays?: TenantPlays[];
  by_status?: KeyCount[];
  recent_signups?: Signup[];
}
export interface ContentReport {
  assets_by_status?: KeyCount[];
  jobs_by_status?: KeyCount[];
  assets?: number;
  jobs?: number;
  storage_bytes?: number;
}
export interface Dashboard {
  counts?: { tenants: number; active_tenants: number; users: number; active_users: number; assets: number; jobs: number; storage_bytes: number };
  tenants_by_status?: KeyCount[];
  users_by_role?: KeyCount[];
  assets_by_status?: KeyCount[];
  jobs_by_status?: KeyCount[];
  signups_timeseries?: DayCount[];
  plays_timeseries?: DayPlays[];
  revenue_by_currency?: CurrencyRevenue[];
  pending_invoices?: number;
  active_subscriptions?: number;
  recent_signups?: Signup[];
}

// Storage: capacity, migration and a registered agent node
export type Capacity = A.Capacity;
export interface MigrationPreview {
  asset_count: number;
  total_bytes: number;
  target_free: number;
  fits: boolean;
}
export interface Created {
  created: number;
}
// An agent node's one-time secrets; an S3 node answers as a StorageNode.
export type RegisteredStorageNode = A.RegisteredStorageNode;

// Analytics of a video (plays) and of a stored file (downloads)
export type AssetAnalytics = A.AssetAnalytics;
export type DownloadDay = A.StoreDownloadDay;
// A file's downloads; the tenant's also count the files and name the top ones.
export type StoreAnalytics = A.StoreFileAnalytics & Partial<Pick<A.StoreTenantAnalytics, "files_downloaded" | "top_files">>;
export type SharedRenditionLink = A.SharedRenditionLink;
export type SharedRenditions = A.SharedRenditions;
export interface Slug {
  slug: string;
}

// Operator billing overview; a section whose query failed is left out.
export interface MonthRevenue {
  month: string;
  currency: string;
  paid_cents: number;
  paid_count: number;
}
export interface BillingOverview {
  months: number;
  status_counts?: { status: string; count: number; by_currency: { currency: string; count: number; cents: number }[] }[];
  revenue_by_month?: MonthRevenue[];
  paying_tenants_by_month?: { month: string; tenants: number }[];
  estimated_monthly?: { basis: string; by_currency: { currency: string; cents: number }[] };
}
export interface InvoicePage {
  limit: number;
  offset: number;
  invoices: PlatformInvoice[];
}

// The worker fleet as the telemetry snapshot reports it, and the host
export interface FleetWorker {
  id: string;
  hostname: string;
  pid: number;
  version: string;
  started_at: Time;
  last_heartbeat: Time;
  encoder?: string;
  gpu?: boolean;
}
export interface FleetSnapshot {
  workers: FleetWorker[];
  active_count: number;
  queue_depth: number;
  pending: number;
  jobs_last_min: number;
  jobs_per_min: number;
  window_minutes: number;
}
export type Host = A.Host;
export type StoreSettings = A.StoreSettings;

// Plan limits as the plan resolver reports them (plans::Limits).
export type Limits = A.Limits;
export type Login = A.UserLogin;
export type PlatformUserDetail = A.PlatformUserDetail;
export type Impersonation = A.Impersonation;
export type VerificationResent = A.VerificationResent;
export type CustomDomain = A.CustomDomain;
export type PatreonStatus = A.PatreonStatus;
export type PatreonAuthorize = A.PatreonAuthorize;
export type UsageDay = A.UsageDay;
export type UsageReport = A.UsageReport;
// A checkout also names the invoice it pays; a subscription does not.
export type CheckoutStart = A.SubscribeStarted & Partial<Pick<A.CheckoutStarted, "invoice_id">>;

// One asset as GET /assets/{id} answers: a stored file's view, or a video's
// with its renditions and audio streams.
export type AssetRendition = A.AssetRendition;
export type SourceAudioTrack = A.SourceAudioTrack;
export type AssetDetail = Pick<A.VideoAsset, "id" | "name" | "created_at"> & Partial<A.VideoAsset> & Partial<A.StoredAsset>;
