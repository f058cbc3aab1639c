import { useEffect, useRef, useState, type DragEvent } from "react";
import { api } from "../lib/api";
import { folderOptions, type Folder } from "../lib/folders";
import { formatPanelSize, formatRate, formatRemaining, formatRowSize } from "../lib/format";
import { Button, ProgressBar } from "./kit";
import { useToast } from "./toast";

export interface QueueItem {
  id: number;
  file: File;
  status: "queued" | "uploading" | "done" | "error";
  pct: number;
  error: string;
  startedAt: number;
  rate: number;
  remaining: number;
  result?: any;
}

let nextItemId = 1;

// Rate and time left from the progress so far; nothing in the first 0.2 s.
export function uploadFigures(pct: number, size: number, elapsedMs: number): { rate: number; remaining: number } {
  const sent = (pct / 100) * size;
  const secs = elapsedMs / 1000;
  if (!(secs > 0.2)) return { rate: 0, remaining: 0 };
  const rate = sent / secs;
  return { rate, remaining: rate > 0 ? (size - sent) / rate : 0 };
}

export function UploadQueue({
  folderId,
  onComplete,
  onSignIn,
}: {
  folderId?: string;
  onComplete?: (result: any) => void;
  onSignIn?: () => void;
}) {
  const [items, setItems] = useState<QueueItem[]>([]);
  const queue = useRef<QueueItem[]>([]);
  const running = useRef(false);
  const mounted = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  const folder = useRef(folderId);
  folder.current = folderId;
  const done = useRef(onComplete);
  done.current = onComplete;
  const toast = useToast();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const update = (id: number, patch: Partial<QueueItem>) => {
    queue.current = queue.current.map((it) => (it.id === id ? { ...it, ...patch } : it));
    if (mounted.current) setItems(queue.current);
  };

  const run = async () => {
    if (running.current) return;
    running.current = true;
    try {
      for (;;) {
        const item = queue.current.find((it) => it.status === "queued");
        if (!item) break;
        const start = Date.now();
        update(item.id, { status: "uploading", pct: 0, startedAt: start, rate: 0, remaining: 0, error: "" });
        try {
          const result = await api.storeUpload(item.file, folder.current, {
            onProgress: (pct) => update(item.id, { pct, ...uploadFigures(pct, item.file.size, Date.now() - start) }),
          });
          update(item.id, { status: "done", pct: 100, result });
          done.current?.(result);
        } catch (e) {
          update(item.id, { status: "error", error: (e as Error)?.message || "upload failed" });
        }
      }
    } finally {
      running.current = false;
    }
  };

  const add = (files: FileList | File[] | null) => {
    if (onSignIn) {
      onSignIn();
      return;
    }
    if (!files || files.length === 0) return;
    const added = Array.from(files).map<QueueItem>((file) => ({
      id: nextItemId++,
      file,
      status: "queued",
      pct: 0,
      error: "",
      startedAt: 0,
      rate: 0,
      remaining: 0,
    }));
    queue.current = [...queue.current, ...added];
    setItems(queue.current);
    void run();
  };

  const retry = (id: number) => {
    const it = queue.current.find((x) => x.id === id);
    if (!it) return;
    queue.current = [...queue.current.filter((x) => x.id !== id), { ...it, status: "queued", pct: 0, error: "" }];
    setItems(queue.current);
    void run();
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    add(e.dataTransfer?.files ?? null);
  };

  const copyLink = async (assetId: string) => {
    try {
      await navigator.clipboard.writeText(api.storeLandingUrl(assetId));
      toast({ kind: "ok", message: "link copied" });
    } catch {
      toast({ kind: "fail", message: "copy failed" });
    }
  };

  return (
    <div className="flex flex-col gap-3">
      <div
        role="button"
        tabIndex={0}
        className="flex cursor-pointer flex-col items-center justify-center gap-1 rounded-lg border-2 border-dashed border-line bg-surface px-6 py-10 text-center transition hover:border-accent"
        onClick={() => (onSignIn ? onSignIn() : input.current?.click())}
        onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (onSignIn ? onSignIn() : input.current?.click())}
        onDragOver={(e) => e.preventDefault()}
        onDrop={onDrop}
      >
        <span className="font-semibold">Drop files to upload</span>
        <span className="text-sm text-muted">or click to browse</span>
        <input
          ref={input}
          type="file"
          multiple
          className="hidden"
          onChange={(e) => {
            add(e.target.files);
            e.target.value = "";
          }}
        />
      </div>
      {items.length > 0 && (
        <ul className="flex flex-col gap-2">
          {items.map((it) => (
            <li key={it.id} className="rounded-md border border-line bg-surface px-3 py-2 text-sm">
              <div className="flex items-center justify-between gap-2">
                <span className="truncate">{it.file.name}</span>
                <span className="font-mono text-xs text-muted">{formatRowSize(it.file.size)}</span>
              </div>
              {it.status === "uploading" && (
                <div className="mt-1">
                  <ProgressBar percent={it.pct} running size="sm" />
                  <div className="font-mono text-xs text-muted">
                    {it.pct}% · {formatRate(it.rate)} · ETA {formatRemaining(it.remaining)}
                  </div>
                </div>
              )}
              {it.status === "queued" && <div className="font-mono text-xs text-muted">queued</div>}
              {it.status === "done" && it.result?.asset_id && (
                <div className="mt-1 flex gap-2">
                  <Button variant="ghost" onClick={() => copyLink(it.result.asset_id)}>
                    Copy link
                  </Button>
                  <a className="rounded-md border border-line px-3 py-1.5 text-sm hover:bg-surface-2" href={`/f/${encodeURIComponent(it.result.asset_id)}`} target="_blank" rel="noopener noreferrer">
                    Open
                  </a>
                </div>
              )}
              {it.status === "error" && (
                <div className="mt-1 flex items-center justify-between gap-2">
                  <span className="text-fail">✗ {it.error}</span>
                  <Button variant="ghost" onClick={() => retry(it.id)}>
                    Retry
                  </Button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function pullName(line: string): string {
  try {
    const u = new URL(line);
    const parts = u.pathname.split("/").filter((s) => s !== "");
    return parts.length ? decodeURIComponentSafe(parts[parts.length - 1]) : line;
  } catch {
    return line;
  }
}

function decodeURIComponentSafe(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function UrlPullBox({ folderId, onComplete }: { folderId?: string; onComplete?: () => void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const submit = async () => {
    const lines = text.split("\n").map((l) => l.trim()).filter((l) => l !== "");
    if (lines.length === 0) return toast({ kind: "fail", message: "paste at least one URL" });
    if (lines.length > 100) return toast({ kind: "fail", message: "max 100 URLs at once" });
    setBusy(true);
    try {
      if (lines.length === 1) {
        await api.pullAsset(pullName(lines[0]), lines[0], folderId);
        toast({ kind: "ok", message: "queued 1 file" });
      } else {
        const r: any = await api.bulkPull(lines, folderId);
        const results: any[] = Array.isArray(r?.results) ? r.results : [];
        const failed = results.filter((x) => x && x.error).length;
        const queued = r?.queued ?? results.length - failed;
        toast({ kind: failed ? "fail" : "ok", message: `queued ${queued}` + (failed ? `, ${failed} failed` : "") });
      }
      setText("");
      onComplete?.();
    } catch (e) {
      toast({ kind: "fail", message: (e as Error)?.message || "pull failed" });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-2">
      <label className="text-xs font-medium uppercase tracking-wider text-muted" htmlFor="vl-urls">
        URLs <span className="normal-case tracking-normal">(one per line; Google Drive links work)</span>
      </label>
      <textarea id="vl-urls" rows={4} value={text} onChange={(e) => setText(e.target.value)} className="rounded-md border border-line bg-bg px-3 py-2 font-mono text-sm outline-none focus:border-accent" />
      <div>
        <Button disabled={busy} onClick={submit}>
          Add
        </Button>
      </div>
    </div>
  );
}

export function UploadPanel({ folders, defaultFolderId, onChange }: { folders: Folder[]; defaultFolderId?: string; onChange?: () => void }) {
  const [overview, setOverview] = useState<{ total_bytes: number; limit_bytes: number }>();
  const [folder, setFolder] = useState(defaultFolderId ?? "");
  const [tab, setTab] = useState<"files" | "url">("files");
  const load = () => {
    api.storeOverview().then(
      (o: any) => setOverview(o),
      () => {},
    );
  };
  useEffect(load, []);
  const changed = () => {
    load();
    onChange?.();
  };
  const used = overview?.total_bytes ?? 0;
  const limit = overview?.limit_bytes ?? 0;
  const pctUsed = limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 0;
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-1 text-sm">
        <div className="font-mono">
          {formatPanelSize(used)} / {limit > 0 ? formatPanelSize(limit) : "Unlimited"}
          {limit > 0 && <span className="text-muted"> ({pctUsed}%)</span>}
        </div>
        {limit > 0 && (
          <div className="h-1.5 overflow-hidden rounded-full bg-surface-2">
            <div className="h-full bg-accent" style={{ width: `${pctUsed}%` }} />
          </div>
        )}
      </div>
      <label className="flex flex-col gap-1 text-xs font-medium uppercase tracking-wider text-muted">
        Folder
        <select value={folder} onChange={(e) => setFolder(e.target.value)} className="rounded-md border border-line bg-bg px-3 py-2 text-sm normal-case tracking-normal text-fg">
          {folderOptions(folders, "Root (no folder)").map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <div role="tablist" className="flex gap-2 border-b border-line">
        {(
          [
            ["files", "Upload files"],
            ["url", "Add from URL"],
          ] as const
        ).map(([k, label]) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            className={`-mb-px border-b-2 px-3 py-2 text-sm ${tab === k ? "border-accent text-fg" : "border-transparent text-muted hover:text-fg"}`}
            onClick={() => setTab(k)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === "files" ? <UploadQueue folderId={folder || undefined} onComplete={changed} /> : <UrlPullBox folderId={folder || undefined} onComplete={changed} />}
    </div>
  );
}
