import { useCallback, useEffect, useState } from "react";
import { Link, NavLink, Outlet, useNavigate } from "react-router";
import { api } from "../lib/api";
import { useAuth } from "../session/auth";
import { ToastProvider } from "../components/toast";
import { DialogProvider } from "../components/dialog";
import { Logo, MaintenanceOverlay } from "../components/kit";
import { BellIcon, NotificationBanner, NotificationBell, type Notice } from "../components/notifications";

const NAV: { to: string; label: string; end?: boolean }[] = [
  { to: "/app", label: "Upload", end: true },
  { to: "/app/my-files", label: "My Files" },
  { to: "/app/account-settings", label: "Account Settings" },
  { to: "/app/billing", label: "Billing" },
  { to: "/app/api", label: "API" },
];

const navClass = ({ isActive }: { isActive: boolean }) =>
  `rounded px-2.5 py-1.5 text-sm transition ${isActive ? "bg-surface-2 text-fg" : "text-muted hover:text-fg"}`;

export function AppLayout() {
  const { user, maintenance, logout } = useAuth();
  const navigate = useNavigate();
  const [notices, setNotices] = useState<Notice[]>([]);

  const loadNotices = useCallback(() => api.notifications().then((l) => setNotices(Array.isArray(l) ? l : [])), []);
  useEffect(() => {
    if (!user) {
      setNotices([]);
      return;
    }
    loadNotices().catch(() => setNotices([]));
  }, [user, loadNotices]);

  const dismiss = (id: string) => {
    setNotices((l) => l.filter((n) => n.id !== id));
    api.dismissNotification(id).catch(() => loadNotices().catch(() => {}));
  };

  return (
    <ToastProvider>
      <DialogProvider>
        {maintenance && <MaintenanceOverlay message={maintenance} />}
        {user?.impersonated_by && (
          <div className="flex items-center justify-center gap-3 bg-warn px-4 py-1.5 text-sm font-medium text-black">
            <span>⚠ Super-admin session — you are acting AS this tenant</span>
            <button
              type="button"
              className="rounded border border-black/40 px-2 py-0.5 hover:bg-black/10"
              onClick={async () => {
                await logout();
                navigate("/platform/dashboard");
              }}
            >
              Exit to console
            </button>
          </div>
        )}
        <header className="sticky top-0 z-30 border-b border-line bg-bg/90 backdrop-blur">
          <div className="mx-auto flex max-w-screen-2xl flex-wrap items-center gap-x-4 gap-y-1 px-4 py-2.5">
            <Link to={user ? "/app" : "/"} className="shrink-0">
              <Logo height={24} />
            </Link>
            <nav aria-label="Dashboard" className="order-last flex w-full flex-wrap items-center gap-1 md:order-none md:w-auto md:flex-1">
              {NAV.map((n) => (
                <NavLink key={n.to} to={n.to} end={n.end} className={navClass}>
                  {n.label}
                </NavLink>
              ))}
            </nav>
            <div className="ml-auto flex items-center gap-2">
              <Link to="/app/support" className="text-sm text-muted hover:text-fg">
                Support
              </Link>
              {user ? (
                <>
                  <NotificationBell />
                  <button
                    type="button"
                    className="rounded-md border border-line px-3 py-1.5 text-sm hover:bg-surface-2"
                    onClick={async () => {
                      await logout();
                      navigate("/login");
                    }}
                  >
                    Sign out
                  </button>
                </>
              ) : (
                <>
                  <Link to="/app/notifications" aria-label="Notifications" className="rounded p-1.5 text-muted hover:text-fg">
                    <BellIcon />
                  </Link>
                  <Link to="/login" className="rounded-md px-3 py-1.5 text-sm hover:bg-surface-2">
                    Log in
                  </Link>
                  <Link to="/signup" className="rounded-md bg-accent px-3 py-1.5 text-sm font-semibold text-black">
                    Sign up
                  </Link>
                </>
              )}
            </div>
          </div>
        </header>
        <main className="mx-auto flex w-full max-w-screen-2xl flex-col gap-4 px-4 py-6">
          {user && notices.length > 0 && <NotificationBanner notices={notices} onDismiss={dismiss} />}
          <Outlet />
        </main>
      </DialogProvider>
    </ToastProvider>
  );
}
