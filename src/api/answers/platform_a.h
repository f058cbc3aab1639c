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

using PlatformAAnswers = std::tuple<SessionAnswers, PlatformAuditAnswers, SwitchAnswers>;

}  // namespace vostrel::api::answers
