// Figures and texts of the asset page.

// "1h 2m" from an hour, "2m 5s" from a minute, else "5s"; parts rounded down.
export function watchDuration(seconds: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}

export function codecLabel(codec: string | undefined): string {
  if (!codec) return "";
  if (codec === "h264") return "H.264";
  if (codec === "av1") return "AV1";
  return codec;
}

// "720p · H.264", or "hq · 720p · H.264" for a rung named otherwise than its height.
export function renditionLabel(r: { name: string; height?: number; codec?: string }): string {
  const height = r.height ? `${r.height}p` : "";
  const parts = [r.name && r.name !== height ? r.name : "", height, codecLabel(r.codec)].filter(Boolean);
  return parts.length ? parts.join(" · ") : r.name;
}

const DOT: Record<string, string> = {
  ready: "ready",
  ok: "ready",
  processing: "running",
  transcoding: "running",
  pulling: "running",
  uploading: "running",
  running: "running",
  failed: "failed",
  error: "failed",
  queued: "queued",
  pending: "queued",
};
export const assetDot = (status: string | undefined) => DOT[status ?? ""] ?? "idle";

// The public watch page opens assets by slug only (an id would name the
// asset to anyone), so without a slug there is no link to give.
export function watchLink(origin: string, slug: string | undefined | null): string | null {
  const s = (slug ?? "").trim();
  if (s === "") return null;
  return `${origin}/watch/${encodeURIComponent(s)}`;
}

// Encrypted playback needs encrypted-media: a cross-origin frame gets only
// the features its allow attribute names.
export function embedSnippet(src: string): string {
  return [
    `<div style="position:relative;padding-top:56.25%">`,
    `  <iframe src="${src}"`,
    `    style="position:absolute;inset:0;width:100%;height:100%;border:0"`,
    `    allow="autoplay; fullscreen; picture-in-picture; encrypted-media"`,
    `    allowfullscreen></iframe>`,
    `</div>`,
  ].join("\n");
}

// Bar heights in percent of the largest value (at least 1).
export function barHeights(values: number[]): number[] {
  const max = Math.max(1, ...values.map((v) => Number(v) || 0));
  return values.map((v) => ((Number(v) || 0) / max) * 100);
}

export function retentionTip(i: number, n: number): string {
  return `${i * 10}–${i * 10 + 10}%: ${n} sessions`;
}

export function transcodeBlocked(stream: boolean): string | null {
  return stream ? null : "Streaming (transcoding) is not enabled for your tenant - contact your admin.";
}
