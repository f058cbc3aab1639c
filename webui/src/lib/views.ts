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
// The operator's billing settings.
export type PlatformCheckout = A.GatewayView;
export type PlatformManualMethod = A.ManualMethod;
export type PlatformManualConfig = A.ManualConfig;
export type PlanMeta = A.PlanMeta;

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
export type Plan = A.PlatformPlan;
export type PlatformPaymentRequest = A.PlatformPaymentRequest;
export type PlatformInvoice = A.PlatformInvoice;
export type PatreonConfig = A.PatreonSettings;
export type Comm = A.Comm;
export type DmcaTakedown = A.DmcaTakedown;
export type DmcaReport = A.DmcaReport;
export type StorageNode = A.StorageNode;
export type Migration = A.Migration;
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
export type Prices = A.PriceList;
export type StorageNodes = StorageNode[];
export type Migrations = A.Migration[];
// Capability flag to its state.
export type Capabilities = Record<string, boolean>;
export type BulkCapabilitySet = A.BulkCapabilitySet;
export type AllowedCodecs = A.AllowedCodecs;
export type AllowedProfiles = A.AllowedProfiles;
export type UploadedFile = A.StoreUploaded;
export type PlatformOwnAuditEvent = A.PlatformOwnAuditEvent;
export type AuditPurged = A.AuditPurged;

// Operator reports and dashboard; a section whose query failed is left out.
export type KeyCount = A.KeyCount;
export type KeyPlays = A.KeyPlays;
export type DayPlays = A.DayPlays;
export type DayCount = A.DayCount;
export type TenantPlays = A.TenantPlays;
export type TenantStorage = A.TenantStorage;
export type Signup = A.Signup;
export type CurrencyRevenue = A.CurrencyRevenue;
export type PlaysReport = A.PlaysReport;
export type TenantsReport = A.TenantsReport;
export type ContentReport = A.ContentReport;
export type Dashboard = A.Dashboard;

// Storage: capacity, migration and a registered agent node
export type Capacity = A.Capacity;
export type MigrationPreview = A.MigrationPreview;
export type Created = A.MigrationsQueued;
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
export type MonthRevenue = A.MonthRevenue;
export type BillingOverview = A.BillingOverview;
export type InvoicePage = A.InvoicePage;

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
