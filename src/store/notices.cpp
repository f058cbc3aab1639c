/*
 * Runs the queries for notifications, changelogs and about sections, each method passing its
 * arguments and a store::q constant to a shared helper. Creates and updates go through one and
 * hand back the resulting row, so callers need no second read. Deletes go through execrows, where
 * 0 tells the caller that nothing was removed. Which rows a list holds and in what order is
 * decided by the SQL behind the constant, not here.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<Notification>> NoticesQueries::ListPublicNotifications(const Context& ctx) const {
  return many<Notification>(ctx, q::ListPublicNotifications);
}
Result<std::vector<Notification>> NoticesQueries::ListTenantNotifications(const Context& ctx, Uuid user_id) const {
  // Binds a user's id, although the name speaks of a tenant; passing a tenant id would compile, as
  // both are Uuid.
  return many<Notification>(ctx, q::ListTenantNotifications, user_id);
}
Result<std::vector<ListTenantNotificationsInboxRow>> NoticesQueries::ListTenantNotificationsInbox(const Context& ctx,
                                                                                                  Uuid user_id) const {
  // Returns its own row type instead of Notification, so the result cannot be passed where a list
  // from ListTenantNotifications is expected.
  return many<ListTenantNotificationsInboxRow>(ctx, q::ListTenantNotificationsInbox, user_id);
}
Result<std::vector<Notification>> NoticesQueries::ListAllNotifications(const Context& ctx) const {
  // Takes no user or tenant, so the caller decides who may see the result.
  return many<Notification>(ctx, q::ListAllNotifications);
}
Result<Notification> NoticesQueries::GetNotification(const Context& ctx, Uuid id) const {
  return one<Notification>(ctx, q::GetNotification, id);
}
Result<Notification> NoticesQueries::CreateNotification(const Context& ctx, const CreateNotificationParams& arg) const {
  return one<Notification>(ctx, q::CreateNotification, arg);
}
Result<Notification> NoticesQueries::UpdateNotification(const Context& ctx, const UpdateNotificationParams& arg) const {
  return one<Notification>(ctx, q::UpdateNotification, arg);
}
Result<int64_t> NoticesQueries::DeleteNotification(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteNotification, id);
}
Status NoticesQueries::DismissNotification(const Context& ctx, const DismissNotificationParams& arg) const {
  // Reports only that the statement ran; a caller cannot learn from it whether anything changed.
  return exec(ctx, q::DismissNotification, arg);
}
Result<int64_t> NoticesQueries::RestoreNotification(const Context& ctx, const RestoreNotificationParams& arg) const {
  // Unlike dismissing, this returns the number of rows changed, so 0 shows that there was nothing
  // to restore.
  return execrows(ctx, q::RestoreNotification, arg);
}
Result<std::vector<Changelog>> NoticesQueries::ListChangelogs(const Context& ctx) const {
  return many<Changelog>(ctx, q::ListChangelogs);
}
Result<std::vector<Changelog>> NoticesQueries::ListPublishedChangelogs(const Context& ctx) const {
  // Returns the same type as ListChangelogs, so nothing in the type tells the two lists apart;
  // pick the method by audience.
  return many<Changelog>(ctx, q::ListPublishedChangelogs);
}
Result<Changelog> NoticesQueries::CreateChangelog(const Context& ctx, const CreateChangelogParams& arg) const {
  return one<Changelog>(ctx, q::CreateChangelog, arg);
}
Result<Changelog> NoticesQueries::UpdateChangelog(const Context& ctx, const UpdateChangelogParams& arg) const {
  return one<Changelog>(ctx, q::UpdateChangelog, arg);
}
Result<int64_t> NoticesQueries::DeleteChangelog(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteChangelog, id);
}
Result<std::vector<AboutSection>> NoticesQueries::ListAboutSections(const Context& ctx) const {
  return many<AboutSection>(ctx, q::ListAboutSections);
}
Result<std::vector<AboutSection>> NoticesQueries::ListActiveAboutSections(const Context& ctx) const {
  // An empty result is an empty vector and a success, not an error.
  return many<AboutSection>(ctx, q::ListActiveAboutSections);
}
Result<AboutSection> NoticesQueries::GetAboutSection(const Context& ctx, Uuid id) const {
  return one<AboutSection>(ctx, q::GetAboutSection, id);
}
Result<AboutSection> NoticesQueries::CreateAboutSection(const Context& ctx, const CreateAboutSectionParams& arg) const {
  return one<AboutSection>(ctx, q::CreateAboutSection, arg);
}
Result<AboutSection> NoticesQueries::UpdateAboutSection(const Context& ctx, const UpdateAboutSectionParams& arg) const {
  return one<AboutSection>(ctx, q::UpdateAboutSection, arg);
}
Result<AboutSection> NoticesQueries::SetAboutSectionActive(const Context& ctx,
                                                           const SetAboutSectionActiveParams& arg) const {
  // Returns the section after the change, so the caller can show the new state directly.
  return one<AboutSection>(ctx, q::SetAboutSectionActive, arg);
}
Result<int64_t> NoticesQueries::DeleteAboutSection(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteAboutSection, id);
}
Status NoticesQueries::SetAboutSectionPosition(const Context& ctx, const SetAboutSectionPositionParams& arg) const {
  // Each call is one statement. A caller that reorders several sections as a unit makes its calls
  // on a handle from Queries::WithTx, or readers may see the order half changed.
  return exec(ctx, q::SetAboutSectionPosition, arg);
}

}  // namespace vostrel::store
