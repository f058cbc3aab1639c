// The operator console's frame, its guard and its sign-in page.
import { useEffect, useState, type ReactNode } from "react";
import { Link, Navigate, Outlet, useLocation } from "react-router";
import { Logo, Status } from "../components/kit";
import { apiRequest } from "../lib/transport";
import { ToastProvider } from "../components/toast";
import { DialogProvider } from "../components/dialog";

export function PlatformAuthProvider({ children }: { children?: ReactNode }) {
  return <>{children ?? <Outlet />}</>;
}

// Operator routes answer 401 without the operator cookie; the area renders
// only once one has answered, and every visitor without that answer is sent
// to the operator sign-in.
export function PlatformGuard() {
  const loc = useLocation();
  const [state, setState] = useState<"checking" | "in" | "out">("checking");
  useEffect(() => {
    let live = true;
    apiRequest("GET", "/platform/me/totp").then(
      () => live && setState("in"),
      () => live && setState("out"),
    );
    return () => {
      live = false;
    };
  }, []);
  if (state === "checking") return <Status>AUTHENTICATING…</Status>;
  if (state === "out") return <Navigate replace to={`/platform/login?next=${encodeURIComponent(loc.pathname + loc.search)}`} />;
  return <Outlet />;
}

export function PlatformLayout() {
  return (
    <ToastProvider>
      <DialogProvider>
        <header className="border-b border-line px-4 py-2.5">
          <Link to="/platform/dashboard" aria-label="Vostrel">
            <Logo height={24} decorative />
          </Link>
        </header>
        <main className="mx-auto w-full max-w-screen-2xl px-4 py-6">
          <Outlet />
        </main>
      </DialogProvider>
    </ToastProvider>
  );
}

export { PlatformLoginPage } from "./LoginPage";
