import type { ReactNode } from "react";
import { Link } from "react-router";
import { Logo } from "../../components/kit";

export function AuthFrame({ subtitle, children }: { subtitle?: ReactNode; children: ReactNode }) {
  return (
    <div className="mx-auto flex w-full max-w-md flex-col gap-6 py-10">
      <div className="flex flex-col items-center gap-2">
        <Link to="/" aria-label="Go to homepage">
          <Logo height={40} decorative />
        </Link>
        {subtitle && <p className="font-mono text-xs uppercase tracking-widest text-muted">{subtitle}</p>}
      </div>
      <div className="rounded-lg border border-line bg-surface p-6">{children}</div>
    </div>
  );
}

export function ErrorLine({ message }: { message: string }) {
  if (!message) return null;
  return (
    <p role="alert" className="text-sm text-fail">
      ✗ {message}
    </p>
  );
}

export function Outcome({ heading, children, action, to }: { heading: string; children: ReactNode; action: string; to: string }) {
  return (
    <div className="flex flex-col items-center gap-4 text-center">
      <h1 className="font-mono text-xl font-bold tracking-widest">{heading}</h1>
      <p className="text-sm text-muted">{children}</p>
      <Link to={to} className="rounded-md bg-accent px-4 py-2 text-sm font-semibold text-black">
        {action}
      </Link>
    </div>
  );
}
