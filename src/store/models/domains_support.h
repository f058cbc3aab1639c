/*
 * Carries custom domains, support conversations and a log of outgoing messages between callers and
 * the store. A domain starts as an upsert and later changes status by id. Support messages form
 * one thread per tenant, which SupportThreadRow sums up. The log records a message's content
 * together with its outcome, so a failed one keeps its error beside the text.
 */
#pragma once
// Records of custom domains, support messages and the communications log.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct TenantDomain {
  Uuid id;
  Uuid tenant_id;
  std::string domain;
  std::string method;
  std::string status;
  std::string verify_token;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, tenant_id, domain, method, status, verify_token, created_at, updated_at)
};

// Adds the tenant's name for a list across tenants and leaves out verify_token and updated_at, so
// a view built on it cannot show the token.
struct TenantDomainRow {
  Uuid id;
  Uuid tenant_id;
  std::string tenant_name;
  std::string domain;
  std::string method;
  std::string status;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, domain, method, status, created_at)
};

struct SupportMessage {
  Uuid id;
  Uuid tenant_id;
  std::string sender;
  // Can be empty, so use sender to tell which side wrote the message and not the presence of an
  // author.
  std::optional<Uuid> author_id;
  std::string body;
  // The two sides keep separate flags, so one side reading a message leaves it unread for the
  // other.
  bool read_by_admin = false;
  bool read_by_tenant = false;
  Time created_at{};
  std::string author_email;
  std::string author_name;
  VOSTREL_FIELDS(id, tenant_id, sender, author_id, body, read_by_admin, read_by_tenant, created_at, author_email,
                 author_name)
};

struct SupportThreadRow {
  Uuid tenant_id;
  std::string tenant_name;
  std::string tenant_slug;
  int64_t total = 0;
  // Counts a part of total. A thread of 5 messages with 2 unread by the admin holds 5 and 2, not 5
  // and 7.
  int64_t unread_for_admin = 0;
  Time last_at{};
  std::string last_body;
  VOSTREL_FIELDS(tenant_id, tenant_name, tenant_slug, total, unread_for_admin, last_at, last_body)
};

struct CommsLog {
  Uuid id;
  std::string channel;
  std::string recipient;
  std::string subject;
  std::string body;
  std::string purpose;
  // Tenant and user are independently optional, so a message can be logged that belongs to
  // neither.
  std::optional<Uuid> tenant_id;
  std::optional<Uuid> user_id;
  std::string status;
  std::string error;
  std::string provider;
  std::optional<Time> created_at;
  VOSTREL_FIELDS(id, channel, recipient, subject, body, purpose, tenant_id, user_id, status, error, provider,
                 created_at)
};

// Names the domain by tenant and text, not by id, and carries no status.
struct UpsertTenantDomainParams {
  Uuid tenant_id;
  std::string domain;
  std::string method;
  std::string verify_token;
  VOSTREL_FIELDS(tenant_id, domain, method, verify_token)
};
struct SetTenantDomainStatusParams {
  Uuid id;
  std::string status;
  VOSTREL_FIELDS(id, status)
};
struct SendSupportMessageParams {
  Uuid tenant_id;
  std::string sender;
  std::optional<Uuid> author_id;
  std::string body;
  // Both flags start false. A message counts as unread for its own writer's side unless the caller
  // sets that side's flag.
  bool read_by_admin = false;
  bool read_by_tenant = false;
  VOSTREL_FIELDS(tenant_id, sender, author_id, body, read_by_admin, read_by_tenant)
};
struct InsertCommsLogParams {
  std::string channel;
  std::string recipient;
  std::string subject;
  std::string body;
  std::string purpose;
  std::optional<Uuid> tenant_id;
  std::optional<Uuid> user_id;
  // The outcome is part of the insert, so the entry is written with a result already in hand.
  std::string status;
  std::string error;
  std::string provider;
  VOSTREL_FIELDS(channel, recipient, subject, body, purpose, tenant_id, user_id, status, error, provider)
};
struct ListCommsLogParams {
  // Both filters are plain strings and have no absent state of their own.
  std::string channel;
  std::string recipient;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(channel, recipient, limit, offset)
};

}  // namespace vostrel::store
