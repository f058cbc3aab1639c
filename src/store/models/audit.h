/*
 * Carries audit entries into the store and back out in several views. CreateAuditEventParams and
 * InsertPlatformAuditEventParams are the write side for tenant events and operator actions. The
 * row types differ in how much they say about the person acting, from a bare id to e-mail, name
 * and role. Ids of tenants and actors are optional, so an entry can exist without them.
 */
#pragma once
// Records of the tenant and platform audit logs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct AuditEvent {
  Uuid id;
  // Empty for an event that is tied to no tenant.
  std::optional<Uuid> tenant_id;
  std::optional<Uuid> actor_id;
  std::string action;
  std::string target;
  // Held as raw JSON, so the details can vary from action to action without a change to this type.
  store::RawJSON metadata;
  std::string ip;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, actor_id, action, target, metadata, ip, created_at)
};

// An event as the tenant's log shows it: with the acting member's e-mail.
struct ListAuditEventsRow : AuditEvent {
  // The list below repeats the inherited members before this one, so a change to AuditEvent has to
  // be copied here by hand.
  std::string actor_email;
  VOSTREL_FIELDS(id, tenant_id, actor_id, action, target, metadata, ip, created_at, actor_email)
};

struct UserLoginEvent {
  // Optional, unlike AuditEvent's time, so test it before formatting or sorting.
  std::optional<Time> created_at;
  std::string ip;
  std::string user_agent;
  VOSTREL_FIELDS(created_at, ip, user_agent)
};

// Stands apart from AuditEvent instead of deriving from it: tenant and actor details sit between
// the shared members, and created_at is optional here.
struct PlatformAuditRow {
  Uuid id;
  std::optional<Uuid> tenant_id;
  std::string tenant_name;
  std::optional<Uuid> actor_id;
  std::string actor_email;
  std::string actor_name;
  std::string actor_role;
  std::string action;
  std::string target;
  store::RawJSON metadata;
  std::string ip;
  std::string user_agent;
  std::optional<Time> created_at;
  VOSTREL_FIELDS(id, tenant_id, tenant_name, actor_id, actor_email, actor_name, actor_role, action, target, metadata,
                 ip, user_agent, created_at)
};

// Identifies the person by admin_id, where the other logs use actor_id; the two should not be
// mixed when joining views.
struct PlatformOwnActionRow {
  Uuid id;
  std::optional<Uuid> admin_id;
  std::string admin_email;
  std::string action;
  std::string target;
  store::RawJSON metadata;
  std::string ip;
  Time created_at{};
  VOSTREL_FIELDS(id, admin_id, admin_email, action, target, metadata, ip, created_at)
};

struct CreateAuditEventParams {
  std::optional<Uuid> tenant_id;
  std::optional<Uuid> actor_id;
  std::string action;
  std::string target;
  store::RawJSON metadata;
  std::string ip;
  // Written with the event although AuditEvent has no such member; PlatformAuditRow is the view
  // that returns it beside the action.
  std::string user_agent;
  VOSTREL_FIELDS(tenant_id, actor_id, action, target, metadata, ip, user_agent)
};
struct ListAuditEventsParams {
  std::optional<Uuid> tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct InsertPlatformAuditEventParams {
  std::optional<Uuid> admin_id;
  std::string action;
  std::string target;
  store::RawJSON metadata;
  std::string ip;
  VOSTREL_FIELDS(admin_id, action, target, metadata, ip)
};
struct ListPlatformAuditEventsParams {
  std::optional<Uuid> actor_id;
  std::optional<Uuid> tenant_id;
  // A plain string, so it has no separate absent state as the two ids above have.
  std::string action;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(actor_id, tenant_id, action, limit, offset)
};

}  // namespace vostrel::store
