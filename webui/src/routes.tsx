import { lazy, type ComponentType } from "react";
import { Navigate, type RouteObject } from "react-router";
import { AppGuard } from "./session/auth";
import { AppLayout } from "./layout/AppLayout";
import { ErrorPage, NotFoundPage } from "./pages/ErrorPage";
import { HomePage } from "./pages/public/HomePage";
import { PricingPage } from "./pages/public/PricingPage";
import { LoginPage } from "./pages/auth/LoginPage";
import { SignupPage } from "./pages/auth/SignupPage";
import { VerifyEmailPage } from "./pages/auth/VerifyEmailPage";
import { ForgotPasswordPage } from "./pages/auth/ForgotPasswordPage";
import { ResetPasswordPage } from "./pages/auth/ResetPasswordPage";
import { WatchPage } from "./pages/watch/WatchPage";
import { UploadPage } from "./pages/tenant/UploadPage";
import { MyFilesPage } from "./pages/tenant/MyFilesPage";
import { AccountSettingsPage } from "./pages/tenant/AccountSettingsPage";
import { SupportPage } from "./pages/tenant/SupportPage";
import { PlatformAuthProvider, PlatformGuard } from "./platform/session";
import { PlatformLayout } from "./platform/shell";
import { PlatformLoginPage } from "./platform/LoginPage";

// One chunk per page, named after it (scripts/chunks.mjs).
const load = {
  PlatformDashboard: () => import("./platform/dashboard/DashboardPage"),
  PlatformReports: () => import("./platform/reports/ReportsPage"),
  PlatformTenants: () => import("./platform/tenants/TenantsPage"),
  PlatformTenantDetail: () => import("./platform/tenants/TenantDetailPage"),
  PlatformUsers: () => import("./platform/users/UsersPage"),
  PlatformAudit: () => import("./platform/audit/AuditPage"),
  PlatformComms: () => import("./platform/comms/CommsPage"),
  PlatformSupport: () => import("./platform/support/SupportPage"),
  PlatformChangelog: () => import("./platform/changelog/ChangelogPage"),
  PlatformDmca: () => import("./platform/dmca/DmcaPage"),
  PlatformStorage: () => import("./platform/storage/StoragePage"),
  PlatformWorkers: () => import("./platform/workers/WorkersPage"),
  PlatformEdges: () => import("./platform/edges/EdgesPage"),
  PlatformProfiles: () => import("./platform/profiles/ProfilesPage"),
  PlatformPlans: () => import("./platform/plans/PlansPage"),
  PlatformNotifications: () => import("./platform/notifications/NotificationsPage"),
  PlatformSecurity: () => import("./platform/security/SecurityPage"),
  PlatformAbout: () => import("./platform/about/AboutPage"),
  PlatformPayments: () => import("./platform/payments/PaymentsPage"),
  PlatformPatreon: () => import("./platform/patreon/PatreonPage"),
  PlatformBilling: () => import("./platform/billing/BillingPage"),
  PlatformSystem: () => import("./platform/system/SystemPage"),
  PlatformUpdate: () => import("./platform/updates/UpdatePage"),
  ApiDocs: () => import("./features/apidocs/ApiDocsPage"),
  AssetDetail: () => import("./features/assets/AssetDetailPage"),
  Jobs: () => import("./features/jobs/JobsPage"),
  Live: () => import("./features/live/LivePage"),
  Webhooks: () => import("./features/webhooks/WebhooksPage"),
  Audit: () => import("./features/audit/AuditPage"),
  Billing: () => import("./features/billing/BillingPage"),
  Takedowns: () => import("./features/takedowns/TakedownsPage"),
  Expired: () => import("./features/expired/ExpiredPage"),
  Notifications: () => import("./features/notifications/NotificationsPage"),
} satisfies Record<string, () => Promise<{ default: ComponentType }>>;
type PageName = keyof typeof load;

function page(name: PageName) {
  const C = lazy(load[name]);
  return <C />;
}

const err = <ErrorPage />;
const to = (path: string) => <Navigate replace to={path} />;

const platformPages: [string, PageName][] = [
  ["dashboard", "PlatformDashboard"],
  ["reports", "PlatformReports"],
  ["tenants", "PlatformTenants"],
  ["tenants/:id", "PlatformTenantDetail"],
  ["users", "PlatformUsers"],
  ["audit", "PlatformAudit"],
  ["comms", "PlatformComms"],
  ["support", "PlatformSupport"],
  ["changelog", "PlatformChangelog"],
  ["dmca", "PlatformDmca"],
  ["storage", "PlatformStorage"],
  ["workers", "PlatformWorkers"],
  ["edges", "PlatformEdges"],
  ["profiles", "PlatformProfiles"],
  ["plans", "PlatformPlans"],
  ["notifications", "PlatformNotifications"],
  ["security", "PlatformSecurity"],
  ["about", "PlatformAbout"],
  ["payments", "PlatformPayments"],
  ["patreon", "PlatformPatreon"],
  ["billing", "PlatformBilling"],
  ["system", "PlatformSystem"],
  ["updates", "PlatformUpdate"],
];

const appPages: [string, PageName][] = [
  ["api", "ApiDocs"],
  ["assets/:id", "AssetDetail"],
  ["jobs", "Jobs"],
  ["live", "Live"],
  ["webhooks", "Webhooks"],
  ["audit", "Audit"],
  ["billing", "Billing"],
  ["takedowns", "Takedowns"],
  ["expired", "Expired"],
  ["notifications", "Notifications"],
];

export const routes: RouteObject[] = [
  {
    element: <AppLayout />,
    errorElement: err,
    children: [
      { path: "/", element: <HomePage />, errorElement: err },
      { path: "/pricing", element: <PricingPage />, errorElement: err },
      { path: "/login", element: <LoginPage />, errorElement: err },
      { path: "/signup", element: <SignupPage />, errorElement: err },
      { path: "/verify", element: <VerifyEmailPage />, errorElement: err },
      { path: "/forgot-password", element: <ForgotPasswordPage />, errorElement: err },
      { path: "/reset-password", element: <ResetPasswordPage />, errorElement: err },
    ],
  },
  { path: "/watch/:slug", element: <WatchPage />, errorElement: err },
  {
    path: "/platform",
    element: <PlatformAuthProvider />,
    errorElement: err,
    children: [
      {
        element: <PlatformGuard />,
        children: [
          {
            element: <PlatformLayout />,
            errorElement: err,
            children: [
              { index: true, element: to("/platform/dashboard") },
              ...platformPages.map(([path, name]) => ({ path, element: page(name), errorElement: err })),
            ],
          },
        ],
      },
    ],
  },
  {
    path: "/platform/login",
    element: (
      <PlatformAuthProvider>
        <PlatformLoginPage />
      </PlatformAuthProvider>
    ),
  },
  {
    path: "/app",
    element: <AppGuard />,
    errorElement: err,
    children: [
      {
        element: <AppLayout />,
        errorElement: err,
        children: [
          { index: true, element: <UploadPage />, errorElement: err },
          { path: "my-files", element: <MyFilesPage />, errorElement: err },
          { path: "account-settings", element: <AccountSettingsPage />, errorElement: err },
          { path: "support", element: <SupportPage />, errorElement: err },
          ...appPages.map(([path, name]) => ({ path, element: page(name), errorElement: err })),
          ...["workspace", "account", "settings"].map((path) => ({ path, element: to("/app/account-settings") })),
          ...["assets", "library"].map((path) => ({ path, element: to("/app/my-files") })),
          { path: "usage", element: to("/app/billing") },
        ],
      },
    ],
  },
  { path: "/library", element: to("/app/my-files") },
  { path: "/assets/:id", element: to("/app/my-files") },
  ...["jobs", "live", "webhooks", "audit", "usage", "billing", "support"].map((w) => ({ path: `/${w}`, element: to(`/app/${w}`) })),
  { path: "/settings", element: to("/app/account-settings") },
  { path: "*", element: <NotFoundPage /> },
];
