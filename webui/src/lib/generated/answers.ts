// Written by tools/answergen from the API's answer records (src/api/answers);
// do not edit. Regenerate with: ninja -C build/test answers_ts

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// Answers many routes give
export interface Status {
  status: string;
}

// Public pages and sign-up
export interface PublicConfig {
  email_verification_required: boolean;
  live_ingest: LiveIngestPorts;
  signup_enabled: boolean;
}
export interface LiveIngestPorts {
  rtmp_port: number | null;
  srt_port: number | null;
}
export interface SignupDone {
  email: string;
  tenant_slug: string;
}
export interface PublicPlans {
  plans: PublicPlanView[];
}
export interface PublicPlanView {
  name: string;
  label: string;
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
  price_cents: number;
  sort_order: number;
  over_cap_mode: string;
  throttle_bytes_per_sec: number;
  store_expiry_days: number;
  hotlink_allowed: boolean;
  max_file_size: number;
  grab_allowed: boolean;
  kind: string;
}

// The tenant's routes
export interface EncodingProfiles {
  profiles: EncodingProfileView[];
}
export interface EncodingProfileView {
  codecs: string[];
  created_at: string;
  id: string;
  is_default: boolean;
  is_system: boolean;
  kind: string;
  name: string;
  per_title: boolean;
  renditions: Json;
}
export interface UsageReport {
  daily: UsageDay[];
  days?: number;
  from?: string;
  to?: string;
  totals: { [key: string]: number };
}
export interface UsageDay {
  day: string;
  metric: string;
  total: number;
}
export interface AssetAnalytics {
  days: number;
  views: number;
  total_watch_seconds: number;
  avg_watch_seconds: number;
  avg_rebuffers: number;
  avg_startup_ms: number;
  error_sessions: number;
  completion_pct: number;
  retention: number[];
  by_country: CountryViews[];
  by_device: DeviceViews[];
}
export interface CountryViews {
  country: string;
  views: number;
}
export interface DeviceViews {
  device: string;
  views: number;
}
export interface Changelogs {
  changelogs: Changelog[];
}
export interface Changelog {
  id: string;
  version: string;
  title: string;
  body: string;
  published: boolean;
  created_at: string;
}
export interface EmbedAccess {
  embed_enabled: boolean;
  embed_domains: string;
}
export interface AboutSections {
  sections: AboutSection[];
}
export interface AboutSection {
  id: string;
  position: number;
  slug: string;
  title: string;
  body: string;
  active: boolean;
  updated_at: string;
}
export interface SubtitleAdded {
  id: string;
  label: string;
  lang: string;
}
export interface Subtitles {
  subtitles: Subtitle[];
}
export interface Subtitle {
  created_at: string;
  id: string;
  label: string;
  lang: string;
}
export interface Account {
  id: string;
  name: string;
  slug: string;
  status: string;
}
export interface AccountRenamed {
  name: string;
  status: string;
}
export interface Takedowns {
  takedowns: Takedown[];
}
export interface Takedown {
  asset_id: string;
  asset_name: string;
  reason: string;
  status: string;
  created_at: string;
  reverted_at?: string;
}
export interface ApiKeys {
  api_keys: ApiKey[];
}
export interface ApiKey {
  id: string;
  name: string;
  prefix: string;
  permissions: string[];
  created_at: string;
  revoked: boolean;
  last_used_at?: string;
  expires_at?: string;
}
export interface CreatedApiKey {
  id: string;
  name: string;
  prefix: string;
  permissions: string[];
  created_at: string;
  revoked: boolean;
  last_used_at?: string;
  expires_at?: string;
  key: string;
}
export interface CreatedWebhook {
  id: string;
  secret: string;
}
export interface Webhooks {
  webhooks: Webhook[];
}
export interface Webhook {
  id: string;
  url: string;
  events: string[];
  active: boolean;
  created_at: string;
}
export interface TenantEvents {
  events: TenantEvent[];
}
export interface TenantEvent {
  id: string;
  type: string;
  payload: Json;
  created_at: string;
}
export interface Deliveries {
  deliveries: Delivery[];
}
export interface Delivery {
  id: string;
  webhook_id: string;
  event_id: string;
  event_type: string;
  status: string;
  attempts: number;
  last_status: number;
  last_error: string;
  next_retry_at: string;
  created_at: string;
  updated_at: string;
}
export interface AuditLog {
  audit: AuditEvent[];
}
export interface AuditEvent {
  id: string;
  action: string;
  target: string;
  metadata: Json;
  ip: string;
  created_at: string;
  actor_id?: string;
  actor_email?: string;
}
export interface Me {
  capabilities: { [key: string]: boolean };
  impersonated_by: string;
  role: string;
  tenant_id: string;
  user_id: string;
}
export interface TotpStatus {
  enabled: boolean;
}
export interface TotpEnrollment {
  secret: string;
  uri: string;
}
export interface Team {
  team: TeamUser[];
}
export interface TeamUser {
  id: string;
  email: string;
  name: string;
  role: string;
  status: string;
  created_at: string;
}
export interface InvitedUser {
  id: string;
  email: string;
  name: string;
  role: string;
  status: string;
  created_at: string;
  temp_password: string;
}
export interface RoleChanged {
  role: string;
  status: string;
}
export interface CreatedStreamKey {
  id: string;
  key: string;
  name: string;
  profile_id: string | null;
  record: boolean;
}
export interface StreamKeys {
  stream_keys: StreamKey[];
}
export interface StreamKey {
  created_at: string;
  id: string;
  key_prefix: string;
  last_used_at?: string;
  name: string;
  profile_id: string | null;
  profile_name?: string;
  record: boolean;
  status: string;
}
export interface StreamKeyChanged {
  id: string;
  profile_id?: string | null;
  record?: boolean;
}
export interface SupportMessages {
  messages: SupportMessage[];
}
export interface SupportMessage {
  id: string;
  sender: string;
  body: string;
  created_at: string;
  author_email: string;
  author_name: string;
  author_id?: string;
}
export interface SupportUnread {
  unread: number;
}
export interface SupportThreads {
  threads: SupportThread[];
}
export interface SupportThread {
  tenant_id: string;
  tenant_name: string;
  tenant_slug: string;
  total: number;
  unread_for_admin: number;
  last_at: string;
  last_body: string;
}
export interface Notifications {
  notifications: Notification[];
}
export interface Notification {
  id: string;
  severity: string;
  audience: string;
  title: string;
  body: string;
  active: boolean;
  created_at: string;
  starts_at?: string;
  ends_at?: string;
  dismissed?: boolean;
}
export interface CustomDomainAnswer {
  domain: CustomDomain | null;
}
export interface CustomDomain {
  domain: string;
  method: string;
  status: string;
  created_at: string;
  cname_target?: string;
  nameservers?: string[];
  verify_txt_name: string;
  verify_txt_value: string;
}
export interface PlatformDomains {
  domains: PlatformDomain[];
}
export interface PlatformDomain {
  id: string;
  tenant_id: string;
  tenant_name: string;
  domain: string;
  method: string;
  status: string;
  created_at: string;
}
export interface AudioTrackAdded {
  id: string;
  lang: string;
  label: string;
  status: string;
}
export interface AudioTracks {
  audio_tracks: AudioTrack[];
}
export interface AudioTrack {
  id: string;
  lang: string;
  label: string;
  status: string;
  error: string;
}
export interface RenditionShared {
  asset_id: string;
  slug: string;
  landing_url: string;
  already: boolean;
}
export interface SharedRenditions {
  shared: { [key: string]: SharedRenditionLink };
}
export interface SharedRenditionLink {
  asset_id: string;
  slug: string;
  landing_url: string;
}
export interface Library {
  items: LibraryItem[];
}
export interface LibraryItem {
  asset_type: string;
  content_type?: string;
  created_at: string;
  enabled: boolean;
  folder_id?: string;
  id: string;
  name: string;
  size_bytes?: number;
  slug: string;
  summary: LibrarySummary;
  transcode_state: string;
}
export interface LibrarySummary {
  download_count?: number;
  duration_secs?: number;
  status?: string;
  view_count?: number;
}

// The operator's routes
export interface PlatformPlans {
  plans: PlatformPlan[];
}
export interface PlatformPlan {
  name: string;
  label: string;
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
  price_cents: number;
  sort_order: number;
  archived: boolean;
  public: boolean;
  over_cap_mode: string;
  throttle_bytes_per_sec: number;
  store_expiry_days: number;
  hotlink_allowed: boolean;
  max_file_size: number;
  grab_allowed: boolean;
  kind: string;
}
export interface PlanInUse {
  error: string;
  hint: string;
  tenants_on_plan: number;
}
export interface BulkPlanChange {
  changed: number;
  failed: string[] | null;
  to_plan: string;
}
export interface Comms {
  comms: Comm[];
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
  created_at: string | null;
}
export interface PlatformUser {
  id: string;
  tenant_id: string;
  tenant_name: string;
  tenant_slug: string;
  email: string;
  name: string;
  role: string;
  status: string;
  email_verified: boolean;
  last_seen_at: string | null;
  last_seen_ip: string;
  last_seen_ua: string;
  created_at: string | null;
}
export interface Dashboard {
  days: number;
  counts?: OverviewCounts;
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
export interface OverviewCounts {
  tenants: number;
  active_tenants: number;
  users: number;
  active_users: number;
  assets: number;
  jobs: number;
  storage_bytes: number;
}
export interface KeyCount {
  key: string;
  count: number;
}
export interface DayCount {
  day: string;
  count: number;
}
export interface DayPlays {
  day: string;
  plays: number;
}
export interface CurrencyRevenue {
  currency: string;
  cents: number;
  count: number;
}
export interface Signup {
  tenant_name: string;
  slug: string;
  status: string;
  created_at: string;
}
export interface ContentReport {
  assets_by_status?: KeyCount[];
  jobs_by_status?: KeyCount[];
  assets?: number;
  jobs?: number;
  storage_bytes?: number;
}
export interface TenantsReport {
  days: number;
  top_by_storage?: TenantStorage[];
  top_by_plays?: TenantPlays[];
  by_status?: KeyCount[];
  recent_signups?: Signup[];
}
export interface TenantStorage {
  tenant_id: string;
  tenant_name: string;
  bytes: number;
}
export interface TenantPlays {
  tenant_id: string;
  tenant_name: string;
  plays: number;
  watch_seconds: number;
}
export interface PlaysReport {
  days: number;
  timeseries?: DayPlays[];
  by_country?: KeyPlays[];
  by_device?: KeyPlays[];
  top_tenants?: TenantPlays[];
}
export interface KeyPlays {
  key: string;
  plays: number;
}
export interface DmcaTakedowns {
  takedowns: DmcaTakedown[];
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
  created_at: string;
  reverted_at?: string;
}
export interface TakedownMade {
  id: string;
  status: string;
  asset_name: string;
}
export interface DmcaReports {
  reports: DmcaReport[];
}
export interface DmcaReport {
  id: string;
  asset_id: string;
  tenant_id: string;
  tenant_name: string;
  asset_name: string;
  reporter: string;
  reason: string;
  status: string;
  created_at: string;
}
export interface MigrationPreview {
  asset_count: number;
  total_bytes: number;
  target_free: number;
  fits: boolean;
}
export interface MigrationTooLarge {
  error: string;
  total_bytes: number;
  target_free: number;
}
export interface MigrationsQueued {
  created: number;
}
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
  created_at: number;
}
export interface PriceList {
  corrupt: boolean;
  plans: PlanSeed[] | null;
  prices: { [key: string]: { [key: string]: number } };
  zero_decimal: string[];
}
export interface PlanSeed {
  plan: string;
  usd_seed_cents: number;
}
export interface Gateways {
  gateways: GatewayView[] | null;
}
export interface GatewayView {
  name: string;
  configured: boolean;
  enabled: boolean;
  order: number;
}
export interface ManualConfig {
  enabled: boolean;
  instructions: string;
  methods: ManualMethod[] | null;
}
export interface ManualMethod {
  id: string;
  label: string;
  account: string;
}
export interface PlanMetas {
  plan_meta: { [key: string]: PlanMeta };
}
export interface PlanMeta {
  label: string;
  description: string;
}
export interface PaymentRequests {
  requests: PlatformPaymentRequest[];
}
export interface PlatformPaymentRequest {
  id: string;
  tenant_id: string;
  tenant_name: string;
  plan: string;
  method: string;
  sender_number: string;
  txn_id: string;
  amount: number;
  currency: string;
  status: string;
  created_at: string;
}
export interface PatreonSettings {
  client_id: string;
  client_secret_set: boolean;
  configured: boolean;
  redirect_uri: string;
  tier_map: { [key: string]: string };
  webhook_secret_set: boolean;
}
export interface BillingOverview {
  estimated_monthly?: EstimatedMonthly;
  months: number;
  paying_tenants_by_month?: PayingTenantsMonth[];
  revenue_by_month?: MonthRevenue[];
  status_counts?: InvoiceStatusCount[];
}
export interface EstimatedMonthly {
  basis: string;
  by_currency: CurrencyEarnings[];
}
export interface CurrencyEarnings {
  currency: string;
  cents: number;
}
export interface PayingTenantsMonth {
  month: string;
  tenants: number;
}
export interface MonthRevenue {
  month: string;
  currency: string;
  paid_cents: number;
  paid_count: number;
}
export interface InvoiceStatusCount {
  status: string;
  count: number;
  by_currency: CurrencyTotal[];
}
export interface CurrencyTotal {
  currency: string;
  count: number;
  cents: number;
}
export interface InvoicePage {
  invoices: PlatformInvoice[];
  limit: number;
  offset: number;
}
export interface PlatformInvoice {
  id: string;
  tenant_id: string;
  tenant_name: string;
  plan: string;
  amount_cents: number;
  currency: string;
  gateway: string;
  status: string;
  created_at: string;
  paid_at: string | null;
}
