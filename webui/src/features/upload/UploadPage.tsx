import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { Link } from "react-router";
import { useAuth, hasCapability } from "../../session/auth";
import { folderOptions, type Folder } from "../../lib/folders";
import { formatRowSize } from "../../lib/format";
import { Button, Panel, ProgressBar } from "../../components/kit";
import { UrlPullBox } from "../../components/upload";
import { Select } from "../../shared/Select";
import { UploadRunner, type QueueItem } from "./queue";
import { findUploaded, uploadApi, type AssetRow } from "./api";

interface Sent {
  name: string;
  startedAt: number;
}

function useUploadRunner(folder: string) {
  const folderRef = useRef(folder);
  folderRef.current = folder;
  const [items, setItems] = useState<QueueItem<File>[]>([]);
  const [assets, setAssets] = useState<Record<number, AssetRow>>({});
  const runner = useMemo(
    () =>
      new UploadRunner<File>((file, onProgress) => {
        const sent: Sent = { name: file.name, startedAt: Date.now() };
        return uploadApi.upload(file, folderRef.current || undefined, onProgress).then(() => sent);
      }),
    [],
  );
  useEffect(() => runner.subscribe((l) => setItems(l)), [runner]);

  // Finds the asset of each finished upload; gives up after a minute.
  const taken = useRef(new Set<string>());
  useEffect(() => {
    const waiting = items.filter((it) => it.status === "done" && !assets[it.id] && Date.now() - (it.result as Sent).startedAt < 60_000);
    if (waiting.length === 0) return;
    let live = true;
    const t = setTimeout(async () => {
      const list = await uploadApi.recentAssets().catch(() => [] as AssetRow[]);
      if (!live) return;
      const found: Record<number, AssetRow> = {};
      for (const it of waiting) {
        const s = it.result as Sent;
        const a = findUploaded(Array.isArray(list) ? list : [], s.name, s.startedAt, taken.current);
        if (a) {
          taken.current.add(a.id);
          found[it.id] = a;
        }
      }
      setAssets((m) => ({ ...m, ...found }));
    }, 1000);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [items, assets]);
  return { runner, items, assets };
}

function QueueRow({ it, asset, onRetry }: { it: QueueItem<File>; asset?: AssetRow; onRetry: () => void }) {
  return (
    <li className="rounded-md border border-line bg-surface px-3 py-2 text-sm">
      <div className="flex items-center justify-between gap-2">
        <span className="min-w-0 truncate" title={it.file.name}>
          {it.file.name}
        </span>
        <span className="shrink-0 font-mono text-xs text-muted">{formatRowSize(it.file.size)}</span>
      </div>
      {it.status === "queued" && <div className="font-mono text-xs text-muted">Waiting…</div>}
      {it.status === "uploading" && (
        <div className="mt-1">
          <ProgressBar percent={it.pct} running size="sm" label={`Upload of ${it.file.name}`} />
        </div>
      )}
      {it.status === "done" && (
        <div className="mt-1 flex flex-wrap items-center gap-2">
          <span className="text-ok">✓ Uploaded</span>
          {asset ? (
            <>
              <Link className="rounded-md border border-line px-3 py-1 text-sm hover:bg-surface-2" to={`/app/assets/${encodeURIComponent(asset.id)}`}>
                Open
              </Link>
              <Link className="rounded-md border border-line px-3 py-1 text-sm hover:bg-surface-2" to={`/app/jobs?asset=${encodeURIComponent(asset.id)}`}>
                Transcode
              </Link>
            </>
          ) : (
            <span className="text-xs text-muted">Processing the file…</span>
          )}
        </div>
      )}
      {it.status === "error" && (
        <div className="mt-1 flex items-center justify-between gap-2">
          <span className="text-fail" role="alert">
            ✗ {it.error}
          </span>
          <Button variant="ghost" onClick={onRetry}>
            Retry
          </Button>
        </div>
      )}
    </li>
  );
}

function FileDrop({ onFiles }: { onFiles: (files: File[]) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    onFiles(Array.from(e.dataTransfer?.files ?? []));
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`flex cursor-pointer flex-col items-center justify-center gap-1 rounded-lg border-2 border-dashed bg-surface px-6 py-10 text-center transition hover:border-accent focus:border-accent focus:outline-none ${over ? "border-accent" : "border-line"}`}
      onClick={() => input.current?.click()}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          input.current?.click();
        }
      }}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
    >
      <span className="font-semibold">Drop files to upload</span>
      <span className="text-sm text-muted">or click to browse · large files resume after a dropped connection</span>
      <input
        ref={input}
        type="file"
        multiple
        className="hidden"
        data-testid="upload-input"
        onChange={(e) => {
          onFiles(Array.from(e.target.files ?? []));
          e.target.value = "";
        }}
      />
    </div>
  );
}

export function UploadPage() {
  const { user } = useAuth();
  const [folders, setFolders] = useState<Folder[]>([]);
  const [folder, setFolder] = useState("");
  const [tab, setTab] = useState<"files" | "url">("files");
  const loadFolders = () =>
    uploadApi.listFolders().then(
      (l) => setFolders(Array.isArray(l) ? l : []),
      () => setFolders([]),
    );
  useEffect(() => {
    void loadFolders();
  }, []);
  const { runner, items, assets } = useUploadRunner(folder);

  // Files sent here become streaming assets, so streaming opens the page
  // as well as the file store does.
  if (!hasCapability(user, "store") && !hasCapability(user, "stream")) {
    return (
      <div className="flex min-h-[40vh] flex-col items-center justify-center gap-1 text-center">
        <p className="font-semibold">Storage is not enabled on your plan.</p>
        <p className="text-sm text-muted">Contact your administrator to enable uploads.</p>
      </div>
    );
  }

  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Upload</h1>
      <Panel>
        <div className="flex flex-col gap-4">
          <Select label="Folder" value={folder} onChange={setFolder} options={folderOptions(folders, "Root (no folder)")} />
          <div role="tablist" aria-label="Upload method" className="flex gap-2 border-b border-line">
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
          {tab === "files" ? (
            <div className="flex flex-col gap-3">
              <FileDrop onFiles={(f) => runner.add(f)} />
              {items.length > 0 && (
                <ul className="flex flex-col gap-2" aria-label="Upload queue">
                  {items.map((it) => (
                    <QueueRow key={it.id} it={it} asset={assets[it.id]} onRetry={() => runner.retry(it.id)} />
                  ))}
                </ul>
              )}
            </div>
          ) : (
            <UrlPullBox folderId={folder || undefined} onComplete={() => void loadFolders()} />
          )}
        </div>
      </Panel>
    </div>
  );
}
