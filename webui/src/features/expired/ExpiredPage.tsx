import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { formatRowSize } from "../../lib/format";
import { Button, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { useToast } from "../../components/toast";
import { failureText } from "../../lib/failure";
import { dateOnly } from "../../lib/dates";
import type { ExpiredFile } from "../../lib/views";


// "0 B" for nothing (or less), else the upload rows' size form.
export const expiredSize = (n: number | undefined) => (n === undefined || !(n > 0) ? "0 B" : formatRowSize(n));

export default function ExpiredPage() {
  const toast = useToast();
  const confirm = useConfirm();
  const [files, setFiles] = useState<ExpiredFile[] | null>(null);
  useEffect(() => {
    api.expiredFiles().then(
      (l) => setFiles(Array.isArray(l) ? l : []),
      () => setFiles([]),
    );
  }, []);
  const remove = async (f: ExpiredFile) => {
    const yes = await confirm({ title: "Delete file", message: `Permanently delete "${f.name}"?`, confirmLabel: "Delete file", danger: true });
    if (!yes) return;
    try {
      await api.deleteAsset(f.id);
      setFiles((l) => (l ?? []).filter((x) => x.id !== f.id));
      toast({ kind: "ok", message: "File deleted" });
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    }
  };
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Expired files</h1>
      <Panel title="Expired store files">
        {files === null ? (
          <p className="text-sm text-muted" role="status">
            Loading…
          </p>
        ) : files.length === 0 ? (
          <p className="text-sm text-muted">No expired files.</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line/60">
            {files.map((f) => (
              <li key={f.id} className="flex flex-wrap items-center justify-between gap-2 py-3">
                <span className="flex min-w-0 flex-col">
                  <span className="break-words font-medium">{f.name}</span>
                  <span className="text-sm text-muted">
                    {expiredSize(f.size_bytes)}
                    {f.expires_at ? ` · expired ${dateOnly(f.expires_at)}` : ""}
                  </span>
                </span>
                <Button variant="danger" className="!px-2 !py-0.5 text-xs" onClick={() => remove(f)}>
                  Delete
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
