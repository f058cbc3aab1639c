// The operator console's frame. Its session and sign-in come with the
// operator pages; until then the frame only hosts the page placeholders.
import type { ReactNode } from "react";
import { Link, Outlet } from "react-router";
import { Logo } from "../components/kit";
import { ToastProvider } from "../components/toast";
import { DialogProvider } from "../components/dialog";
import { Pending } from "../pages/Pending";

export function PlatformAuthProvider({ children }: { children?: ReactNode }) {
  return <>{children ?? <Outlet />}</>;
}

export function PlatformGuard() {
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

export function PlatformLoginPage() {
  return <Pending name="PlatformLoginPage" />;
}
