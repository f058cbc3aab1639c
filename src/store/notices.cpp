#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<Notification>> Queries::ListPublicNotifications(const Context& ctx) const {
  return many<Notification>(ctx, "ListPublicNotifications");
}
Result<std::vector<Notification>> Queries::ListTenantNotifications(const Context& ctx, Uuid user_id) const {
  return many<Notification>(ctx, "ListTenantNotifications", user_id);
}
Result<std::vector<ListTenantNotificationsInboxRow>> Queries::ListTenantNotificationsInbox(const Context& ctx, Uuid user_id) const {
  return many<ListTenantNotificationsInboxRow>(ctx, "ListTenantNotificationsInbox", user_id);
}
Result<std::vector<Notification>> Queries::ListAllNotifications(const Context& ctx) const {
  return many<Notification>(ctx, "ListAllNotifications");
}
Result<Notification> Queries::GetNotification(const Context& ctx, Uuid id) const {
  return one<Notification>(ctx, "GetNotification", id);
}
Result<Notification> Queries::CreateNotification(const Context& ctx, const CreateNotificationParams& arg) const {
  return one<Notification>(ctx, "CreateNotification", arg);
}
Result<Notification> Queries::UpdateNotification(const Context& ctx, const UpdateNotificationParams& arg) const {
  return one<Notification>(ctx, "UpdateNotification", arg);
}
Status Queries::DeleteNotification(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteNotification", id);
}
Status Queries::DismissNotification(const Context& ctx, const DismissNotificationParams& arg) const {
  return exec(ctx, "DismissNotification", arg);
}
Result<int64_t> Queries::RestoreNotification(const Context& ctx, const RestoreNotificationParams& arg) const {
  return execrows(ctx, "RestoreNotification", arg);
}
Result<std::vector<Changelog>> Queries::ListChangelogs(const Context& ctx) const {
  return many<Changelog>(ctx, "ListChangelogs");
}
Result<std::vector<Changelog>> Queries::ListPublishedChangelogs(const Context& ctx) const {
  return many<Changelog>(ctx, "ListPublishedChangelogs");
}
Result<Changelog> Queries::CreateChangelog(const Context& ctx, const CreateChangelogParams& arg) const {
  return one<Changelog>(ctx, "CreateChangelog", arg);
}
Result<Changelog> Queries::UpdateChangelog(const Context& ctx, const UpdateChangelogParams& arg) const {
  return one<Changelog>(ctx, "UpdateChangelog", arg);
}
Status Queries::DeleteChangelog(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteChangelog", id);
}
Result<std::vector<AboutSection>> Queries::ListAboutSections(const Context& ctx) const {
  return many<AboutSection>(ctx, "ListAboutSections");
}
Result<std::vector<AboutSection>> Queries::ListActiveAboutSections(const Context& ctx) const {
  return many<AboutSection>(ctx, "ListActiveAboutSections");
}
Result<AboutSection> Queries::GetAboutSection(const Context& ctx, Uuid id) const {
  return one<AboutSection>(ctx, "GetAboutSection", id);
}
Result<AboutSection> Queries::CreateAboutSection(const Context& ctx, const CreateAboutSectionParams& arg) const {
  return one<AboutSection>(ctx, "CreateAboutSection", arg);
}
Result<AboutSection> Queries::UpdateAboutSection(const Context& ctx, const UpdateAboutSectionParams& arg) const {
  return one<AboutSection>(ctx, "UpdateAboutSection", arg);
}
Result<AboutSection> Queries::SetAboutSectionActive(const Context& ctx, const SetAboutSectionActiveParams& arg) const {
  return one<AboutSection>(ctx, "SetAboutSectionActive", arg);
}
Result<int64_t> Queries::DeleteAboutSection(const Context& ctx, Uuid id) const {
  return execrows(ctx, "DeleteAboutSection", id);
}
Status Queries::SetAboutSectionPosition(const Context& ctx, const SetAboutSectionPositionParams& arg) const {
  return exec(ctx, "SetAboutSectionPosition", arg);
}

}  // namespace vostrel::store
