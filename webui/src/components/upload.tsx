import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { api } from "../lib/api";
import { folderOptions, type Folder } from "../lib/folders";
import { formatPanelSize, formatRate, formatRemaining, formatRowSize } from "../lib/format";
import { Button, ProgressBar } from "./kit";
import { useToast } from "./toast";
import { UploadRunner, type QueueItem } from "../lib/uploadqueue";

// Rate and time left of an item while it uploads.
interface Figures {
  rate: number;
  remaining: number;
}


// Rate and time left from the progress so far; nothing in the first 0.2 s.
export function uploadFigures(pct: number, size: number, elapsedMs: number): { rate: number; remaining: number } {
  const sent = (pct / 100) * size;
  const secs = elapsedMs / 1000;
  if (!(secs > 0.2)) return { rate: 0, remaining: 0 };
  const rate = sent / secs;
  return { rate, remaining: rate > 0 ? (size - sent) / rate : 0 };
}

const uploadedId = (it: QueueItem<File>): string => String((it.result as { asset_id?: unknown } | undefined)?.asset_id ?? "");

export function UploadQueue({
  folderId,
  onComplete,
  onSignIn,
}: {
  folderId?: string;
  onComplete?: (result: unknown) => void;
  onSignIn?: () => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  const folder = useRef(folderId);
  folder.current = folderId;
  const done = useRef(onComplete);
  done.current = onComplete;
  const toast = useToast();
  const figures = useRef(new Map<number, Figures>());
  const [items, setItems] = useState<QueueItem<File>[]>([]);
  const runner = useMemo(
    () =>
      new UploadRunner<File>(
        (file, onProgress, id) => {
          const start = Date.now();
          figures.current.set(id, { rate: 0, remaining: 0 });
          return api.storeUpload(file, folder.current, {
            onProgress: (pct) => {
              figures.current.set(id, uploadFigures(pct, file.size, Date.now() - start));
              onProgress(pct);
            },
          });
        },
        (item) => done.current?.(item.result),
      ),
    [],
  );
  useEffect(() => runner.subscribe(setItems), [runner]);

  const add = (files: FileList | File[] | null) => {
    if (onSignIn) {
      onSignIn();
      return;
    }
    if (!files || files.length === 0) return;
    runner.add(Array.from(files));
  };
  const retry = (id: number) => runner.retry(id);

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
          data-testid="upload-input"
          onChange={(e) => {
            add(e.target.files);
            e.target.value = "";
          }}
        />
      </div>
      {items.length > 0 && (
        <ul className="flex flex-col gap-2" aria-label="Upload queue">
          {items.map((it) => (
            <li key={it.id} className="rounded-md border border-line bg-surface px-3 py-2 text-sm">
              <div className="flex items-center justify-between gap-2">
                <span className="min-w-0 truncate" title={it.file.name}>
                  {it.file.name}
                </span>
                <span className="shrink-0 font-mono text-xs text-muted">{formatRowSize(it.file.size)}</span>
              </div>
              {it.status === "uploading" && (
                <div className="mt-1">
                  <ProgressBar percent={it.pct} running size="sm" label={`Upload of ${it.file.name}`} />
                  <div className="font-mono text-xs text-muted">
                    {it.pct}% · {formatRate(figures.current.get(it.id)?.rate ?? 0)} · ETA {formatRemaining(figures.current.get(it.id)?.remaining ?? 0)}
                  </div>
                </div>
              )}
              {it.status === "queued" && <div className="font-mono text-xs text-muted">queued</div>}
              {it.status === "done" && uploadedId(it) && (
                <div className="mt-1 flex gap-2">
                  <Button variant="ghost" onClick={() => copyLink(uploadedId(it))}>
                    Copy link
                  </Button>
                  <a className="rounded-md border border-line px-3 py-1.5 text-sm hover:bg-surface-2" href={`/f/${encodeURIComponent(uploadedId(it))}`} target="_blank" rel="noopener noreferrer">
                    Open
                  </a>
                </div>
              )}
              {it.status === "error" && (
                <div className="mt-1 flex items-center justify-between gap-2">
                  <span className="text-fail" role="alert">
                    ✗ {it.error}
                  </span>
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
        const r = await api.bulkPull(lines, folderId);
        const results = Array.isArray(r?.results) ? r.results : [];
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
      (o) => setOverview(o),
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
          {/* Nothing is said of the limit until the overview has told it. */}
          {formatPanelSize(used)} / {!overview ? "…" : limit > 0 ? formatPanelSize(limit) : "Unlimited"}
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
