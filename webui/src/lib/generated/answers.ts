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
export interface LoginTokens {
  access_token: string;
  refresh_token?: string;
  token_type: string;
}
export interface RefreshedTokens {
  access_token: string;
  refresh_token: string;
  token_type: string;
}
export interface DownloadChallenge {
  nonce: string;
  difficulty: number;
}
export interface ChallengeToken {
  ct: string;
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
export interface PatreonStatus {
  available: boolean;
  last_synced_at?: string;
  linked: boolean;
  patron_status?: string;
  tier_title?: string;
}
export interface PatreonAuthorize {
  authorize_url: string;
}
export interface Assets {
  assets: AssetListItem[];
}
export interface AssetListItem {
  audio_codec: string;
  created_at: string;
  duration_secs?: number;
  enabled: boolean;
  error?: string;
  folder_id?: string;
  has_poster: boolean;
  height?: number;
  id: string;
  name: string;
  size_bytes?: number;
  source_key: string;
  status: string;
  video_codec: string;
  width?: number;
}
export interface VideoAsset {
  audio_codec: string;
  audio_tracks: SourceAudioTrack[];
  created_at: string;
  duration_secs?: number;
  enabled: boolean;
  error?: string;
  folder_id?: string;
  has_output: boolean;
  has_poster: boolean;
  height?: number;
  id: string;
  name: string;
  renditions: AssetRendition[];
  size_bytes?: number;
  slug: string;
  source_key: string;
  status: string;
  transcoded_bytes: number;
  video_codec: string;
  width?: number;
}
export interface SourceAudioTrack {
  channels: number;
  codec: string;
  language: string;
  stream_index: number;
  title: string;
}
export interface AssetRendition {
  bytes: number;
  codec: string;
  height: number;
  name: string;
}
export interface StoredAsset {
  asset_type: string;
  content_type?: string;
  created_at: string;
  download_count?: number;
  enabled: boolean;
  expires_at?: string;
  folder_id?: string;
  grab_enabled?: boolean;
  hotlink_enabled?: boolean;
  id: string;
  max_downloads?: number;
  name: string;
  size_bytes?: number;
  slug: string;
  view_count?: number;
}
export interface AssetRenamed {
  name: string;
  status: string;
}
export interface Folders {
  folders: Folder[];
}
export interface Folder {
  id: string;
  name: string;
  parent_id?: string;
}
export interface AssetSlugSet {
  slug: string;
}
export interface AssetEnabledSet {
  enabled: boolean;
}
export interface PullQueued {
  asset_id: string;
}
export interface PullRefused {
  error: string;
  message: string;
}
export interface BulkPull {
  queued: number;
  results: BulkPullItem[];
}
export interface BulkPullItem {
  asset_id?: string;
  error?: string;
  url: string;
}
export interface Playback {
  url: string;
  asset_id: string;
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
  expires_at: number;
}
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
export interface LiveStreams {
  live_streams: LiveStream[];
}
export interface LiveStream {
  ended_at?: string;
  id: string;
  started_at: string;
  status: string;
  stream_key_id: string;
}
export interface LivePlayback {
  url: string;
  has_output: boolean;
  expires_at: number;
}
export interface TranscodeJob {
  id: string;
  asset_id: string;
  status: string;
  progress: number;
  preset: string;
  output_key: string;
  error: string;
}
export interface TranscodeJobs {
  jobs: TranscodeJobListed[];
}
export interface TranscodeJobListed {
  id: string;
  asset_id: string;
  status: string;
  progress: number;
  preset: string;
  output_key: string;
  error: string;
  asset_name: string;
}
export interface JobQueued {
  job_id: string;
}
export interface TranscodePresets {
  presets: TranscodePreset[];
}
export interface TranscodePreset {
  id: string;
  label: string;
  description: string;
}
export interface JobProgress {
  progress: number;
  status: string;
}
export interface JobProgressEvent {
  job_id: string;
  progress: number;
  status: string;
}
export interface TenantBilling {
  limits: TenantBillingLimits;
  period_start: string;
  plan: string;
  usage: TenantBillingUsage;
}
export interface TenantBillingLimits {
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
export interface TenantBillingUsage {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface BillingGateways {
  gateways: BillingGateway[] | null;
}
export interface BillingGateway {
  name: string;
  configured: boolean;
  enabled: boolean;
  order: number;
}
export interface BillingCurrencies {
  currencies: string[];
  options: PlanPrice[];
}
export interface PlanPrice {
  currency: string;
  amount_cents: number;
}
export interface TenantInvoices {
  invoices: TenantInvoice[];
}
export interface TenantInvoice {
  id: string;
  plan: string;
  amount_cents: number;
  currency: string;
  gateway: string;
  status: string;
  created_at: string;
  paid_at?: string;
}
export interface TenantSubscriptionAnswer {
  subscription: TenantSubscription | null;
}
export interface TenantSubscription {
  plan: string;
  status: string;
  current_period_end: string | null;
  cancel_at_period_end: boolean;
  gateway: string;
  created_at: string;
}
export interface OfferedPlans {
  plans: OfferedPlan[];
}
export interface OfferedPlan {
  plan: string;
  label: string;
  description: string;
  price_cents: number;
  limits: OfferedPlanLimits;
  prices: PlanPrice[];
}
export interface OfferedPlanLimits {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface ManualPayments {
  enabled: boolean;
  instructions: string;
  methods: ManualPaymentMethod[] | null;
}
export interface ManualPaymentMethod {
  id: string;
  label: string;
  account: string;
}
export interface TenantPaymentRequests {
  requests: TenantPaymentRequest[];
}
export interface TenantPaymentRequest {
  id: string;
  plan: string;
  method: string;
  amount: number;
  currency: string;
  status: string;
  created_at: string;
}
export interface PlanSwitched {
  plan: string;
  status: string;
}
export interface CheckoutStarted {
  invoice_id: string;
  redirect_url: string;
}
export interface SubscribeStarted {
  redirect_url: string;
}
export interface StoreShare {
  hotlink_enabled: boolean;
  grab_enabled: boolean;
  has_password: boolean;
  max_downloads?: number;
}
export interface StoreShareSaved {
  ok: boolean;
}
export interface StoreDownloadURL {
  url: string;
}
export interface ExpiredFiles {
  files: ExpiredFile[];
}
export interface ExpiredFile {
  id: string;
  name: string;
  size_bytes?: number;
  expires_at?: string;
}
export interface StoreOverview {
  categories: StoreCategory[];
  folders: StoreFolderCount[];
  total_bytes: number;
  limit_bytes: number;
}
export interface StoreCategory {
  category: string;
  count: number;
  bytes: number;
}
export interface StoreFolderCount {
  id: string;
  name: string;
  count: number;
}
export interface StoreTenantAnalytics {
  days: number;
  downloads: number;
  total_bytes: number;
  files_downloaded: number;
  by_country: StoreCountryDownloads[];
  by_device: StoreDeviceDownloads[];
  daily: StoreDownloadDay[];
  top_files: StoreTopFile[];
}
export interface StoreCountryDownloads {
  country: string;
  downloads: number;
  bytes: number;
}
export interface StoreDeviceDownloads {
  device: string;
  downloads: number;
  bytes: number;
}
export interface StoreDownloadDay {
  day: string;
  downloads: number;
  bytes: number;
}
export interface StoreTopFile {
  asset_id: string;
  title: string;
  downloads: number;
  bytes: number;
}
export interface StoreFileAnalytics {
  days: number;
  downloads: number;
  total_bytes: number;
  by_country: StoreCountryDownloads[];
  by_device: StoreDeviceDownloads[];
  daily: StoreDownloadDay[];
}
export interface StoreUploaded {
  asset_id: string;
  name: string;
  size_bytes: number;
}
export interface StoreGrabbed {
  asset_id: string;
}

// The operator's session, audit, nodes, system, users and tenants
export interface OperatorLogin {
  email: string;
  name: string;
}
export interface PlatformAuditEvents {
  events: PlatformAuditEvent[];
}
export interface PlatformAuditEvent {
  id: string;
  tenant_id?: string;
  tenant_name: string;
  actor_id?: string;
  actor_email: string;
  actor_name: string;
  actor_role: string;
  action: string;
  target: string;
  metadata?: Json;
  ip: string;
  user_agent: string;
  created_at: string | null;
}
export interface PlatformOwnAuditEvents {
  events: PlatformOwnAuditEvent[];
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
  created_at: string;
}
export interface AuditPurged {
  deleted: number;
}
export interface Switch {
  enabled: boolean;
}
export interface Maintenance {
  enabled: boolean;
  message: string;
}
export interface PublicSignup {
  enabled: boolean;
  overridden: boolean;
  env_default: boolean;
}
export interface StoreSettings {
  abuse_ratio: number;
  pow_difficulty: number;
}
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
  last_health_at: number | null;
  serve_mode: string;
  public_url: string;
  cdn_url: string;
  read_token_pub: string;
  role: string;
  video_uploads: boolean;
}
export interface RegisteredStorageNode {
  id: string;
  label: string;
  kind: string;
  url: string;
  node_cert: string;
  node_key: string;
  ca_cert: string;
  client_cert: string;
  read_token_pub: string;
  release_base: string;
  instructions: string;
}
export interface StorageNodeWrites {
  id: string;
  accept_writes: boolean;
}
export interface StorageNodeRole {
  id: string;
  role: string;
}
export interface StorageServeMode {
  serve_mode: string;
}
export interface StorageStrategy {
  strategy: string;
}
export interface WorkerNodes {
  workers: WorkerNode[];
}
export interface WorkerNode {
  id: string;
  label: string;
  status: string;
  hostname: string;
  os: string;
  version: string;
  encoder: string;
  gpu: boolean;
  last_seen_at?: string;
  last_seen_ip: string;
  jobs_done: number;
  jobs_failed: number;
  created_at: string;
}
export interface EdgeNodes {
  edges: EdgeNode[];
}
export interface EdgeNode {
  id: string;
  label: string;
  status: string;
  hostname: string;
  version: string;
  public_url: string;
  region: string;
  last_seen_at?: string;
  last_seen_ip: string;
  created_at: string;
}
export interface RegisteredNode {
  id: string;
  label: string;
  token: string;
  instructions: string;
  broker_url: string;
  release_base: string;
}
export interface PlaybackPubKey {
  public_key: string;
}
export interface Capacity {
  storage: CapacityStorage;
  bandwidth: CapacityBandwidth;
}
export interface CapacityStorage {
  nodes: CapacityNode[];
  total_capacity?: number;
  total_used?: number;
  total_free?: number;
  parent_local?: boolean;
  stored_media_bytes?: number;
}
export interface CapacityNode {
  name: string;
  disk_total: number;
  disk_used: number;
  disk_free: number;
  status: string;
}
export interface CapacityBandwidth {
  used_30d?: number;
  by_month: EgressMonth[];
  est_monthly?: MonthEstimate;
}
export interface EgressMonth {
  month: string;
  bytes: number;
}
export interface MonthEstimate {
  used_so_far: number;
  projected: number;
  days_elapsed: number;
  days_in_month: number;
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
  sampled_at: string;
}
export interface SystemVersion {
  version: string;
  update_available: boolean;
  channel: string;
}
export interface UpdateCheck {
  current: string;
  latest: string;
  update_available: boolean;
  release_base: string;
  checked_at?: string;
  error?: string;
  apply: ApplyStatus;
}
export interface ApplyStatus {
  state: string;
  version?: string;
  message?: string;
  started_at: string;
  finished_at: string;
}
export interface UpdateApplying {
  status: string;
  to: string;
}
export interface PlatformUsers {
  users: PlatformUser[];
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
export interface PlatformUserDetail {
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
  active: boolean;
  plan?: Limits;
  usage?: Usage;
  login_history?: UserLogin[];
}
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
export interface Usage {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface UserLogin {
  ip: string;
  user_agent: string;
  at: string | null;
}
export interface Impersonation {
  status: string;
  tenant_id: string;
  user_id: string;
  email: string;
  expires_in: number;
}
export interface VerificationResent {
  status: string;
  email: string;
}
export interface PlatformTenants {
  tenants: PlatformTenant[];
}
export interface PlatformTenant {
  id: string;
  name: string;
  slug: string;
  status: string;
  created_at: string;
  plan: string;
  ip_bound: boolean;
}
export interface PlatformTenantDetail {
  id: string;
  name: string;
  slug: string;
  status: string;
  created_at: string;
  plan: string;
  asset_count: number;
  whatsapp: string;
  users: PlatformUser[];
  limits: TenantLimits;
  usage: Usage;
  period_start: string;
}
export interface TenantLimits {
  transcode_seconds: number;
  egress_bytes: number;
  storage_bytes: number;
}
export interface TenantProvisioned {
  tenant_id: string;
  slug: string;
  owner_email: string;
  temp_password: string;
  plan?: string;
}
export interface TenantStatusSet {
  id: string;
  status: string;
}
export interface TenantPlanSet {
  tenant_id: string;
  plan: string;
  limits: TenantLimits;
}
export interface BulkCapabilitySet {
  status: string;
  flag: string;
  enabled: boolean;
  updated: number;
}
export interface AllowedCodecs {
  codecs: string[];
}
export interface AllowedCodecsSet {
  codecs: string[] | null;
}
export interface AllowedProfiles {
  profile_ids: string[];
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
