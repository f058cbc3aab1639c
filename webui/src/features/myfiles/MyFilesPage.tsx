import { useCallback, useEffect, useState, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";
import { api } from "../../lib/api";
import { buildFolderTree, folderOptions, type Folder, type FolderNode } from "../../lib/folders";
import { formatRowSize } from "../../lib/format";
import { Button } from "../../components/kit";
import { UploadPanel } from "../../components/upload";
import { useConfirm, usePrompt } from "../../components/dialog";
import { useToast } from "../../components/toast";
import { hasCapability, useAuth } from "../../session/auth";
import { copyText } from "../../lib/clipboard";
import { failureText } from "../../lib/failure";
import { ShareDialog } from "./ShareDialog";
import {
  filterItems,
  glyph,
  isStream,
  isVideo,
  linkName,
  readStored,
  transcodeLabel,
  utcDate,
  writeStored,
  type LibraryItem,
} from "./logic";

const VIEW_KEY = "myfiles.view";
const FOLDER_KEY = "myfiles.folderId";

export function CardGrid({ columns = 3, children }: { columns?: 2 | 3 | 4; children: ReactNode }) {
  const wide = columns === 2 ? "" : columns === 4 ? "xl:grid-cols-4" : "xl:grid-cols-3";
  return (
    <ul role="list" className={`grid grid-cols-1 gap-3 sm:grid-cols-2 ${wide}`}>
      {children}
    </ul>
  );
}

const sizeText = (n: number | undefined) => (typeof n === "number" ? formatRowSize(n) : "-");

export default function MyFilesPage() {
  const { user } = useAuth();
  const toast = useToast();
  const confirm = useConfirm();
  const prompt = usePrompt();
  const stream = hasCapability(user, "stream");
  const [view, setView] = useState(() => readStored(VIEW_KEY, "grid", ["grid", "list"]));
  const [selection, setSelection] = useState(() => readStored(FOLDER_KEY, ""));
  const [items, setItems] = useState<LibraryItem[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [search, setSearch] = useState("");
  const [uploadOpen, setUploadOpen] = useState(false);
  const [sharing, setSharing] = useState<LibraryItem | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);

  const realFolder = selection !== "" && selection !== "root" ? selection : "";
  const loadItems = useCallback(() => {
    setLoading(true);
    setFailed(false);
    api.library(realFolder ? { folder_id: realFolder } : undefined).then(
      (r) => {
        setItems(Array.isArray(r?.items) ? r.items : []);
        setLoading(false);
      },
      () => {
        setFailed(true);
        setLoading(false);
      },
    );
  }, [realFolder]);
  const loadFolders = useCallback(() => {
    api.listFolders().then(
      (l) => setFolders(Array.isArray(l) ? l : []),
      () => setFolders([]),
    );
  }, []);
  useEffect(loadItems, [loadItems]);
  useEffect(loadFolders, [loadFolders]);

  const select = (s: string) => {
    setSelection(s);
    writeStored(FOLDER_KEY, s);
  };
  // A stored folder that no longer exists falls back to all items.
  useEffect(() => {
    if (folders.length > 0 && realFolder && !folders.some((f) => f.id === realFolder)) select("");
  }, [folders, realFolder]);
  const changeView = (v: string) => {
    setView(v);
    writeStored(VIEW_KEY, v);
  };

  if (!hasCapability(user, "store"))
    return (
      <div className="mx-auto flex min-h-[40vh] max-w-[40rem] flex-col items-center justify-center gap-2 text-center">
        <p className="font-semibold">Storage is not enabled on your plan.</p>
        <p className="text-sm text-muted">Contact your administrator to enable uploads.</p>
      </div>
    );

  const fail = (e: unknown, fallback: string) => toast({ kind: "fail", message: failureText(e, fallback) });
  const folderActions = {
    create: async (parent?: FolderNode) => {
      const name = await prompt({ title: parent ? "New subfolder" : "New folder", confirmLabel: "Create" });
      if (name === undefined || !name.trim()) return;
      try {
        await api.createFolder(name.trim(), parent?.id);
        toast({ kind: "ok", message: "folder created" });
        loadFolders();
      } catch (e) {
        fail(e, "create failed");
      }
    },
    rename: async (f: FolderNode) => {
      const name = await prompt({ title: "Rename folder", defaultValue: f.name, confirmLabel: "Save" });
      if (name === undefined || !name.trim() || name.trim() === f.name) return;
      try {
        await api.updateFolder(f.id, name.trim());
        loadFolders();
      } catch (e) {
        fail(e, "rename failed");
      }
    },
    remove: async (f: FolderNode) => {
      const yes = await confirm({
        title: "Delete folder?",
        message: "Delete this folder? Its items move to the root (not deleted).",
        confirmLabel: "Delete",
        danger: true,
      });
      if (!yes) return;
      try {
        await api.deleteFolder(f.id);
        toast({ kind: "ok", message: "folder deleted" });
        if (selection === f.id) select("");
        loadFolders();
        loadItems();
      } catch (e) {
        fail(e, "delete failed");
      }
    },
  };
  const itemActions: ItemActions = {
    copy: async (i) => {
      const url = isStream(i) ? api.watchUrl(linkName(i)) : api.storeLandingUrl(linkName(i));
      toast((await copyText(url)) ? { kind: "ok", message: "link copied" } : { kind: "fail", message: "copy failed" });
    },
    share: (i) => setSharing(i),
    rename: async (i) => {
      const name = await prompt({ title: "Rename file", defaultValue: i.name, confirmLabel: "Save" });
      if (name === undefined || !name.trim() || name.trim() === i.name) return;
      try {
        await api.renameAsset(i.id, name.trim());
        loadItems();
      } catch (e) {
        fail(e, "rename failed");
      }
    },
    move: async (i, folder) => {
      try {
        await api.setAssetFolder(i.id, folder);
        toast({ kind: "ok", message: "moved" });
        loadItems();
      } catch (e) {
        fail(e, "move failed");
      }
    },
    remove: async (i) => {
      const yes = await confirm({ title: "Delete file?", message: "Delete this file? This cannot be undone.", confirmLabel: "Delete", danger: true });
      if (!yes) return;
      try {
        await api.deleteAsset(i.id);
        toast({ kind: "ok", message: "deleted" });
        loadItems();
      } catch (e) {
        fail(e, "delete failed");
      }
    },
  };

  const shown = filterItems(items, folders, selection, search);
  const searching = search.trim() !== "";
  let body: ReactNode;
  if (failed)
    body = (
      <div className="flex flex-col items-start gap-2">
        <p>Couldn't load your files.</p>
        <Button variant="ghost" onClick={loadItems}>
          Retry
        </Button>
      </div>
    );
  else if (loading)
    body = (
      <p className="text-sm text-muted" role="status">
        Loading...
      </p>
    );
  else if (shown.length === 0)
    body = searching ? (
      <p className="text-sm text-muted">No files match your search.</p>
    ) : selection ? (
      <p className="text-sm text-muted">This folder is empty.</p>
    ) : (
      <div className="flex flex-col gap-1">
        <p>No files yet.</p>
        <p className="text-sm text-muted">Upload your first file to get started.</p>
      </div>
    );
  else if (view === "list")
    body = (
      <ul className="flex flex-col divide-y divide-line/60">
        {shown.map((i) => (
          <FileRow key={i.id} item={i} folders={folders} stream={stream} actions={itemActions} />
        ))}
      </ul>
    );
  else
    body = (
      <CardGrid>
        {shown.map((i) => (
          <FileCard key={i.id} item={i} folders={folders} stream={stream} actions={itemActions} />
        ))}
      </CardGrid>
    );

  return (
    <div className="flex w-full flex-col gap-4 md:flex-row">
      <FolderSidebar folders={folders} selection={selection} onSelect={select} actions={folderActions} />
      <div className="flex min-w-0 flex-1 flex-col gap-4">
        <div className="flex flex-wrap items-center gap-2">
          <h1 className="mr-auto text-2xl font-bold">My Files</h1>
          <input
            type="search"
            aria-label="Search files"
            placeholder="Search files"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            className="w-44 rounded-md border border-line bg-bg px-3 py-1.5 text-sm"
          />
          <Button variant="ghost" aria-label="Grid view" aria-pressed={view === "grid"} onClick={() => changeView("grid")}>
            Grid
          </Button>
          <Button variant="ghost" aria-label="List view" aria-pressed={view === "list"} onClick={() => changeView("list")}>
            List
          </Button>
          <Link to="/app/takedowns" className="rounded-md border border-line px-3 py-1.5 text-sm font-semibold">
            Taken down
          </Link>
          <Link to="/app/expired" className="rounded-md border border-line px-3 py-1.5 text-sm font-semibold">
            Expired
          </Link>
          {stream && (
            <Link to="/app/jobs" className="rounded-md border border-line px-3 py-1.5 text-sm font-semibold">
              Transcode
            </Link>
          )}
          <Button aria-expanded={uploadOpen} onClick={() => setUploadOpen((o) => !o)}>
            Upload
          </Button>
        </div>
        {uploadOpen && <UploadPanel folders={folders} defaultFolderId={realFolder || undefined} onChange={loadItems} />}
        {body}
      </div>
      {sharing && (
        <ShareDialog
          item={sharing}
          onClose={() => {
            setSharing(null);
            loadItems();
          }}
        />
      )}
    </div>
  );
}

interface ItemActions {
  copy: (i: LibraryItem) => void;
  share: (i: LibraryItem) => void;
  rename: (i: LibraryItem) => void;
  move: (i: LibraryItem, folder: string) => void;
  remove: (i: LibraryItem) => void;
}

function FolderSidebar({
  folders,
  selection,
  onSelect,
  actions,
}: {
  folders: Folder[];
  selection: string;
  onSelect: (s: string) => void;
  actions: { create: (parent?: FolderNode) => void; rename: (f: FolderNode) => void; remove: (f: FolderNode) => void };
}) {
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const tree = buildFolderTree(folders);
  const entry = (on: boolean) => `w-full truncate rounded px-2 py-1 text-left text-sm ${on ? "bg-surface-2 font-semibold" : "hover:bg-surface-2"}`;
  const line = (n: FolderNode, depth: number): ReactNode => {
    const open = !collapsed.has(n.id);
    return (
      <li key={n.id}>
        <div className={`group flex items-center gap-1 rounded ${selection === n.id ? "bg-surface-2" : ""}`} style={{ paddingLeft: depth * 14 + 6 }}>
          {n.children.length > 0 ? (
            <button
              type="button"
              aria-label={open ? "Collapse" : "Expand"}
              className="w-4 text-xs text-muted"
              onClick={() =>
                setCollapsed((s) => {
                  const c = new Set(s);
                  if (c.has(n.id)) c.delete(n.id);
                  else c.add(n.id);
                  return c;
                })
              }
            >
              {open ? "▾" : "▸"}
            </button>
          ) : (
            <span className="w-4" />
          )}
          <button type="button" title={n.name} className={`min-w-0 flex-1 truncate py-1 text-left text-sm ${selection === n.id ? "font-semibold" : ""}`} onClick={() => onSelect(n.id)}>
            {n.name}
          </button>
          <span className="flex gap-1 opacity-0 focus-within:opacity-100 group-hover:opacity-100">
            <button type="button" title="New subfolder" aria-label={`New subfolder in ${n.name}`} className="px-1 text-xs" onClick={() => actions.create(n)}>
              +
            </button>
            <button type="button" title="Rename" aria-label={`Rename ${n.name}`} className="px-1 text-xs" onClick={() => actions.rename(n)}>
              ✎
            </button>
            <button type="button" title="Delete" aria-label={`Delete ${n.name}`} className="px-1 text-xs" onClick={() => actions.remove(n)}>
              ×
            </button>
          </span>
        </div>
        {open && n.children.length > 0 && <ul>{n.children.map((c) => line(c, depth + 1))}</ul>}
      </li>
    );
  };
  return (
    <nav aria-label="Folders" className="flex w-full shrink-0 flex-col gap-1 md:w-56">
      <button type="button" className={entry(selection === "")} onClick={() => onSelect("")}>
        All items
      </button>
      <button type="button" className={entry(selection === "root")} onClick={() => onSelect("root")}>
        Root (no folder)
      </button>
      <hr className="my-1 border-line" />
      {tree.length === 0 ? <p className="px-2 text-sm text-muted">No folders</p> : <ul>{tree.map((n) => line(n, 0))}</ul>}
      <button type="button" className="px-2 py-1 text-left text-sm text-accent" onClick={() => actions.create()}>
        + New folder
      </button>
    </nav>
  );
}

function FileActions({ item, folders, stream, actions }: { item: LibraryItem; folders: Folder[]; stream: boolean; actions: ItemActions }) {
  const s = isStream(item);
  const small = "!px-2 !py-0.5 text-xs";
  return (
    <div className="flex flex-wrap items-center gap-1" onClick={(e) => e.stopPropagation()}>
      <Button variant="ghost" className={small} onClick={() => actions.copy(item)}>
        Copy link
      </Button>
      {s || stream ? (
        <Link to={`/app/assets/${item.id}`} className={`rounded-md border border-line font-semibold ${small}`}>
          Open
        </Link>
      ) : (
        <a href={`/f/${encodeURIComponent(linkName(item))}`} target="_blank" rel="noopener noreferrer" className={`rounded-md border border-line font-semibold ${small}`}>
          Open
        </a>
      )}
      {!s && (
        <Button variant="ghost" className={small} onClick={() => actions.share(item)}>
          Share
        </Button>
      )}
      <Button variant="ghost" className={small} onClick={() => actions.rename(item)}>
        Rename
      </Button>
      {folders.length > 0 && (
        <select
          aria-label="Move to folder"
          className="rounded-md border border-line bg-bg px-1 py-0.5 text-xs"
          value={item.folder_id ?? ""}
          onChange={(e) => actions.move(item, e.target.value)}
        >
          {folderOptions(folders).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
      <Button variant="danger" className={small} onClick={() => actions.remove(item)}>
        Delete
      </Button>
    </div>
  );
}

function FileCard({ item, folders, stream, actions }: { item: LibraryItem; folders: Folder[]; stream: boolean; actions: ItemActions }) {
  const navigate = useNavigate();
  const badge = isVideo(item) ? transcodeLabel(item.transcode_state) : "";
  return (
    <li className="flex flex-col gap-2 rounded-lg border border-line p-3">
      <button type="button" className="flex items-start gap-2 text-left" onClick={() => navigate(`/app/assets/${item.id}`)}>
        <span aria-hidden="true" className="text-xl">
          {glyph(item)}
        </span>
        <span className="flex min-w-0 flex-col">
          <span className="truncate font-medium" title={item.name}>
            {item.name}
          </span>
          <span className="text-xs text-muted">{sizeText(item.size_bytes)}</span>
        </span>
      </button>
      {badge && <span className="self-start rounded bg-surface-2 px-2 py-0.5 text-xs">{badge}</span>}
      <span className="text-xs text-muted">
        {item.summary?.download_count ?? 0} downloads · {item.summary?.view_count ?? 0} views
      </span>
      <FileActions item={item} folders={folders} stream={stream} actions={actions} />
    </li>
  );
}

function FileRow({ item, folders, stream, actions }: { item: LibraryItem; folders: Folder[]; stream: boolean; actions: ItemActions }) {
  const navigate = useNavigate();
  const state = isVideo(item) ? transcodeLabel(item.transcode_state) || "-" : "-";
  return (
    <li className="flex flex-wrap items-center gap-3 py-2">
      <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" onClick={() => navigate(`/app/assets/${item.id}`)}>
        <span aria-hidden="true">{glyph(item)}</span>
        <span className="truncate font-medium" title={item.name}>
          {item.name}
        </span>
      </button>
      <span className="w-28 text-xs text-muted">{state}</span>
      <span className="w-20 text-xs text-muted">{sizeText(item.size_bytes)}</span>
      <span className="w-24 font-mono text-xs text-muted">{utcDate(item.created_at)}</span>
      <span className="w-14 text-xs text-muted">{item.summary?.download_count ?? 0} dl</span>
      <FileActions item={item} folders={folders} stream={stream} actions={actions} />
    </li>
  );
}
