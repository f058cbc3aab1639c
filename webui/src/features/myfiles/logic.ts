import { folderDescendants, type Folder } from "../../lib/folders";

export interface LibraryItem {
  id: string;
  asset_type: "store" | "stream" | string;
  name: string;
  slug?: string;
  enabled?: boolean;
  created_at?: string;
  size_bytes?: number;
  folder_id?: string;
  content_type?: string;
  transcode_state?: string;
  summary?: { download_count?: number; view_count?: number; status?: string; duration_secs?: number };
}

// "" = all items, "root" = items without a folder, else a folder id.
export type FolderSelection = string;

export function filterItems(items: LibraryItem[], folders: Folder[], selection: FolderSelection, search: string): LibraryItem[] {
  let out = items;
  if (selection === "root") out = out.filter((i) => !i.folder_id);
  else if (selection) {
    const keep = new Set([selection, ...folderDescendants(folders, selection)]);
    out = out.filter((i) => i.folder_id !== undefined && keep.has(i.folder_id));
  }
  const q = search.trim().toLowerCase();
  if (q) out = out.filter((i) => i.name.toLowerCase().includes(q));
  return out;
}

export const isStream = (i: LibraryItem) => i.asset_type === "stream";
export const isVideo = (i: LibraryItem) => isStream(i) || (i.content_type ?? "").toLowerCase().startsWith("video/");

export function glyph(i: LibraryItem): string {
  if (isStream(i)) return "▶";
  const t = (i.content_type ?? "").toLowerCase();
  if (t.startsWith("image/")) return "▥";
  if (t.startsWith("audio/")) return "◎";
  if (t.startsWith("video/")) return "▶";
  return "▦";
}

export function transcodeLabel(state: string | undefined): string {
  switch (state) {
    case "transcoded":
      return "Transcoded";
    case "running":
      return "Transcoding…";
    case "failed":
      return "Transcode failed";
    default:
      return "";
  }
}

// The slug, or the id when the slug is empty.
export const linkName = (i: LibraryItem) => (i.slug ? i.slug : i.id);

// The UTC calendar date, "-" when the timestamp does not parse.
export function utcDate(s: string | undefined): string {
  const t = s ? Date.parse(s) : NaN;
  if (Number.isNaN(t)) return "-";
  const d = new Date(t);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getUTCFullYear()).padStart(4, "0")}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

// The body of a share save: a blank field keeps an existing password (the key
// is left out); otherwise the trimmed text (empty removes it).
export function shareBody(
  s: { hotlink_enabled: boolean; grab_enabled: boolean; has_password: boolean },
  passwordField: string,
  maxField: string,
): { hotlink_enabled: boolean; grab_enabled: boolean; password?: string; max_downloads: number | null } {
  const pw = passwordField.trim();
  const max = maxField.trim();
  const body: { hotlink_enabled: boolean; grab_enabled: boolean; password?: string; max_downloads: number | null } = {
    hotlink_enabled: s.hotlink_enabled,
    grab_enabled: s.grab_enabled,
    max_downloads: max === "" ? null : Number(max),
  };
  if (!(s.has_password && pw === "")) body.password = pw;
  return body;
}

export const markdownLink = (name: string, url: string) => `[${name}](${url})`;
export const bbcodeLink = (name: string, url: string) => `[url=${url}]${name}[/url]`;

export function shareTargets(url: string, name: string): { label: string; href: string }[] {
  const e = encodeURIComponent;
  return [
    { label: "X", href: `https://x.com/intent/tweet?url=${e(url)}` },
    { label: "Facebook", href: `https://www.facebook.com/sharer/sharer.php?u=${e(url)}` },
    { label: "Reddit", href: `https://www.reddit.com/submit?url=${e(url)}&title=${e(name)}` },
    { label: "WhatsApp", href: `https://wa.me/?text=${e(url)}` },
    { label: "Email", href: `mailto:?subject=${e(name)}&body=${e(url)}` },
  ];
}

// Local storage that may be unavailable: reads fall back, writes may fail.
export function readStored(key: string, fallback: string, allowed?: string[]): string {
  try {
    const v = window.localStorage.getItem(key);
    if (v === null) return fallback;
    if (allowed && !allowed.includes(v)) return fallback;
    return v;
  } catch {
    return fallback;
  }
}
export function writeStored(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // private mode or full: the choice lasts for this visit only
  }
}
