import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { AnimatePresence, m } from "motion/react";
import { api } from "../lib/api";
import { Markdown } from "./kit";

export interface Notice {
  id: string;
  severity: "info" | "warn" | "critical" | string;
  title: string;
  body: string;
  created_at: string;
  dismissed?: boolean;
}

const SEV_DOT: Record<string, string> = { info: "bg-accent", warn: "bg-warn", critical: "bg-fail" };
const SEV_BOX: Record<string, string> = {
  info: "border-accent/50 bg-accent/10",
  warn: "border-warn/50 bg-warn/10",
  critical: "border-fail/50 bg-fail/10",
};

function shortDate(s: string): string {
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(undefined, { month: "short", day: "2-digit" });
}

export function BellIcon() {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M6 8a6 6 0 1 1 12 0c0 7 3 9 3 9H3s3-2 3-9" />
      <path d="M10.3 21a1.94 1.94 0 0 0 3.4 0" />
    </svg>
  );
}

export function NotificationBell() {
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<Notice[]>([]);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const box = useRef<HTMLDivElement>(null);

  const load = useCallback(() => {
    api.notificationsInbox().then(
      (l) => setItems(Array.isArray(l) ? l : []),
      () => setItems([]),
    );
  }, []);
  useEffect(load, [load]);
  useEffect(() => {
    if (open) load();
  }, [open, load]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const unread = items.filter((n) => !n.dismissed).length;
  const toggle = (n: Notice) => {
    const dismiss = !n.dismissed;
    setBusy((b) => ({ ...b, [n.id]: true }));
    setItems((l) => l.map((x) => (x.id === n.id ? { ...x, dismissed: dismiss } : x)));
    (dismiss ? api.dismissNotification(n.id) : api.restoreNotification(n.id))
      .catch(() => load())
      .finally(() => setBusy((b) => ({ ...b, [n.id]: false })));
  };

  return (
    <div className="relative" ref={box}>
      <button type="button" aria-label="Notifications" className="relative rounded p-1.5 text-muted hover:text-fg" onClick={() => setOpen((o) => !o)}>
        <BellIcon />
        {unread > 0 && (
          <span className="absolute -top-0.5 -right-0.5 rounded-full bg-fail px-1 font-mono text-[10px] leading-4 text-white">
            {unread > 9 ? "9+" : unread}
          </span>
        )}
      </button>
      <AnimatePresence>
        {open && (
          <m.div
            initial={{ opacity: 0, y: -6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -6 }}
            className="absolute right-0 z-40 mt-2 w-96 rounded-lg border border-line bg-surface shadow-2xl"
          >
            <div className="flex items-center justify-between border-b border-line px-4 py-2 text-sm font-semibold">
              <span>Notifications</span>
              {unread > 0 && <span className="font-mono text-xs text-accent">{unread} new</span>}
            </div>
            <div className="max-h-96 overflow-y-auto">
              {items.length === 0 ? (
                <p className="px-4 py-6 text-center text-sm text-muted">No notifications</p>
              ) : (
                items.map((n) => (
                  <div key={n.id} className={`flex gap-3 border-b border-line px-4 py-3 text-sm ${n.dismissed ? "opacity-50" : ""}`}>
                    <span className={`mt-1.5 h-2 w-2 shrink-0 rounded-full ${SEV_DOT[n.severity] ?? "bg-muted"}`} />
                    <div className="min-w-0 flex-1">
                      <div className="font-medium">{n.title}</div>
                      <Markdown source={n.body} className="text-muted" />
                      <div className="mt-1 flex items-center justify-between">
                        <span className="font-mono text-xs text-muted">{shortDate(n.created_at)}</span>
                        <button type="button" disabled={!!busy[n.id]} className="text-xs text-accent hover:underline disabled:opacity-50" onClick={() => toggle(n)}>
                          {n.dismissed ? "Restore" : "Dismiss"}
                        </button>
                      </div>
                    </div>
                  </div>
                ))
              )}
            </div>
            <Link to="/app/notifications" className="block px-4 py-2 text-center text-xs text-accent hover:underline" onClick={() => setOpen(false)}>
              View all notifications
            </Link>
          </m.div>
        )}
      </AnimatePresence>
    </div>
  );
}

export function NotificationBanner({ notices, onDismiss }: { notices: Notice[]; onDismiss?: (id: string) => void }) {
  if (!notices || notices.length === 0) return null;
  return (
    <div className="flex flex-col gap-2">
      {notices.map((n) => (
        <div key={n.id} className={`flex gap-3 rounded-md border px-4 py-3 text-sm ${SEV_BOX[n.severity] ?? "border-line"}`}>
          <span className="font-mono text-xs uppercase tracking-widest text-muted">{n.severity}</span>
          <div className="min-w-0 flex-1">
            <div className="font-semibold">{n.title}</div>
            <Markdown source={n.body} className="text-muted" />
          </div>
          {onDismiss && (
            <button type="button" title="Dismiss" aria-label="Dismiss" className="text-muted hover:text-fg" onClick={() => onDismiss(n.id)}>
              ✕
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
