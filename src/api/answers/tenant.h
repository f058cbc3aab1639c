#pragma once
// Answers of the tenant's routes (src/api/tenant), one section per group.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// Encoding profiles (also the operator's profile routes). The stored
// renditions are embedded as they are ("[]" when empty); codecs are those the
// profile needs, "h264" before "av1".
struct EncodingProfileView {
  std::vector<std::string> codecs{};
  std::string created_at{};
  Uuid id{};
  bool is_default = false;
  bool is_system = false;
  std::string kind{};
  std::string name{};
  bool per_title = false;
  wire::RawJSON renditions{};
  VOSTREL_FIELDS(codecs, created_at, id, is_default, is_system, kind, name, per_title, renditions)
};
struct EncodingProfiles {
  std::vector<EncodingProfileView> profiles{};
  VOSTREL_FIELDS(profiles)
};
using EncodingProfileAnswers = std::tuple<EncodingProfiles>;

// GET /v1/usage: the metric totals and daily series of a window, given as
// from and to or as a number of days back from now.
struct UsageDay {
  std::string day{};  // YYYY-MM-DD
  std::string metric{};
  int64_t total = 0;
  VOSTREL_FIELDS(day, metric, total)
};
struct UsageReport {
  std::vector<UsageDay> daily{};
  wire::OmitEmpty<int64_t> days{};  // without from and to
  wire::OmitEmpty<std::string> from{};
  wire::OmitEmpty<std::string> to{};
  std::map<std::string, int64_t> totals{};
  VOSTREL_FIELDS(daily, days, from, to, totals)
};
using UsageAnswers = std::tuple<UsageReport>;

// GET /v1/assets/{id}/analytics: plays of a video over the last days.
struct CountryViews {
  std::string country{};
  int64_t views = 0;
  VOSTREL_FIELDS(country, views)
};
struct DeviceViews {
  std::string device{};
  int64_t views = 0;
  VOSTREL_FIELDS(device, views)
};
struct AssetAnalytics {
  int64_t days = 0;
  int64_t views = 0;
  double total_watch_seconds = 0;
  double avg_watch_seconds = 0;
  double avg_rebuffers = 0;
  double avg_startup_ms = 0;
  int64_t error_sessions = 0;
  double completion_pct = 0;
  std::vector<int64_t> retention{};  // sessions reaching each tenth of the video
  std::vector<CountryViews> by_country{};
  std::vector<DeviceViews> by_device{};
  VOSTREL_FIELDS(days, views, total_watch_seconds, avg_watch_seconds, avg_rebuffers, avg_startup_ms, error_sessions,
                 completion_pct, retention, by_country, by_device)
};
using AnalyticsAnswers = std::tuple<AssetAnalytics>;

// What's new: the published notes (GET /v1/changelogs), and all of them with
// the operator's edits (/v1/platform/changelogs).
struct Changelog {
  Uuid id{};
  std::string version{};
  std::string title{};
  std::string body{};
  bool published = false;
  Time created_at{};
  VOSTREL_FIELDS(id, version, title, body, published, created_at)
};
struct Changelogs {
  std::vector<Changelog> changelogs{};
  VOSTREL_FIELDS(changelogs)
};
using ChangelogAnswers = std::tuple<Changelogs>;

// GET and PUT /v1/account/embed: whether players embed elsewhere, and where.
struct EmbedAccess {
  bool embed_enabled = false;
  std::string embed_domains{};  // one domain a line
  VOSTREL_FIELDS(embed_enabled, embed_domains)
};
using EmbedAccessAnswers = std::tuple<EmbedAccess>;

// The About page: the active sections (GET /v1/about), and all of them with
// the operator's edits (/v1/platform/about-sections).
struct AboutSection {
  Uuid id{};
  int32_t position = 0;
  std::string slug{};
  std::string title{};
  std::string body{};
  bool active = false;
  Time updated_at{};
  VOSTREL_FIELDS(id, position, slug, title, body, active, updated_at)
};
struct AboutSections {
  std::vector<AboutSection> sections{};
  VOSTREL_FIELDS(sections)
};
using AboutAnswers = std::tuple<AboutSections>;

// An asset's subtitle files: POST answers the new one (201), GET lists them.
struct SubtitleAdded {
  Uuid id{};
  std::string label{};
  std::string lang{};
  VOSTREL_FIELDS(id, label, lang)
};
struct Subtitle {
  Time created_at{};
  Uuid id{};
  std::string label{};
  std::string lang{};
  VOSTREL_FIELDS(created_at, id, label, lang)
};
struct Subtitles {
  std::vector<Subtitle> subtitles{};
  VOSTREL_FIELDS(subtitles)
};
using SubtitleAnswers = std::tuple<SubtitleAdded, Subtitles>;

// The account: the tenant itself, its takedowns and its API keys.
struct Account {
  Uuid id{};
  std::string name{}, slug{}, status{};
  VOSTREL_FIELDS(id, name, slug, status)
};
// PATCH /v1/account
struct AccountRenamed {
  std::string name{};
  std::string status{};  // "renamed"
  VOSTREL_FIELDS(name, status)
};
struct Takedown {
  Uuid asset_id{};
  std::string asset_name{}, reason{}, status{};
  Time created_at{};
  wire::OmitEmpty<std::optional<Time>> reverted_at{};
  VOSTREL_FIELDS(asset_id, asset_name, reason, status, created_at, reverted_at)
};
struct Takedowns {
  std::vector<Takedown> takedowns{};
  VOSTREL_FIELDS(takedowns)
};
// A key as the tenant sees it: never the hash or the revocation time.
struct ApiKey {
  Uuid id{};
  std::string name{}, prefix{};
  std::vector<std::string> permissions{};
  Time created_at{};
  bool revoked = false;
  wire::OmitEmpty<std::optional<Time>> last_used_at{}, expires_at{};
  VOSTREL_FIELDS(id, name, prefix, permissions, created_at, revoked, last_used_at, expires_at)
};
struct ApiKeys {
  std::vector<ApiKey> api_keys{};
  VOSTREL_FIELDS(api_keys)
};
// POST /v1/api-keys (201): the key itself, shown this once.
struct CreatedApiKey {
  Uuid id{};
  std::string name{}, prefix{};
  std::vector<std::string> permissions{};
  Time created_at{};
  bool revoked = false;
  wire::OmitEmpty<std::optional<Time>> last_used_at{}, expires_at{};
  std::string key{};
  VOSTREL_FIELDS(id, name, prefix, permissions, created_at, revoked, last_used_at, expires_at, key)
};
using AccountAnswers = std::tuple<Account, AccountRenamed, Takedowns, ApiKeys, CreatedApiKey>;

// Webhooks, the events they carry, their deliveries and the tenant's audit log.
// POST /v1/webhooks (201): the secret is shown once, at creation.
struct CreatedWebhook {
  Uuid id{};
  std::string secret{};
  VOSTREL_FIELDS(id, secret)
};
struct Webhook {
  Uuid id{};
  std::string url{};
  std::vector<std::string> events{};
  bool active = false;
  Time created_at{};
  VOSTREL_FIELDS(id, url, events, active, created_at)
};
struct Webhooks {
  std::vector<Webhook> webhooks{};
  VOSTREL_FIELDS(webhooks)
};
struct TenantEvent {
  Uuid id{};
  std::string type{};
  wire::RawJSON payload{};
  Time created_at{};
  VOSTREL_FIELDS(id, type, payload, created_at)
};
struct TenantEvents {
  std::vector<TenantEvent> events{};
  VOSTREL_FIELDS(events)
};
// What became of each event sent to a subscription; the payload stays out.
struct Delivery {
  Uuid id{};
  Uuid webhook_id{};
  Uuid event_id{};
  std::string event_type{};
  std::string status{};
  int32_t attempts = 0;
  int32_t last_status = 0;
  std::string last_error{};
  Time next_retry_at{};
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, webhook_id, event_id, event_type, status, attempts, last_status, last_error, next_retry_at,
                 created_at, updated_at)
};
struct Deliveries {
  std::vector<Delivery> deliveries{};
  VOSTREL_FIELDS(deliveries)
};
struct AuditEvent {
  Uuid id{};
  std::string action{}, target{};
  wire::RawJSON metadata{};
  std::string ip{};
  Time created_at{};
  wire::OmitEmpty<std::optional<Uuid>> actor_id{};
  wire::OmitEmpty<std::string> actor_email{};
  VOSTREL_FIELDS(id, action, target, metadata, ip, created_at, actor_id, actor_email)
};
struct AuditLog {
  std::vector<AuditEvent> audit{};
  VOSTREL_FIELDS(audit)
};
using WebhookAnswers = std::tuple<CreatedWebhook, Webhooks, TenantEvents, Deliveries, AuditLog>;

// The signed-in principal: GET /v1/me and the two-factor settings.
struct Me {
  std::map<std::string, bool> capabilities{};  // the flags the console gates its pages on
  std::string impersonated_by{};               // "" unless an operator acts as the user
  std::string role{};
  Uuid tenant_id{};
  Uuid user_id{};
  VOSTREL_FIELDS(capabilities, impersonated_by, role, tenant_id, user_id)
};
struct TotpStatus {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};
struct TotpEnrollment {
  std::string secret{};
  std::string uri{};
  VOSTREL_FIELDS(secret, uri)
};
using ProfileAnswers = std::tuple<Me, TotpStatus, TotpEnrollment>;

// The team: its users, an invitation with the temporary password shown once,
// and a role change.
struct TeamUser {
  Uuid id{};
  std::string email{}, name{}, role{}, status{};
  Time created_at{};
  VOSTREL_FIELDS(id, email, name, role, status, created_at)
};
struct Team {
  std::vector<TeamUser> team{};
  VOSTREL_FIELDS(team)
};
struct InvitedUser {
  Uuid id{};
  std::string email{}, name{}, role{}, status{};
  Time created_at{};
  std::string temp_password{};
  VOSTREL_FIELDS(id, email, name, role, status, created_at, temp_password)
};
struct RoleChanged {
  std::string role{};
  std::string status{};  // "updated"
  VOSTREL_FIELDS(role, status)
};
using TeamAnswers = std::tuple<Team, InvitedUser, RoleChanged>;

// Stream keys. The key itself is shown once, at creation; a listing shows
// its display prefix.
struct CreatedStreamKey {
  Uuid id{};
  std::string key{};
  std::string name{};
  std::optional<Uuid> profile_id{};
  bool record = false;
  VOSTREL_FIELDS(id, key, name, profile_id, record)
};
struct StreamKey {
  Time created_at{};
  Uuid id{};
  std::string key_prefix{};
  wire::OmitEmpty<std::optional<Time>> last_used_at{};
  std::string name{};
  std::optional<Uuid> profile_id{};
  wire::OmitEmpty<std::optional<std::string>> profile_name{};  // when the profile is still there
  bool record = false;
  std::string status{};
  VOSTREL_FIELDS(created_at, id, key_prefix, last_used_at, name, profile_id, profile_name, record, status)
};
struct StreamKeys {
  std::vector<StreamKey> stream_keys{};
  VOSTREL_FIELDS(stream_keys)
};
// PATCH /v1/stream-keys/{id}: what was changed, and only that.
struct StreamKeyChanged {
  Uuid id{};
  wire::OmitEmpty<std::optional<std::optional<Uuid>>> profile_id{};
  wire::OmitEmpty<std::optional<bool>> record{};
  VOSTREL_FIELDS(id, profile_id, record)
};
using StreamKeyAnswers = std::tuple<CreatedStreamKey, StreamKeys, StreamKeyChanged>;

// The support conversation: a tenant's messages (and an operator's view of
// one thread), the tenant's unread count and the operator's thread list.
struct SupportMessage {
  Uuid id{};
  std::string sender{};  // "tenant" or "admin"
  std::string body{};
  Time created_at{};
  std::string author_email{};
  std::string author_name{};
  wire::OmitEmpty<std::optional<Uuid>> author_id{};
  VOSTREL_FIELDS(id, sender, body, created_at, author_email, author_name, author_id)
};
struct SupportMessages {
  std::vector<SupportMessage> messages{};
  VOSTREL_FIELDS(messages)
};
struct SupportUnread {
  int64_t unread = 0;
  VOSTREL_FIELDS(unread)
};
struct SupportThread {
  Uuid tenant_id{};
  std::string tenant_name{};
  std::string tenant_slug{};
  int64_t total = 0;
  int64_t unread_for_admin = 0;
  Time last_at{};
  std::string last_body{};
  VOSTREL_FIELDS(tenant_id, tenant_name, tenant_slug, total, unread_for_admin, last_at, last_body)
};
struct SupportThreads {
  std::vector<SupportThread> threads{};
  VOSTREL_FIELDS(threads)
};
using SupportAnswers = std::tuple<SupportMessages, SupportUnread, SupportThreads>;

// Notices: the public and the tenant's active ones, a tenant's inbox (with
// whether each was dismissed) and the operator's full list.
struct Notification {
  Uuid id{};
  std::string severity{};
  std::string audience{};
  std::string title{};
  std::string body{};
  bool active = false;
  Time created_at{};
  wire::OmitEmpty<std::optional<Time>> starts_at{};
  wire::OmitEmpty<std::optional<Time>> ends_at{};
  wire::OmitEmpty<std::optional<bool>> dismissed{};  // in the inbox only
  VOSTREL_FIELDS(id, severity, audience, title, body, active, created_at, starts_at, ends_at, dismissed)
};
struct Notifications {
  std::vector<Notification> notifications{};
  VOSTREL_FIELDS(notifications)
};
using NotificationAnswers = std::tuple<Notifications>;

// A tenant's custom domain with what its DNS must say (a CNAME, or the
// nameservers when the platform serves the zone), and the operator's list.
struct CustomDomain {
  std::string domain{};
  std::string method{};
  std::string status{};
  Time created_at{};
  wire::OmitEmpty<std::optional<std::string>> cname_target{};
  wire::OmitEmpty<std::optional<std::vector<std::string>>> nameservers{};
  std::string verify_txt_name{};
  std::string verify_txt_value{};
  VOSTREL_FIELDS(domain, method, status, created_at, cname_target, nameservers, verify_txt_name, verify_txt_value)
};
struct CustomDomainAnswer {
  std::optional<CustomDomain> domain{};  // null when none is set
  VOSTREL_FIELDS(domain)
};
struct PlatformDomain {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{};
  std::string domain{};
  std::string method{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, domain, method, status, created_at)
};
struct PlatformDomains {
  std::vector<PlatformDomain> domains{};
  VOSTREL_FIELDS(domains)
};
using DomainAnswers = std::tuple<CustomDomainAnswer, PlatformDomains>;

// A video's uploaded audio tracks, and renditions shared as stored files.
struct AudioTrackAdded {
  Uuid id{};
  std::string lang{};
  std::string label{};
  std::string status{};  // "pending" (202)
  VOSTREL_FIELDS(id, lang, label, status)
};
struct AudioTrack {
  Uuid id{};
  std::string lang{};
  std::string label{};
  std::string status{};
  std::string error{};
  VOSTREL_FIELDS(id, lang, label, status, error)
};
struct AudioTracks {
  std::vector<AudioTrack> audio_tracks{};
  VOSTREL_FIELDS(audio_tracks)
};
struct RenditionShared {
  Uuid asset_id{};
  std::string slug{};
  std::string landing_url{};
  bool already = false;  // it was shared before
  VOSTREL_FIELDS(asset_id, slug, landing_url, already)
};
struct SharedRenditionLink {
  Uuid asset_id{};
  std::string slug{};
  std::string landing_url{};
  VOSTREL_FIELDS(asset_id, slug, landing_url)
};
struct SharedRenditions {
  std::map<std::string, SharedRenditionLink> shared{};  // by rendition name
  VOSTREL_FIELDS(shared)
};
using TrackAnswers = std::tuple<AudioTrackAdded, AudioTracks, RenditionShared, SharedRenditions>;

// GET /v1/library: videos and stored files together, each with what its
// kind shows in a listing (downloads and views, or state and duration).
struct LibrarySummary {
  wire::OmitEmpty<std::optional<int64_t>> download_count{};  // stored files
  wire::OmitEmpty<std::optional<double>> duration_secs{};    // videos
  wire::OmitEmpty<std::optional<std::string>> status{};      // videos
  wire::OmitEmpty<std::optional<int64_t>> view_count{};      // stored files
  VOSTREL_FIELDS(download_count, duration_secs, status, view_count)
};
struct LibraryItem {
  std::string asset_type{};
  wire::OmitEmpty<std::optional<std::string>> content_type{};
  Time created_at{};
  bool enabled = false;
  wire::OmitEmpty<std::optional<Uuid>> folder_id{};
  Uuid id{};
  std::string name{};
  wire::OmitEmpty<std::optional<int64_t>> size_bytes{};
  std::string slug{};
  LibrarySummary summary{};
  std::string transcode_state{};  // "transcoded", "running", "failed" or ""
  VOSTREL_FIELDS(asset_type, content_type, created_at, enabled, folder_id, id, name, size_bytes, slug, summary,
                 transcode_state)
};
struct Library {
  std::vector<LibraryItem> items{};
  VOSTREL_FIELDS(items)
};
using LibraryAnswers = std::tuple<Library>;

// Patreon: whether the platform offers it and, once linked, the pledge.
struct PatreonStatus {
  bool available = false;
  wire::OmitEmpty<std::optional<Time>> last_synced_at{};
  bool linked = false;
  wire::OmitEmpty<std::optional<std::string>> patron_status{};  // with a link
  wire::OmitEmpty<std::optional<std::string>> tier_title{};     // with a link
  VOSTREL_FIELDS(available, last_synced_at, linked, patron_status, tier_title)
};
struct PatreonAuthorize {
  std::string authorize_url{};
  VOSTREL_FIELDS(authorize_url)
};
using PatreonAnswers = std::tuple<PatreonStatus, PatreonAuthorize>;

// Assets and folders. A video's keys are sorted; the probed sizes, the error
// and the folder are there only when known.
struct AssetListItem {
  std::string audio_codec{};
  Time created_at{};
  wire::OmitEmpty<std::optional<double>> duration_secs{};
  bool enabled = false;
  wire::OmitEmpty<std::string> error{};  // why a failed asset failed
  wire::OmitEmpty<std::optional<Uuid>> folder_id{};
  bool has_poster = false;
  wire::OmitEmpty<std::optional<int32_t>> height{};
  Uuid id{};
  std::string name{};
  wire::OmitEmpty<std::optional<int64_t>> size_bytes{};
  std::string source_key{};
  std::string status{};
  std::string video_codec{};
  wire::OmitEmpty<std::optional<int32_t>> width{};
  VOSTREL_FIELDS(audio_codec, created_at, duration_secs, enabled, error, folder_id, has_poster, height, id, name,
                 size_bytes, source_key, status, video_codec, width)
};
struct Assets {
  std::vector<AssetListItem> assets{};
  VOSTREL_FIELDS(assets)
};
struct AssetRendition {
  int64_t bytes = 0;
  std::string codec{};
  int32_t height = 0;
  std::string name{};
  VOSTREL_FIELDS(bytes, codec, height, name)
};
// An audio stream of the source as probed.
struct SourceAudioTrack {
  int32_t channels = 0;
  std::string codec{};
  std::string language{};
  int32_t stream_index = 0;
  std::string title{};
  VOSTREL_FIELDS(channels, codec, language, stream_index, title)
};
// GET /v1/assets/{id} of a video: with its outputs and source audio streams.
struct VideoAsset {
  std::string audio_codec{};
  std::vector<SourceAudioTrack> audio_tracks{};
  Time created_at{};
  wire::OmitEmpty<std::optional<double>> duration_secs{};
  bool enabled = false;
  wire::OmitEmpty<std::string> error{};
  wire::OmitEmpty<std::optional<Uuid>> folder_id{};
  bool has_output = false;
  bool has_poster = false;
  wire::OmitEmpty<std::optional<int32_t>> height{};
  Uuid id{};
  std::string name{};
  std::vector<AssetRendition> renditions{};
  wire::OmitEmpty<std::optional<int64_t>> size_bytes{};
  std::string slug{};
  std::string source_key{};
  std::string status{};
  int64_t transcoded_bytes = 0;
  std::string video_codec{};
  wire::OmitEmpty<std::optional<int32_t>> width{};
  VOSTREL_FIELDS(audio_codec, audio_tracks, created_at, duration_secs, enabled, error, folder_id, has_output,
                 has_poster, height, id, name, renditions, size_bytes, slug, source_key, status, transcoded_bytes,
                 video_codec, width)
};
// GET /v1/assets/{id} of a stored file: its sharing settings where set.
struct StoredAsset {
  std::string asset_type{};  // "store"
  wire::OmitEmpty<std::optional<std::string>> content_type{};
  Time created_at{};
  wire::OmitEmpty<std::optional<int64_t>> download_count{};
  bool enabled = false;
  wire::OmitEmpty<std::optional<Time>> expires_at{};
  wire::OmitEmpty<std::optional<Uuid>> folder_id{};
  wire::OmitEmpty<std::optional<bool>> grab_enabled{};
  wire::OmitEmpty<std::optional<bool>> hotlink_enabled{};
  Uuid id{};
  wire::OmitEmpty<std::optional<int64_t>> max_downloads{};
  std::string name{};
  wire::OmitEmpty<std::optional<int64_t>> size_bytes{};
  std::string slug{};
  wire::OmitEmpty<std::optional<int64_t>> view_count{};
  VOSTREL_FIELDS(asset_type, content_type, created_at, download_count, enabled, expires_at, folder_id, grab_enabled,
                 hotlink_enabled, id, max_downloads, name, size_bytes, slug, view_count)
};
// PATCH /v1/assets/{id}
struct AssetRenamed {
  std::string name{};
  std::string status{};  // "renamed"
  VOSTREL_FIELDS(name, status)
};
struct Folder {
  Uuid id{};
  std::string name{};
  wire::OmitEmpty<std::optional<Uuid>> parent_id{};  // below the root
  VOSTREL_FIELDS(id, name, parent_id)
};
struct Folders {
  std::vector<Folder> folders{};
  VOSTREL_FIELDS(folders)
};
struct AssetSlugSet {
  std::string slug{};
  VOSTREL_FIELDS(slug)
};
struct AssetEnabledSet {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};
using AssetAnswers =
    std::tuple<Assets, VideoAsset, StoredAsset, AssetRenamed, Folders, Folder, AssetSlugSet, AssetEnabledSet>;

// Imports by link: one answers its asset (202); a batch answers each link's
// asset or why it was not taken.
struct PullQueued {
  Uuid asset_id{};
  VOSTREL_FIELDS(asset_id)
};
// 502 when the guarded client refused the link's address.
struct PullRefused {
  std::string error{};  // "pull failed"
  std::string message{};
  VOSTREL_FIELDS(error, message)
};
struct BulkPullItem {
  wire::OmitEmpty<std::optional<Uuid>> asset_id{};
  wire::OmitEmpty<std::string> error{};
  std::string url{};
  VOSTREL_FIELDS(asset_id, error, url)
};
struct BulkPull {
  int64_t queued = 0;
  std::vector<BulkPullItem> results{};
  VOSTREL_FIELDS(queued, results)
};
using PullAnswers = std::tuple<PullQueued, PullRefused, BulkPull>;

// Playback: signed URLs of a video (a player's keys in the order it reads
// them; what the video lacks is left out) and of a live stream.
struct PlaybackSubtitle {
  std::string lang{};
  std::string label{};
  std::string url{};
  VOSTREL_FIELDS(lang, label, url)
};
struct PlaybackRendition {
  std::string name{};
  int64_t height = 0;
  std::string download_url{};
  VOSTREL_FIELDS(name, height, download_url)
};
struct Playback {
  std::string url{};
  std::string asset_id{};                       // also when the viewer came by slug
  wire::OmitEmpty<std::string> clearkey_url{};  // with outputs: for EME players
  wire::OmitEmpty<std::string> licence_url{};
  wire::OmitEmpty<std::string> poster_url{};
  wire::OmitEmpty<std::string> sprite_url{};
  wire::OmitEmpty<std::string> thumbs_vtt{};
  wire::OmitEmpty<std::string> mp4_url{};
  wire::OmitEmpty<std::string> source_url{};
  bool has_output = false;
  wire::OmitEmpty<std::vector<PlaybackSubtitle>> subtitles{};
  wire::OmitEmpty<std::vector<PlaybackRendition>> renditions{};
  int64_t expires_at = 0;  // Unix seconds
  VOSTREL_FIELDS(url, asset_id, clearkey_url, licence_url, poster_url, sprite_url, thumbs_vtt, mp4_url, source_url,
                 has_output, subtitles, renditions, expires_at)
};
struct LiveStream {
  wire::OmitEmpty<std::optional<Time>> ended_at{};
  Uuid id{};
  Time started_at{};
  std::string status{};
  Uuid stream_key_id{};
  VOSTREL_FIELDS(ended_at, id, started_at, status, stream_key_id)
};
struct LiveStreams {
  std::vector<LiveStream> live_streams{};
  VOSTREL_FIELDS(live_streams)
};
struct LivePlayback {
  std::string url{};
  bool has_output = false;
  int64_t expires_at = 0;
  VOSTREL_FIELDS(url, has_output, expires_at)
};
using PlaybackAnswers = std::tuple<Playback, LiveStreams, LivePlayback>;

// Transcode jobs, the presets a job may name, and the progress events of one
// job or of all (text/event-stream frames).
struct TranscodeJob {
  Uuid id{};
  Uuid asset_id{};
  std::string status{};
  int64_t progress = 0;
  std::string preset{};
  std::string output_key{};
  std::string error{};
  VOSTREL_FIELDS(id, asset_id, status, progress, preset, output_key, error)
};
struct TranscodeJobListed {
  Uuid id{};
  Uuid asset_id{};
  std::string status{};
  int64_t progress = 0;
  std::string preset{};
  std::string output_key{};
  std::string error{};
  std::string asset_name{};  // "" once the asset is gone
  VOSTREL_FIELDS(id, asset_id, status, progress, preset, output_key, error, asset_name)
};
struct TranscodeJobs {
  std::vector<TranscodeJobListed> jobs{};
  VOSTREL_FIELDS(jobs)
};
struct JobQueued {
  Uuid job_id{};
  VOSTREL_FIELDS(job_id)
};
struct TranscodePreset {
  std::string id{};
  std::string label{};
  std::string description{};
  VOSTREL_FIELDS(id, label, description)
};
struct TranscodePresets {
  std::vector<TranscodePreset> presets{};
  VOSTREL_FIELDS(presets)
};
struct JobProgress {
  int64_t progress = 0;
  std::string status{};
  VOSTREL_FIELDS(progress, status)
};
struct JobProgressEvent {
  std::string job_id{};
  int64_t progress = 0;
  std::string status{};
  VOSTREL_FIELDS(job_id, progress, status)
};
using JobAnswers = std::tuple<TranscodeJob, TranscodeJobs, JobQueued, TranscodePresets, JobProgress, JobProgressEvent>;

// The tenant's billing: its plan and usage, what it may pay with and buy,
// its invoices, subscription and manual payment requests.
struct TenantBillingLimits {  // the plan's limits as the resolver gives them
  std::string plan{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  VOSTREL_FIELDS(plan, transcode_seconds, egress_bytes, storage_bytes, price_cents, over_cap_mode,
                 throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size, grab_allowed)
};
struct TenantBillingUsage {
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  VOSTREL_FIELDS(transcode_seconds, egress_bytes, storage_bytes)
};
struct TenantBilling {
  TenantBillingLimits limits{};
  Time period_start{};
  std::string plan{};
  TenantBillingUsage usage{};
  VOSTREL_FIELDS(limits, period_start, plan, usage)
};
struct BillingGateway {
  std::string name{};
  bool configured = false;
  bool enabled = false;
  int64_t order = 0;
  VOSTREL_FIELDS(name, configured, enabled, order)
};
struct BillingGateways {
  std::optional<std::vector<BillingGateway>> gateways{};  // null when none is active
  VOSTREL_FIELDS(gateways)
};
struct PlanPrice {
  std::string currency{};
  int64_t amount_cents = 0;
  VOSTREL_FIELDS(currency, amount_cents)
};
struct BillingCurrencies {
  std::vector<std::string> currencies{};
  std::vector<PlanPrice> options{};
  VOSTREL_FIELDS(currencies, options)
};
struct TenantInvoice {
  Uuid id{};
  std::string plan{};
  int64_t amount_cents = 0;
  std::string currency{};
  std::string gateway{};
  std::string status{};
  Time created_at{};
  wire::OmitEmpty<std::optional<Time>> paid_at{};
  VOSTREL_FIELDS(id, plan, amount_cents, currency, gateway, status, created_at, paid_at)
};
struct TenantInvoices {
  std::vector<TenantInvoice> invoices{};
  VOSTREL_FIELDS(invoices)
};
struct TenantSubscription {
  std::string plan{};
  std::string status{};
  std::optional<Time> current_period_end{};
  bool cancel_at_period_end = false;
  std::string gateway{};
  Time created_at{};
  VOSTREL_FIELDS(plan, status, current_period_end, cancel_at_period_end, gateway, created_at)
};
struct TenantSubscriptionAnswer {
  std::optional<TenantSubscription> subscription{};  // null without one
  VOSTREL_FIELDS(subscription)
};
struct OfferedPlanLimits {
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  VOSTREL_FIELDS(transcode_seconds, egress_bytes, storage_bytes)
};
struct OfferedPlan {
  std::string plan{};
  std::string label{};
  std::string description{};
  int64_t price_cents = 0;
  OfferedPlanLimits limits{};
  std::vector<PlanPrice> prices{};
  VOSTREL_FIELDS(plan, label, description, price_cents, limits, prices)
};
struct OfferedPlans {
  std::vector<OfferedPlan> plans{};
  VOSTREL_FIELDS(plans)
};
struct ManualPaymentMethod {
  std::string id{};
  std::string label{};
  std::string account{};  // where to pay; may be empty
  VOSTREL_FIELDS(id, label, account)
};
struct ManualPayments {
  bool enabled = false;
  std::string instructions{};
  std::optional<std::vector<ManualPaymentMethod>> methods{};  // null while unset
  VOSTREL_FIELDS(enabled, instructions, methods)
};
struct TenantPaymentRequest {
  Uuid id{};
  std::string plan{};
  std::string method{};
  int64_t amount = 0;
  std::string currency{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(id, plan, method, amount, currency, status, created_at)
};
struct TenantPaymentRequests {
  std::vector<TenantPaymentRequest> requests{};
  VOSTREL_FIELDS(requests)
};
struct PlanSwitched {
  std::string plan{};
  std::string status{};  // "switched"
  VOSTREL_FIELDS(plan, status)
};
// POST /v1/billing/checkout: the gateway's page and the invoice it pays.
struct CheckoutStarted {
  Uuid invoice_id{};
  std::string redirect_url{};
  VOSTREL_FIELDS(invoice_id, redirect_url)
};
struct SubscribeStarted {
  std::string redirect_url{};
  VOSTREL_FIELDS(redirect_url)
};
using BillingAnswers = std::tuple<TenantBilling, BillingGateways, BillingCurrencies, TenantInvoices,
                                  TenantSubscriptionAnswer, OfferedPlans, ManualPayments, TenantPaymentRequests,
                                  TenantPaymentRequest, PlanSwitched, CheckoutStarted, SubscribeStarted>;

// The file store: a file's sharing settings and download link, the expired
// files, the overview by category and folder, download analytics of the
// tenant and of one file, and the files made by an upload or a grab.
struct StoreShare {
  bool hotlink_enabled = false;
  bool grab_enabled = false;
  bool has_password = false;
  wire::OmitEmpty<std::optional<int64_t>> max_downloads{};  // when capped
  VOSTREL_FIELDS(hotlink_enabled, grab_enabled, has_password, max_downloads)
};
struct StoreShareSaved {
  bool ok = false;
  VOSTREL_FIELDS(ok)
};
struct StoreDownloadURL {
  std::string url{};
  VOSTREL_FIELDS(url)
};
struct ExpiredFile {
  Uuid id{};
  std::string name{};
  wire::OmitEmpty<std::optional<int64_t>> size_bytes{};
  wire::OmitEmpty<std::optional<Time>> expires_at{};
  VOSTREL_FIELDS(id, name, size_bytes, expires_at)
};
struct ExpiredFiles {
  std::vector<ExpiredFile> files{};
  VOSTREL_FIELDS(files)
};
struct StoreCategory {
  std::string category{};
  int64_t count = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(category, count, bytes)
};
struct StoreFolderCount {
  Uuid id{};
  std::string name{};
  int64_t count = 0;
  VOSTREL_FIELDS(id, name, count)
};
// Empty with zeros when the figures cannot be read.
struct StoreOverview {
  std::vector<StoreCategory> categories{};
  std::vector<StoreFolderCount> folders{};
  int64_t total_bytes = 0;
  int64_t limit_bytes = 0;
  VOSTREL_FIELDS(categories, folders, total_bytes, limit_bytes)
};
struct StoreDownloadDay {
  std::string day{};  // YYYY-MM-DD (UTC), every day of the window
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(day, downloads, bytes)
};
struct StoreCountryDownloads {
  std::string country{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(country, downloads, bytes)
};
struct StoreDeviceDownloads {
  std::string device{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(device, downloads, bytes)
};
struct StoreTopFile {
  Uuid asset_id{};
  std::string title{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(asset_id, title, downloads, bytes)
};
struct StoreTenantAnalytics {
  int64_t days = 0;
  int64_t downloads = 0;
  int64_t total_bytes = 0;
  int64_t files_downloaded = 0;
  std::vector<StoreCountryDownloads> by_country{};
  std::vector<StoreDeviceDownloads> by_device{};
  std::vector<StoreDownloadDay> daily{};
  std::vector<StoreTopFile> top_files{};
  VOSTREL_FIELDS(days, downloads, total_bytes, files_downloaded, by_country, by_device, daily, top_files)
};
struct StoreFileAnalytics {
  int64_t days = 0;
  int64_t downloads = 0;
  int64_t total_bytes = 0;
  std::vector<StoreCountryDownloads> by_country{};
  std::vector<StoreDeviceDownloads> by_device{};
  std::vector<StoreDownloadDay> daily{};
  VOSTREL_FIELDS(days, downloads, total_bytes, by_country, by_device, daily)
};
struct StoreUploaded {
  Uuid asset_id{};
  std::string name{};
  int64_t size_bytes = 0;
  VOSTREL_FIELDS(asset_id, name, size_bytes)
};
struct StoreGrabbed {
  Uuid asset_id{};
  VOSTREL_FIELDS(asset_id)
};
using StoreAnswers = std::tuple<StoreShare, StoreShareSaved, StoreDownloadURL, ExpiredFiles, StoreOverview,
                                StoreTenantAnalytics, StoreFileAnalytics, StoreUploaded, StoreGrabbed>;

using TenantAnswers =
    std::tuple<EncodingProfileAnswers, UsageAnswers, AnalyticsAnswers, ChangelogAnswers, EmbedAccessAnswers,
               AboutAnswers, SubtitleAnswers, AccountAnswers, WebhookAnswers, ProfileAnswers, TeamAnswers,
               StreamKeyAnswers, SupportAnswers, NotificationAnswers, DomainAnswers, TrackAnswers, LibraryAnswers,
               PatreonAnswers, AssetAnswers, PullAnswers, PlaybackAnswers, JobAnswers, BillingAnswers, StoreAnswers>;

}  // namespace vostrel::api::answers
