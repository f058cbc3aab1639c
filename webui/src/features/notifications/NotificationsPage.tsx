import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { Button, Panel } from "../../components/kit";
import type { Notice } from "../../components/notifications";
import { dateOnly } from "../../lib/dates";

const DOT: Record<string, string> = { info: "bg-accent", warn: "bg-warn", critical: "bg-fail" };

export default function NotificationsPage() {
  const [items, setItems] = useState<Notice[] | null>(null);
  useEffect(() => {
    api.notificationsInbox().then(
      (l) => setItems(Array.isArray(l) ? l : []),
      () => setItems([]),
    );
  }, []);
  const flip = async (n: Notice) => {
    try {
      if (n.dismissed) await api.restoreNotification(n.id);
      else await api.dismissNotification(n.id);
      setItems((l) => (l ?? []).map((x) => (x.id === n.id ? { ...x, dismissed: !n.dismissed } : x)));
    } catch {
      // nothing changes
    }
  };
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Notifications</h1>
      <Panel title="History">
        {items === null ? (
          <p className="text-sm text-muted" role="status">
            Loading…
          </p>
        ) : items.length === 0 ? (
          <p className="text-sm text-muted">No notifications.</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line/60">
            {items.map((n) => (
              <li key={n.id} className={`flex items-start gap-3 py-3 ${n.dismissed ? "opacity-60" : ""}`}>
                <span aria-hidden="true" className={`mt-1.5 inline-block h-2 w-2 shrink-0 rounded-full ${DOT[n.severity] ?? "bg-muted"}`} />
                <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                  <span className="font-medium">{n.title}</span>
                  <span className="whitespace-pre-wrap break-words text-sm text-muted">{n.body}</span>
                  {n.created_at && <span className="font-mono text-xs text-muted">{dateOnly(n.created_at)}</span>}
                </div>
                <Button variant="ghost" className="!px-2 !py-0.5 text-xs" onClick={() => flip(n)}>
                  {n.dismissed ? "Restore" : "Dismiss"}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
