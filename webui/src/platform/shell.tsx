// The operator console's frame: the layout with the collapsible sidebar.
import { useEffect, useState } from "react";
import { Link, NavLink, Outlet, useLocation, useNavigate } from "react-router";
import { Logo, StatusDot } from "../components/kit";
import { ToastProvider } from "../components/toast";
import { DialogProvider } from "../components/dialog";
import { NAV, NAV_KEY, currentGroup, initialOpen } from "./nav";
import { usePlatformAuth } from "./session";

export function PlatformLayout() {
  const [drawer, setDrawer] = useState(false);
  const loc = useLocation();
  useEffect(() => setDrawer(false), [loc.pathname]);
  return (
    <ToastProvider>
      <DialogProvider>
        <div className="flex min-h-screen">
          <aside className="hidden w-60 shrink-0 border-r border-line bg-surface lg:block">
            <PlatformSidebar />
          </aside>
          {drawer && (
            <div className="fixed inset-0 z-40 flex lg:hidden">
              <aside className="w-64 border-r border-line bg-surface">
                <PlatformSidebar onNavigate={() => setDrawer(false)} />
              </aside>
              <button type="button" aria-label="Close navigation" className="flex-1 bg-black/60" onClick={() => setDrawer(false)} />
            </div>
          )}
          <div className="flex min-w-0 flex-1 flex-col">
            <header className="flex items-center gap-3 border-b border-line px-4 py-2.5">
              <button type="button" aria-label="Toggle navigation" aria-expanded={drawer} className="rounded border border-line px-2 py-1 lg:hidden" onClick={() => setDrawer((d) => !d)}>
                ☰
              </button>
              <Link to="/platform/dashboard" className="lg:hidden">
                <Logo height={20} />
              </Link>
              <div className="flex flex-col leading-tight">
                <span className="font-mono text-xs font-bold tracking-widest">PLATFORM</span>
                <span className="font-mono text-[10px] tracking-widest text-muted">SUPER-ADMIN CONSOLE</span>
              </div>
              <span className="ml-auto flex items-center gap-2 font-mono text-xs text-muted">
                <span className="inline-block h-2 w-2 animate-pulse rounded-full bg-accent" aria-hidden />
                Platform
              </span>
            </header>
            <main className="mx-auto w-full max-w-screen-2xl flex-1 px-4 py-6">
              <Outlet />
            </main>
          </div>
        </div>
      </DialogProvider>
    </ToastProvider>
  );
}

function readStored(): unknown {
  try {
    return JSON.parse(localStorage.getItem(NAV_KEY) ?? "null");
  } catch {
    return null;
  }
}

export function PlatformSidebar({ onNavigate }: { onNavigate?: () => void }) {
  const loc = useLocation();
  const navigate = useNavigate();
  const { logout } = usePlatformAuth();
  const [open, setOpen] = useState<Record<string, boolean>>(() => initialOpen(readStored(), loc.pathname));
  const cur = currentGroup(loc.pathname);
  const toggle = (id: string) => {
    setOpen((o) => {
      const n = { ...o, [id]: !o[id] };
      try {
        localStorage.setItem(NAV_KEY, JSON.stringify(n));
      } catch {
        // storage refused: the state lives for this page only
      }
      return n;
    });
  };
  return (
    <nav aria-label="Platform" className="flex h-full flex-col">
      <header className="flex items-center gap-2 border-b border-line px-4 py-3">
        <StatusDot status="running" title="platform online" />
        <Link to="/platform/dashboard" onClick={onNavigate}>
          <Logo height={20} />
        </Link>
        <span className="rounded border border-accent px-1.5 font-mono text-[10px] tracking-widest text-accent">PLATFORM CONSOLE</span>
      </header>
      <div className="flex-1 overflow-y-auto py-2">
        {NAV.map((g) => (
          <div key={g.id} className="px-2 py-1">
            <button
              type="button"
              aria-expanded={!!open[g.id]}
              onClick={() => toggle(g.id)}
              className={`flex w-full items-center gap-2 rounded px-2 py-1.5 font-mono text-xs uppercase tracking-widest ${g.id === cur ? "text-fg" : "text-muted"} hover:bg-surface-2`}
            >
              <span aria-hidden className={`inline-block transition-transform ${open[g.id] ? "rotate-90" : ""}`}>
                ▸
              </span>
              {g.label}
            </button>
            {open[g.id] && (
              <ul className="mt-1 flex flex-col gap-0.5">
                {g.entries.map((e) => (
                  <li key={e.path}>
                    <NavLink
                      to={e.path}
                      onClick={onNavigate}
                      className={({ isActive }) =>
                        `flex items-center gap-2 rounded border-l-2 px-3 py-1.5 text-sm ${isActive ? "border-accent bg-surface-2 text-fg" : "border-transparent text-muted hover:text-fg"}`
                      }
                    >
                      <span aria-hidden className="w-4 text-center">
                        {e.glyph}
                      </span>
                      {e.label}
                    </NavLink>
                  </li>
                ))}
              </ul>
            )}
          </div>
        ))}
      </div>
      <div className="flex items-center justify-between border-t border-line px-4 py-3">
        <span className="font-mono text-xs text-muted">Super-Admin</span>
        <button
          type="button"
          className="rounded border border-line px-2 py-1 text-xs hover:bg-surface-2"
          onClick={async () => {
            await logout();
            navigate("/platform/login");
          }}
        >
          Sign Out
        </button>
      </div>
    </nav>
  );
}
