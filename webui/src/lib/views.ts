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
export interface OperatorLogin {
  email: string;
  name: string;
}

// Library
export interface Asset {
  id: string;
  name: string;
  status: string;
  // Why a failed asset failed.
  error?: string;
  source_key: string;
  video_codec: string;
  audio_codec: string;
  created_at: Time;
  duration_secs?: number;
  width?: number;
  height?: number;
  size_bytes?: number;
  has_poster: boolean;
  asset_type?: string;
  enabled?: boolean;
  slug?: string;
  folder_id?: string;
  content_type?: string;
  download_count?: number;
  view_count?: number;
  hotlink_enabled?: boolean;
  grab_enabled?: boolean;
  max_downloads?: number;
  expires_at?: Time;
}
export interface Folder {
  id: string;
  name: string;
  parent_id?: string;
}
export type LibraryItem = A.LibraryItem;
export type Library = A.Library;
export interface StoreOverview {
  categories: { category: string; count: number; size_bytes?: number }[];
  folders?: Json[];
  total_bytes: number;
  limit_bytes: number;
}
export interface ExpiredFile {
  id: string;
  name: string;
  size_bytes?: number;
  expires_at?: Time;
}
export interface StoreShare {
  hotlink_enabled: boolean;
  grab_enabled: boolean;
  has_password: boolean;
  max_downloads?: number | null;
}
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
export interface PlaybackSubtitle {
  lang: string;
  label: string;
  url: string;
}
export interface PlaybackRendition {
  name: string;
  height: number;
  download_url: string;
}
export interface Playback {
  url: string;
  asset_id: string;
  // With outputs: the master that signals ClearKey, for EME players, and where they post the licence request.
  clearkey_url?: string;
  licence_url?: string;
  poster_url?: string;
  sprite_url?: string;
  thumbs_vtt?: string;
  mp4_url?: string;
  source_url?: string;
  has_output: boolean;
  subtitles?: PlaybackSubtitle[];
  renditions?: PlaybackRendition[];
  // Unix seconds.
  expires_at: number;
}
export interface SharedRendition {
  name: string;
  height?: number;
  slug: string;
  landing_url?: string;
}
export type Subtitle = A.Subtitle;
export type AudioTrack = A.AudioTrack;

// Jobs, encoding profiles and live
export interface Job {
  id: string;
  asset_id: string;
  status: string;
  progress: number;
  preset: string;
  output_key: string;
  error: string;
  asset_name?: string;
  created_at?: Time;
}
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
export interface LiveStream {
  id: string;
  stream_key_id: string;
  status: string;
  started_at: Time;
  ended_at?: Time;
}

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
export interface PlanLimits {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface PricedCurrency {
  currency: string;
  amount_cents: number;
}
export interface OfferedPlan {
  plan: string;
  label: string;
  description: string;
  price_cents: number;
  limits: PlanLimits;
  prices: PricedCurrency[];
}
export interface Invoice {
  id: string;
  plan: string;
  amount_cents: number;
  currency: string;
  gateway: string;
  status: string;
  created_at: Time;
  paid_at?: Time;
}
export interface PaymentRequest {
  id: string;
  plan: string;
  method: string;
  amount: number;
  currency: string;
  status: string;
  created_at: Time;
}
export interface Subscription {
  plan: string;
  status: string;
  current_period_end: Time | null;
  cancel_at_period_end: boolean;
  gateway: string;
  created_at: Time;
}
export type Checkout = A.GatewayView;
export type ManualMethod = A.ManualMethod;
export type ManualConfig = A.ManualConfig;
export type PlanMeta = A.PlanMeta;

// Notices, changelog, about
export type Notification = A.Notification;
export type Changelog = A.Changelog;
export type AboutSection = A.AboutSection;
export type SupportMessage = A.SupportMessage;
export type SupportThread = A.SupportThread;

// Operator records
export interface PlatformTenant {
  id: string;
  name: string;
  slug: string;
  status: string;
  created_at: Time;
  plan: string;
  ip_bound: boolean;
}
export type PlatformUser = A.PlatformUser;
export interface PlatformAuditEvent {
  id: string;
  tenant_id?: string;
  tenant_name?: string;
  actor_id?: string;
  actor_email?: string;
  actor_name?: string;
  actor_role?: string;
  action: string;
  target: string;
  metadata: Json;
  ip: string;
  user_agent?: string;
  created_at: Time;
}
export type Plan = A.PlatformPlan;
export type PlatformPaymentRequest = A.PlatformPaymentRequest;
export type PlatformInvoice = A.PlatformInvoice;
export type PatreonConfig = A.PatreonSettings;
export type Comm = A.Comm;
export type DmcaTakedown = A.DmcaTakedown;
export type DmcaReport = A.DmcaReport;
export interface StorageNode {
  id: string;
  label: string;
  kind: string;
  url: string;
  accept_writes: boolean;
  healthy: boolean;
  disk_total: number;
  disk_used: number;
  disk_free: number;
  last_health_at?: Time;
  serve_mode: string;
  public_url?: string;
  cdn_url?: string;
  role?: string;
  // New videos are placed here only when remote workers and edges can be
  // granted access: a public URL (delivery "token") and a read-token key.
  video_uploads?: boolean;
}
export type Migration = A.Migration;
export interface WorkerNode {
  id: string;
  label: string;
  status: string;
  hostname: string;
  os: string;
  version: string;
  encoder: string;
  gpu: string;
  last_seen_at?: Time;
  last_seen_ip?: string;
  jobs_done?: number;
  jobs_failed?: number;
  created_at?: Time;
}
export interface EdgeNode {
  id: string;
  label: string;
  status: string;
  hostname: string;
  version: string;
  public_url: string;
  region: string;
  last_seen_at?: Time;
  last_seen_ip: string;
  created_at?: Time;
}
export interface RegisteredNode {
  id: string;
  label: string;
  token: string;
  instructions: string;
  // Where the installed node reaches the broker and fetches its programs.
  broker_url?: string;
  release_base?: string;
}
export interface Enabled {
  enabled: boolean;
}
// Public sign-up: the setting, else the environment's default.
export interface PublicSignup extends Enabled {
  overridden: boolean;
  env_default: boolean;
}
export interface Maintenance {
  enabled: boolean;
  message: string;
}
export interface UpdateStatus {
  current: string;
  latest: string;
  update_available: boolean;
  release_base: string;
  checked_at: Time;
  error?: string;
  channel?: string;
  apply?: ApplyStatus;
}
export interface ApplyStatus {
  state: string;
  version?: string;
  message?: string;
  started_at: Time;
  finished_at?: Time;
}
export interface Preset {
  id: string;
  label: string;
  description: string;
}
export type EmbedAccess = A.EmbedAccess;
export interface Usage3 {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface PlatformTenantDetail {
  id: string;
  name: string;
  slug: string;
  status: string;
  created_at: Time;
  plan: string;
  asset_count: number;
  whatsapp: string;
  users: PlatformUser[];
  limits: Usage3;
  usage: Usage3;
  period_start: Time;
}
// Operator prices: currency code to plan to amount.
export type Prices = A.PriceList;
export type StorageNodes = StorageNode[];
export type Migrations = A.Migration[];
// Capability flag to its state.
export type Capabilities = Record<string, boolean>;
export interface UploadedFile {
  asset_id: string;
  name: string;
  size_bytes: number;
}
export interface PlatformOwnAuditEvent {
  id: string;
  admin_id?: string;
  admin_email: string;
  actor_email: string;
  action: string;
  target: string;
  metadata?: Json;
  ip: string;
  created_at: Time;
}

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
export interface Capacity {
  storage?: {
    total_capacity?: number;
    total_used?: number;
    total_free?: number;
    parent_local?: boolean;
    nodes?: { name: string; disk_total: number; disk_used: number; disk_free: number; status?: string }[];
    stored_media_bytes?: number;
  };
  bandwidth?: {
    used_30d?: number;
    by_month?: { month: string; bytes: number }[];
    est_monthly?: { used_so_far: number; projected: number; days_elapsed: number; days_in_month: number };
  };
}
export type MigrationPreview = A.MigrationPreview;
export type Created = A.MigrationsQueued;
// An agent node's one-time secrets; an S3 node answers as a StorageNode.
export interface RegisteredStorageNode {
  id: string;
  label: string;
  kind: string;
  url: string;
  node_cert?: string;
  node_key?: string;
  ca_cert?: string;
  client_cert?: string;
  read_token_pub?: string;
  instructions?: string;
  release_base?: string;
}

// Analytics of a video (plays) and of a stored file (downloads)
export type AssetAnalytics = A.AssetAnalytics;
export interface DownloadDay {
  day: string;
  downloads: number;
  bytes: number;
}
export interface StoreAnalytics {
  days: number;
  downloads: number;
  total_bytes: number;
  by_country: { country: string; downloads: number; bytes?: number }[];
  by_device: { device: string; downloads: number; bytes?: number }[];
  daily: DownloadDay[];
  files_downloaded?: number;
  top_files?: { asset_id: string; title: string; downloads: number; bytes: number }[];
}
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
export interface Host {
  os: string;
  platform: string;
  uptime_secs: number;
  cpu_percent: number;
  cpu_cores: number;
  load1: number;
  mem_total: number;
  mem_used: number;
  disk_total: number;
  disk_used: number;
  net_rx_bytes_s: number;
  net_tx_bytes_s: number;
  sampled_at: Time;
}
export interface StoreSettings {
  abuse_ratio: number;
  pow_difficulty: number;
}

// Plan limits as the plan resolver reports them (plans::Limits).
export interface Limits {
  plan: string;
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
  price_cents: number;
  over_cap_mode: string;
  throttle_bytes_per_sec: number;
  store_expiry_days: number;
  hotlink_allowed: boolean;
  max_file_size: number;
  grab_allowed: boolean;
}
export interface Login {
  ip: string;
  user_agent: string;
  at: Time | null;
}
export interface PlatformUserDetail extends PlatformUser {
  active: boolean;
  plan?: Limits;
  usage?: Usage3;
  login_history?: Login[];
}
export interface Impersonation {
  status: string;
  tenant_id: string;
  user_id: string;
  email: string;
  expires_in: number;
}
export type CustomDomain = A.CustomDomain;
export interface PatreonStatus {
  available: boolean;
  linked: boolean;
  tier_title?: string;
  patron_status?: string;
  last_synced_at?: Time;
}
export type UsageDay = A.UsageDay;
export type UsageReport = A.UsageReport;
export interface CheckoutStart {
  redirect_url: string;
  invoice_id?: string;
}

// One asset as GET /assets/{id} answers: a stored file's view, or a video's
// with its renditions and audio streams.
export interface AssetRendition {
  name: string;
  height: number;
  bytes?: number;
  codec?: string;
}
export interface SourceAudioTrack {
  stream_index: number;
  language: string;
  title: string;
  codec: string;
  channels: number;
}
export interface AssetDetail {
  id: string;
  name: string;
  created_at: Time;
  asset_type?: string;
  enabled?: boolean;
  slug?: string;
  folder_id?: string;
  size_bytes?: number;
  content_type?: string;
  download_count?: number;
  view_count?: number;
  hotlink_enabled?: boolean;
  grab_enabled?: boolean;
  max_downloads?: number;
  expires_at?: Time;
  status?: string;
  // Why a failed asset failed (a source refused at probe or job time).
  error?: string;
  source_key?: string;
  video_codec?: string;
  audio_codec?: string;
  duration_secs?: number;
  width?: number;
  height?: number;
  has_poster?: boolean;
  renditions?: AssetRendition[];
  transcoded_bytes?: number;
  has_output?: boolean;
  audio_tracks?: SourceAudioTrack[];
}
