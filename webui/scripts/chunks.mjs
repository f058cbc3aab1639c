// The console's named chunks, shared by the build (vite.config.ts) and its
// check (check-dist.mjs). A lazy page's chunk is named after the page, not
// its file, so the operator and tenant pages of one name stay apart and the
// chunk names outlive a move of their source.
export const PAGE_CHUNKS = {
  "src/platform/dashboard/DashboardPage.tsx": "PlatformDashboard",
  "src/platform/reports/ReportsPage.tsx": "PlatformReports",
  "src/platform/tenants/TenantsPage.tsx": "PlatformTenants",
  "src/platform/tenants/TenantDetailPage.tsx": "PlatformTenantDetail",
  "src/platform/payments/PaymentsPage.tsx": "PlatformPayments",
  "src/platform/patreon/PatreonPage.tsx": "PlatformPatreon",
  "src/platform/billing/BillingPage.tsx": "PlatformBilling",
  "src/platform/storage/StoragePage.tsx": "PlatformStorage",
  "src/platform/workers/WorkersPage.tsx": "PlatformWorkers",
  "src/platform/edges/EdgesPage.tsx": "PlatformEdges",
  "src/platform/profiles/ProfilesPage.tsx": "PlatformProfiles",
  "src/platform/plans/PlansPage.tsx": "PlatformPlans",
  "src/platform/users/UsersPage.tsx": "PlatformUsers",
  "src/platform/audit/AuditPage.tsx": "PlatformAudit",
  "src/platform/comms/CommsPage.tsx": "PlatformComms",
  "src/platform/support/SupportPage.tsx": "PlatformSupport",
  "src/platform/changelog/ChangelogPage.tsx": "PlatformChangelog",
  "src/platform/dmca/DmcaPage.tsx": "PlatformDmca",
  "src/platform/notifications/NotificationsPage.tsx": "PlatformNotifications",
  "src/platform/about/AboutPage.tsx": "PlatformAbout",
  "src/platform/security/SecurityPage.tsx": "PlatformSecurity",
  "src/platform/system/SystemPage.tsx": "PlatformSystem",
  "src/platform/updates/UpdatePage.tsx": "PlatformUpdate",
  "src/features/assets/AssetDetailPage.tsx": "AssetDetail",
  "src/features/jobs/JobsPage.tsx": "Jobs",
  "src/features/live/LivePage.tsx": "Live",
  "src/features/webhooks/WebhooksPage.tsx": "Webhooks",
  "src/features/audit/AuditPage.tsx": "Audit",
  "src/features/billing/BillingPage.tsx": "Billing",
  "src/features/takedowns/TakedownsPage.tsx": "Takedowns",
  "src/features/expired/ExpiredPage.tsx": "Expired",
  "src/features/notifications/NotificationsPage.tsx": "Notifications",
  "src/features/apidocs/ApiDocsPage.tsx": "ApiDocs",
  "src/player/PlayerImpl.tsx": "PlayerImpl",
};

// Modules shared by lazy pages, each in a chunk of its own named after it.
export const SHARED_MODULES = {
  "src/components/DataTable.tsx": "DataTable",
  "src/components/Pager.tsx": "Pager",
  "src/components/NotEnabled.tsx": "NotEnabled",
  "src/lib/money.ts": "money",
  "src/lib/installers.ts": "installers",
};

// The page chunk named for a module id (an absolute path), if any.
export function pageChunkOf(id) {
  if (!id) return undefined;
  for (const [src, name] of Object.entries(PAGE_CHUNKS)) if (id.endsWith("/" + src)) return name;
  return undefined;
}

export function sharedChunkOf(id) {
  for (const [src, name] of Object.entries(SHARED_MODULES)) if (id.endsWith("/" + src)) return name;
  return undefined;
}
