#pragma once
// Answers of the operator's routes (src/api/platform): the session, audit,
// switches, nodes, system, users and tenants, one section per group.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/answers/common.h"
#include "api/answers/tenant.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "hostmetrics/hostmetrics.h"
#include "plans/plans.h"
#include "update/update.h"
#include "wire/json.h"

namespace vostrel::api::answers {

// The operator's session: a sign-in names who signed in; the two-factor
// settings answer as the tenant's do (TotpStatus, TotpEnrollment, Status).
struct OperatorLogin {
  std::string email{};
  std::string name{};
  VOSTREL_FIELDS(email, name)
};
using SessionAnswers = std::tuple<OperatorLogin>;

// The audit logs: every tenant's events with who did them, the operators' own
// actions, and a purge. Metadata is the stored JSON, absent when none is.
struct PlatformAuditEvent {
  Uuid id{};
  wire::OmitEmpty<std::optional<Uuid>> tenant_id{};
  std::string tenant_name{};
  wire::OmitEmpty<std::optional<Uuid>> actor_id{};
  std::string actor_email{}, actor_name{}, actor_role{};
  std::string action{}, target{};
  wire::OmitEmpty<std::optional<wire::Json>> metadata{};
  std::string ip{}, user_agent{};
  std::optional<Time> created_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, actor_id, actor_email, actor_name, actor_role, action, target, metadata,
                 ip, user_agent, created_at)
};
struct PlatformAuditEvents {
  std::vector<PlatformAuditEvent> events{};
  VOSTREL_FIELDS(events)
};
struct PlatformOwnAuditEvent {
  Uuid id{};
  wire::OmitEmpty<std::optional<Uuid>> admin_id{};
  std::string admin_email{};
  std::string actor_email{};  // the same address, under the tenant log's name
  std::string action{}, target{};
  wire::OmitEmpty<std::optional<wire::Json>> metadata{};
  std::string ip{};
  Time created_at{};
  VOSTREL_FIELDS(id, admin_id, admin_email, actor_email, action, target, metadata, ip, created_at)
};
struct PlatformOwnAuditEvents {
  std::vector<PlatformOwnAuditEvent> events{};
  VOSTREL_FIELDS(events)
};
struct AuditPurged {
  int64_t deleted = 0;
  VOSTREL_FIELDS(deleted)
};
using PlatformAuditAnswers = std::tuple<PlatformAuditEvents, PlatformOwnAuditEvents, AuditPurged>;

// The platform's switches; a change answers Status "saved".
struct Switch {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};
struct Maintenance {
  bool enabled = false;
  std::string message{};  // the notice shown while it is on
  VOSTREL_FIELDS(enabled, message)
};
// Public sign-up: the setting, else the environment's default.
struct PublicSignup {
  bool enabled = false;
  bool overridden = false;
  bool env_default = false;
  VOSTREL_FIELDS(enabled, overridden, env_default)
};
struct StoreSettings {
  int64_t abuse_ratio = 0;
  int64_t pow_difficulty = 0;
  VOSTREL_FIELDS(abuse_ratio, pow_difficulty)
};
using SwitchAnswers = std::tuple<Switch, Maintenance, PublicSignup, StoreSettings>;

// Storage nodes (GET answers a bare list of them) and where new files go.
struct StorageNode {
  Uuid id{};
  std::string label{}, kind{}, url{};
  bool accept_writes = false;
  bool healthy = false;
  int64_t disk_total = 0, disk_used = 0, disk_free = 0;
  std::optional<int64_t> last_health_at{};  // Unix milliseconds; null before the first check
  std::string serve_mode{}, public_url{}, cdn_url{}, read_token_pub{};
  std::string role{};  // "combo", "stream" or "store"
  // New videos are placed here only when remote workers and edges can be
  // granted access: a public URL (delivery "token") and a read-token key.
  bool video_uploads = false;
  VOSTREL_FIELDS(id, label, kind, url, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at,
                 serve_mode, public_url, cdn_url, read_token_pub, role, video_uploads)
};
// POST (201) of an agent node: its one-time secrets. An S3 node answers as a
// StorageNode.
struct RegisteredStorageNode {
  Uuid id{};
  std::string label{}, kind{}, url{};
  std::string node_cert{}, node_key{}, ca_cert{}, client_cert{};
  std::string read_token_pub{}, release_base{}, instructions{};
  VOSTREL_FIELDS(id, label, kind, url, node_cert, node_key, ca_cert, client_cert, read_token_pub, release_base,
                 instructions)
};
// A change of a node that could not be read back: what was set.
struct StorageNodeWrites {
  Uuid id{};
  bool accept_writes = false;
  VOSTREL_FIELDS(id, accept_writes)
};
struct StorageNodeRole {
  Uuid id{};
  std::string role{};
  VOSTREL_FIELDS(id, role)
};
struct StorageServeMode {
  std::string serve_mode{};
  VOSTREL_FIELDS(serve_mode)
};
struct StorageStrategy {
  std::string strategy{};  // "least_full", "round_robin" or "first_available"
  VOSTREL_FIELDS(strategy)
};
using StorageNodeAnswers = std::tuple<StorageNode, RegisteredStorageNode, StorageNodeWrites, StorageNodeRole,
                                      StorageServeMode, StorageStrategy>;

// Worker and edge nodes; a registration shows the node's token once, and a
// status change or removal answers Status.
struct WorkerNode {
  Uuid id{};
  std::string label{}, status{}, hostname{}, os{}, version{}, encoder{};
  bool gpu = false;
  wire::OmitEmpty<std::optional<Time>> last_seen_at{};  // once it has called in
  std::string last_seen_ip{};
  int64_t jobs_done = 0, jobs_failed = 0;
  Time created_at{};
  VOSTREL_FIELDS(id, label, status, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip, jobs_done,
                 jobs_failed, created_at)
};
struct WorkerNodes {
  std::vector<WorkerNode> workers{};
  VOSTREL_FIELDS(workers)
};
struct EdgeNode {
  Uuid id{};
  std::string label{}, status{}, hostname{}, version{}, public_url{}, region{};
  wire::OmitEmpty<std::optional<Time>> last_seen_at{};
  std::string last_seen_ip{};
  Time created_at{};
  VOSTREL_FIELDS(id, label, status, hostname, version, public_url, region, last_seen_at, last_seen_ip, created_at)
};
struct EdgeNodes {
  std::vector<EdgeNode> edges{};
  VOSTREL_FIELDS(edges)
};
struct RegisteredNode {
  Uuid id{};
  std::string label{}, token{}, instructions{};
  // Where the installed node reaches the broker and fetches its programs.
  std::string broker_url{}, release_base{};
  VOSTREL_FIELDS(id, label, token, instructions, broker_url, release_base)
};
struct PlaybackPubKey {
  std::string public_key{};
  VOSTREL_FIELDS(public_key)
};
using NodeAnswers = std::tuple<WorkerNodes, EdgeNodes, RegisteredNode, PlaybackPubKey>;

// The system: storage and bandwidth capacity (a figure whose query failed is
// left out), the API host (hostmetrics::Host), the version and updates
// (update::ApplyStatus while one is applied).
struct CapacityNode {
  std::string name{};
  int64_t disk_total = 0, disk_used = 0, disk_free = 0;
  std::string status{};  // "healthy" or "down"
  VOSTREL_FIELDS(name, disk_total, disk_used, disk_free, status)
};
struct CapacityStorage {
  std::vector<CapacityNode> nodes{};
  wire::OmitEmpty<std::optional<int64_t>> total_capacity{}, total_used{}, total_free{};
  wire::OmitEmpty<bool> parent_local{};  // the figures are the API host's own disk
  wire::OmitEmpty<std::optional<int64_t>> stored_media_bytes{};
  VOSTREL_FIELDS(nodes, total_capacity, total_used, total_free, parent_local, stored_media_bytes)
};
struct EgressMonth {
  Time month{};
  int64_t bytes = 0;
  VOSTREL_FIELDS(month, bytes)
};
// This month's egress so far, and the whole month at that pace.
struct MonthEstimate {
  int64_t used_so_far = 0, projected = 0, days_elapsed = 0, days_in_month = 0;
  VOSTREL_FIELDS(used_so_far, projected, days_elapsed, days_in_month)
};
struct CapacityBandwidth {
  wire::OmitEmpty<std::optional<int64_t>> used_30d{};
  std::vector<EgressMonth> by_month{};
  wire::OmitEmpty<std::optional<MonthEstimate>> est_monthly{};
  VOSTREL_FIELDS(used_30d, by_month, est_monthly)
};
struct Capacity {
  CapacityStorage storage{};
  CapacityBandwidth bandwidth{};
  VOSTREL_FIELDS(storage, bandwidth)
};
struct SystemVersion {
  std::string version{};
  bool update_available = false;
  std::string channel{};  // "manual"
  VOSTREL_FIELDS(version, update_available, channel)
};
// GET /v1/platform/system/update: a check has a time, a failed one an error.
struct UpdateCheck {
  std::string current{}, latest{};
  bool update_available = false;
  std::string release_base{};
  wire::OmitEmpty<std::optional<Time>> checked_at{};
  wire::OmitEmpty<std::string> error{};
  update::ApplyStatus apply{};
  VOSTREL_FIELDS(current, latest, update_available, release_base, checked_at, error, apply)
};
struct UpdateApplying {
  std::string status{};  // "applying" (202)
  std::string to{};
  VOSTREL_FIELDS(status, to)
};
using SystemAnswers =
    std::tuple<Capacity, hostmetrics::Host, SystemVersion, UpdateCheck, update::ApplyStatus, UpdateApplying>;

// Users of every tenant: a list of them, one with its plan, usage and
// sign-ins, and the operator's actions on one (an action and a two-factor
// reset answer Status).
struct PlatformUser {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{}, tenant_slug{};
  std::string email{}, name{}, role{}, status{};
  bool email_verified = false;
  std::optional<Time> last_seen_at{};
  std::string last_seen_ip{}, last_seen_ua{};
  std::optional<Time> created_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, tenant_slug, email, name, role, status, email_verified, last_seen_at,
                 last_seen_ip, last_seen_ua, created_at)
};
struct PlatformUsers {
  std::vector<PlatformUser> users{};
  VOSTREL_FIELDS(users)
};
struct UserLogin {
  std::string ip{}, user_agent{};
  std::optional<Time> at{};
  VOSTREL_FIELDS(ip, user_agent, at)
};
// A PlatformUser's keys, then whether it was seen in the last five minutes;
// the plan and usage are left out when the plan cannot be resolved, the
// sign-ins when they cannot be read.
struct PlatformUserDetail {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{}, tenant_slug{};
  std::string email{}, name{}, role{}, status{};
  bool email_verified = false;
  std::optional<Time> last_seen_at{};
  std::string last_seen_ip{}, last_seen_ua{};
  std::optional<Time> created_at{};
  bool active = false;
  wire::OmitEmpty<std::optional<plans::Limits>> plan{};
  wire::OmitEmpty<std::optional<plans::Usage>> usage{};
  wire::OmitEmpty<std::optional<std::vector<UserLogin>>> login_history{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, tenant_slug, email, name, role, status, email_verified, last_seen_at,
                 last_seen_ip, last_seen_ua, created_at, active, plan, usage, login_history)
};
// POST /v1/platform/users/{id}/login-as: the session cookies carry the token.
struct Impersonation {
  std::string status{};  // "impersonating"
  Uuid tenant_id{};
  Uuid user_id{};
  std::string email{};
  int64_t expires_in = 0;  // seconds
  VOSTREL_FIELDS(status, tenant_id, user_id, email, expires_in)
};
struct VerificationResent {
  std::string status{};  // "sent"
  std::string email{};
  VOSTREL_FIELDS(status, email)
};
using PlatformUserAnswers = std::tuple<PlatformUsers, PlatformUserDetail, Impersonation, VerificationResent>;

// Tenants: the list with each one's plan, one tenant with its users, limits
// and usage this period, a provisioned one (201: the owner's temporary
// password shown once), a status and a plan change.
struct PlatformTenant {
  Uuid id{};
  std::string name{}, slug{}, status{};
  Time created_at{};
  std::string plan{};  // "free" when none is set
  bool ip_bound = false;
  VOSTREL_FIELDS(id, name, slug, status, created_at, plan, ip_bound)
};
struct PlatformTenants {
  std::vector<PlatformTenant> tenants{};
  VOSTREL_FIELDS(tenants)
};
// A plan's three limits (0: unlimited).
struct TenantLimits {
  int64_t transcode_seconds = 0, egress_bytes = 0, storage_bytes = 0;
  VOSTREL_FIELDS(transcode_seconds, egress_bytes, storage_bytes)
};
struct PlatformTenantDetail {
  Uuid id{};
  std::string name{}, slug{}, status{};
  Time created_at{};
  std::string plan{};
  int64_t asset_count = 0;
  std::string whatsapp{};
  std::vector<PlatformUser> users{};
  TenantLimits limits{};
  plans::Usage usage{};
  Time period_start{};
  VOSTREL_FIELDS(id, name, slug, status, created_at, plan, asset_count, whatsapp, users, limits, usage, period_start)
};
struct TenantProvisioned {
  Uuid tenant_id{};
  std::string slug{}, owner_email{}, temp_password{};
  wire::OmitEmpty<std::string> plan{};  // when one was applied
  VOSTREL_FIELDS(tenant_id, slug, owner_email, temp_password, plan)
};
struct TenantStatusSet {
  Uuid id{};
  std::string status{};
  VOSTREL_FIELDS(id, status)
};
struct TenantPlanSet {
  Uuid tenant_id{};
  std::string plan{};
  TenantLimits limits{};
  VOSTREL_FIELDS(tenant_id, plan, limits)
};
using PlatformTenantAnswers =
    std::tuple<PlatformTenants, PlatformTenantDetail, TenantProvisioned, TenantStatusSet, TenantPlanSet>;

// A tenant's controls. Its capabilities answer as a sorted map of flag to
// state; a change answers Status "saved".
struct BulkCapabilitySet {
  std::string status{};  // "saved"
  std::string flag{};
  bool enabled = false;
  int64_t updated = 0;  // tenants changed
  VOSTREL_FIELDS(status, flag, enabled, updated)
};
struct AllowedCodecs {
  std::vector<std::string> codecs{};  // "h264" when none is stored
  VOSTREL_FIELDS(codecs)
};
// PUT: the list as sent, null when the body had none (every codec allowed).
struct AllowedCodecsSet {
  std::optional<std::vector<std::string>> codecs{};
  VOSTREL_FIELDS(codecs)
};
struct AllowedProfiles {
  std::vector<Uuid> profile_ids{};
  VOSTREL_FIELDS(profile_ids)
};
using TenantControlAnswers = std::tuple<BulkCapabilitySet, AllowedCodecs, AllowedCodecsSet, AllowedProfiles>;

using PlatformAAnswers =
    std::tuple<SessionAnswers, PlatformAuditAnswers, SwitchAnswers, StorageNodeAnswers, NodeAnswers, SystemAnswers,
               PlatformUserAnswers, PlatformTenantAnswers, TenantControlAnswers>;

}  // namespace vostrel::api::answers
