import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { Button, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { useToast } from "../../components/toast";
import { dateOnly } from "../../lib/dates";
import { failureText } from "../../lib/failure";

interface Takedown {
  asset_id: string;
  asset_name: string;
  reason: string;
  status: string;
  created_at: string;
}

export const withoutAsset = (list: Takedown[], assetId: string) => list.filter((t) => t.asset_id !== assetId);

export default function TakedownsPage() {
  const toast = useToast();
  const confirm = useConfirm();
  const [items, setItems] = useState<Takedown[] | null>(null);
  useEffect(() => {
    api.accountTakedowns().then(
      (l) => setItems(Array.isArray(l) ? l : []),
      () => setItems([]),
    );
  }, []);
  const remove = async (t: Takedown) => {
    const yes = await confirm({ title: "Delete file?", message: "This permanently deletes the file and cannot be reverted.", confirmLabel: "Delete", danger: true });
    if (!yes) return;
    try {
      await api.deleteAsset(t.asset_id);
      setItems((l) => withoutAsset(l ?? [], t.asset_id));
      toast({ kind: "ok", message: "deleted" });
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    }
  };
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Takedowns</h1>
      <Panel title="DMCA takedowns">
        {items === null ? (
          <p className="text-sm text-muted" role="status">
            Loading…
          </p>
        ) : items.length === 0 ? (
          <p className="text-sm text-muted">No takedowns on your content.</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line/60">
            {items.map((t, i) => (
              <li key={t.asset_id + i} className="flex flex-col gap-1 py-3">
                <div className="flex flex-wrap items-center justify-between gap-2">
                  <span className="min-w-0 break-words font-medium">{t.asset_name}</span>
                  <span className="flex items-center gap-2">
                    <span className={`text-sm ${t.status === "active" ? "text-warn" : "text-muted"}`}>{t.status === "active" ? "Taken down" : "Restored"}</span>
                    <Button variant="danger" className="!px-2 !py-0.5 text-xs" onClick={() => remove(t)}>
                      Delete
                    </Button>
                  </span>
                </div>
                <p className="break-words text-sm text-muted">{t.reason}</p>
                <span className="font-mono text-xs text-muted">{dateOnly(t.created_at)}</span>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
