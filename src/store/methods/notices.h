/*
 * Serves three kinds of notice: notifications, changelogs and About sections. Each kind pairs a
 * full listing with a narrower one for readers, and has its own create, update and delete calls.
 * Notifications also keep a per-user side, where a user dismisses one and can later restore it.
 */
#pragma once
// Notifications, changelogs and About sections.
#include "store/family.h"
#include "store/models/notices.h"

namespace vostrel::store {

class NoticesQueries : public Family<NoticesQueries> {
 public:
  Result<std::vector<Notification>> ListPublicNotifications(const Context& ctx) const;
  // The argument is a user id, not a tenant id; both are Uuid, so passing the wrong one compiles.
  Result<std::vector<Notification>> ListTenantNotifications(const Context& ctx, Uuid user_id) const;
  // Returns its own row type instead of Notification, so the two tenant listings are not
  // interchangeable for a caller.
  Result<std::vector<ListTenantNotificationsInboxRow>> ListTenantNotificationsInbox(const Context& ctx,
                                                                                    Uuid user_id) const;
  Result<std::vector<Notification>> ListAllNotifications(const Context& ctx) const;
  Result<Notification> GetNotification(const Context& ctx, Uuid id) const;
  Result<Notification> CreateNotification(const Context& ctx, const CreateNotificationParams& arg) const;
  Result<Notification> UpdateNotification(const Context& ctx, const UpdateNotificationParams& arg) const;
  Result<int64_t> DeleteNotification(const Context& ctx, Uuid id) const;
  Status DismissNotification(const Context& ctx, const DismissNotificationParams& arg) const;
  // Reports a count, so undoing a dismissal can be told apart from a call that found nothing to
  // undo; DismissNotification gives just a Status.
  Result<int64_t> RestoreNotification(const Context& ctx, const RestoreNotificationParams& arg) const;
  Result<std::vector<Changelog>> ListChangelogs(const Context& ctx) const;
  // The listing for readers; ListChangelogs above has no such restriction in its name and belongs
  // to the editing side.
  Result<std::vector<Changelog>> ListPublishedChangelogs(const Context& ctx) const;
  Result<Changelog> CreateChangelog(const Context& ctx, const CreateChangelogParams& arg) const;
  Result<Changelog> UpdateChangelog(const Context& ctx, const UpdateChangelogParams& arg) const;
  Result<int64_t> DeleteChangelog(const Context& ctx, Uuid id) const;
  Result<std::vector<AboutSection>> ListAboutSections(const Context& ctx) const;
  Result<std::vector<AboutSection>> ListActiveAboutSections(const Context& ctx) const;
  Result<AboutSection> GetAboutSection(const Context& ctx, Uuid id) const;
  Result<AboutSection> CreateAboutSection(const Context& ctx, const CreateAboutSectionParams& arg) const;
  Result<AboutSection> UpdateAboutSection(const Context& ctx, const UpdateAboutSectionParams& arg) const;
  Result<AboutSection> SetAboutSectionActive(const Context& ctx, const SetAboutSectionActiveParams& arg) const;
  Result<int64_t> DeleteAboutSection(const Context& ctx, Uuid id) const;
  // Moves a single section per call, so reordering several takes several calls; they need one
  // transaction if readers must not see a half-changed order.
  Status SetAboutSectionPosition(const Context& ctx, const SetAboutSectionPositionParams& arg) const;
};

}  // namespace vostrel::store
