/*
 * Carries notifications, changelog entries and About sections between callers and the queries. For
 * all three, the creation record omits the id and timestamps and the update record adds the id.
 * Dismissal is kept per user, apart from the notification, and comes back as a flag on the
 * tenant's inbox rows. About sections have their text, visibility and position changed through
 * separate records, so one kind of edit does not carry old values for another.
 */
#pragma once
// Records of notifications, changelogs and About sections.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct Notification {
  Uuid id{};
  std::string severity{};
  std::string audience{};
  std::string title{};
  std::string body{};
  bool active = false;
  // Either end of the time window may be absent on its own. The window is separate from active, so
  // the flag alone does not tell whether a notification is current.
  std::optional<Time> starts_at{};
  std::optional<Time> ends_at{};
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at)
};

// Repeats the ten fields of Notification in the same order and adds dismissed at the end. The two
// are not linked in code, so a field added to Notification must be added here by hand.
struct ListTenantNotificationsInboxRow {
  Uuid id{};
  std::string severity{};
  std::string audience{};
  std::string title{};
  std::string body{};
  bool active = false;
  std::optional<Time> starts_at{};
  std::optional<Time> ends_at{};
  Time created_at{};
  Time updated_at{};
  bool dismissed = false;
  VOSTREL_FIELDS(id, severity, audience, title, body, active, starts_at, ends_at, created_at, updated_at, dismissed)
};

struct CreateNotificationParams {
  std::string severity{};
  std::string audience{};
  std::string title{};
  std::string body{};
  bool active = false;
  std::optional<Time> starts_at{};
  std::optional<Time> ends_at{};
  VOSTREL_FIELDS(severity, audience, title, body, active, starts_at, ends_at)
};

// Carries the full editable content, not a patch: a caller changing only the title must fill in
// the other fields too, or their defaults are sent, such as active as false.
struct UpdateNotificationParams {
  Uuid id{};
  std::string severity{};
  std::string audience{};
  std::string title{};
  std::string body{};
  bool active = false;
  std::optional<Time> starts_at{};
  std::optional<Time> ends_at{};
  VOSTREL_FIELDS(id, severity, audience, title, body, active, starts_at, ends_at)
};

// Restoring uses this same type through an alias, so a field added for dismissal also appears in
// the restore call.
struct DismissNotificationParams {
  Uuid notification_id{};
  Uuid user_id{};
  VOSTREL_FIELDS(notification_id, user_id)
};
using RestoreNotificationParams = DismissNotificationParams;

struct Changelog {
  Uuid id{};
  std::string version{};
  std::string title{};
  std::string body{};
  bool published = false;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, version, title, body, published, created_at, updated_at)
};

struct CreateChangelogParams {
  std::string version{};
  std::string title{};
  std::string body{};
  bool published = false;
  VOSTREL_FIELDS(version, title, body, published)
};

struct UpdateChangelogParams {
  Uuid id{};
  std::string version{};
  std::string title{};
  std::string body{};
  bool published = false;
  VOSTREL_FIELDS(id, version, title, body, published)
};

// The queries return `active` before the timestamps.
struct AboutSection {
  Uuid id{};
  int32_t position = 0;
  std::string slug{};
  std::string title{};
  std::string body{};
  bool active = false;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, position, slug, title, body, active, created_at, updated_at)
};

// Has no active field, so a caller cannot choose the section's visibility while creating it;
// SetAboutSectionActiveParams carries that.
struct CreateAboutSectionParams {
  int32_t position = 0;
  std::string slug{};
  std::string title{};
  std::string body{};
  VOSTREL_FIELDS(position, slug, title, body)
};

struct UpdateAboutSectionParams {
  Uuid id{};
  std::string slug{};
  std::string title{};
  std::string body{};
  VOSTREL_FIELDS(id, slug, title, body)
};

struct SetAboutSectionActiveParams {
  Uuid id{};
  bool active = false;
  VOSTREL_FIELDS(id, active)
};

// Moves a single section. Swapping two sections takes two of these, and nothing in the record
// keeps positions unique.
struct SetAboutSectionPositionParams {
  Uuid id{};
  int32_t position = 0;
  VOSTREL_FIELDS(id, position)
};

}  // namespace vostrel::store
