import { useEffect, useState, type ReactNode } from "react";
import { useAsync } from "../../hooks/data";
import { Button, Panel } from "../../components/kit";
import { useToast } from "../../components/toast";
import { formatBytes } from "../../lib/format";
import { Select } from "../../components/Select";
import { copyText } from "../../lib/clipboard";
import { failureText } from "../../lib/failure";
import { assetApi, type Asset } from "./api";
import { barHeights, embedSnippet, renditionLabel, retentionTip, watchDuration, watchLink } from "./format";
import type { StoreAnalytics } from "../../lib/views";

const input = "rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg outline-none focus:border-accent";
const fieldLabel = "flex flex-col gap-1 text-xs font-medium uppercase tracking-wider text-muted";

export function Facts({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="grid grid-cols-[8rem_1fr] gap-x-4 gap-y-1.5 text-sm">
      {rows.map(([k, v]) => (
        <div key={k} className="contents">
          <dt className="text-muted">{k}</dt>
          <dd className="min-w-0 break-words">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function Inline({ children }: { children: ReactNode }) {
  return <p className="text-sm text-muted">{children}</p>;
}

export function StoragePanel({ asset }: { asset: Asset }) {
  const rends = asset.renditions ?? [];
  return (
    <Panel title="STORAGE">
      <Facts
        rows={[
          ["Source", formatBytes(asset.size_bytes ?? 0)],
          ["Transcoded", asset.transcoded_bytes ? formatBytes(asset.transcoded_bytes) : "-"],
          [
            "Renditions",
            rends.length === 0 ? (
              <span className="text-muted">no transcoded renditions yet</span>
            ) : (
              <ul className="flex flex-col gap-0.5 font-mono text-xs">
                {rends.map((r) => (
                  <li key={r.name + (r.codec ?? "")}>
                    {renditionLabel(r)} <span className="text-muted">{formatBytes(r.bytes ?? 0)}</span>
                  </li>
                ))}
              </ul>
            ),
          ],
        ]}
      />
    </Panel>
  );
}

export function AssetSettingsPanel({ asset, onChange }: { asset: Asset; onChange: () => void }) {
  const toast = useToast();
  const [slug, setSlug] = useState(asset.slug ?? "");
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => setSlug(asset.slug ?? ""), [asset.slug]);
  const active = asset.enabled !== false;
  const link = watchLink(window.location.origin, slug.trim() || asset.slug);

  const toggle = async () => {
    setBusy(true);
    try {
      await assetApi.setEnabled(asset.id, !active);
      toast({ kind: "ok", message: active ? "asset disabled" : "asset enabled" });
      onChange();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "failed") });
    } finally {
      setBusy(false);
    }
  };
  const saveSlug = async (regenerate: boolean) => {
    setBusy(true);
    try {
      const r = await assetApi.setSlug(asset.id, regenerate ? { regenerate: true } : slug);
      if (r && typeof r.slug === "string") setSlug(r.slug);
      toast({ kind: "ok", message: regenerate ? "slug regenerated" : "slug saved" });
      onChange();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "slug failed") });
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (!link) return;
    if (await copyText(link)) {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } else toast({ kind: "fail", message: "copy failed" });
  };
  return (
    <Panel title="ASSET SETTINGS">
      <div className="flex flex-col gap-4">
        <div className="flex flex-wrap items-center justify-between gap-2">
          <div>
            <div className="text-xs uppercase tracking-wider text-muted">Status</div>
            <div className="text-sm">{active ? "Active - playback and embedding work." : "Disabled - playback and embedding are blocked."}</div>
          </div>
          <Button variant={active ? "danger" : "primary"} disabled={busy} onClick={toggle}>
            {active ? "Disable" : "Enable"}
          </Button>
        </div>
        <div className="flex flex-col gap-1">
          <label htmlFor="asset-slug" className="text-xs uppercase tracking-wider text-muted">
            Custom slug
          </label>
          <div className="flex flex-wrap gap-2">
            <input id="asset-slug" className={`${input} min-w-0 flex-1`} value={slug} placeholder="my-video" onChange={(e) => setSlug(e.target.value)} />
            <Button disabled={busy || slug.trim() === ""} onClick={() => saveSlug(false)}>
              Save
            </Button>
            <Button variant="ghost" disabled={busy} onClick={() => saveSlug(true)}>
              Auto-generate
            </Button>
            <Button variant="ghost" disabled={!link} onClick={copy} title={link ?? undefined}>
              {copied ? "Copied" : "Copy link"}
            </Button>
          </div>
          <p className="text-xs text-muted">
            lowercase a-z 0-9 and hyphens · unique per workspace{!link && " · save or auto-generate a slug to get a share link"}
          </p>
        </div>
      </div>
    </Panel>
  );
}

export function RenditionDownloadsPanel({ asset }: { asset: Asset }) {
  const toast = useToast();
  const pb = useAsync(() => assetApi.playback(asset.id), [asset.id]);
  const [shared, setShared] = useState<Record<string, { slug: string; landing_url: string }>>({});
  const [busy, setBusy] = useState("");
  useEffect(() => {
    assetApi.sharedRenditions(asset.id).then(
      (r) => setShared((r && r.shared) || {}),
      () => setShared({}),
    );
  }, [asset.id]);
  const rends = (pb.data?.renditions ?? []).filter((r) => r && r.download_url);
  const share = async (name: string, on: boolean) => {
    setBusy(name);
    try {
      if (on) {
        const r = await assetApi.shareRendition(asset.id, name);
        setShared((m) => ({ ...m, [name]: { slug: r?.slug, landing_url: r?.landing_url } }));
        toast({ kind: "ok", message: "shared as a file" });
      } else {
        await assetApi.unshareRendition(asset.id, name);
        setShared((m) => {
          const n = { ...m };
          delete n[name];
          return n;
        });
        toast({ kind: "ok", message: "unshared" });
      }
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, on ? "share failed" : "unshare failed") });
    } finally {
      setBusy("");
    }
  };
  const copy = async (text: string, ok: string) => toast((await copyText(text)) ? { kind: "ok", message: ok } : { kind: "fail", message: "copy failed" });
  return (
    <Panel title="DOWNLOADS">
      {pb.error ? (
        <Inline>✗ {pb.error}</Inline>
      ) : pb.loading && !pb.data ? (
        <Inline>loading…</Inline>
      ) : rends.length === 0 ? (
        <Inline>no downloadable renditions yet - re-transcode this asset.</Inline>
      ) : (
        <div className="flex flex-col gap-2">
          <Inline>Download an individual rendition as a progressive MP4. Each link is signed and time-limited.</Inline>
          {rends.map((r) => (
            <div key={r.name} className="flex flex-wrap items-center gap-2 text-sm">
              <span className="min-w-[8rem] font-mono">
                {renditionLabel(r)}
              </span>
              <a className="text-accent hover:underline" href={r.download_url} target="_blank" rel="noopener noreferrer">
                Download
              </a>
              <Button variant="ghost" className="!py-0.5 text-xs" onClick={() => copy(r.download_url!, "link copied")}>
                Copy link
              </Button>
              {shared[r.name] ? (
                <>
                  <Button variant="ghost" className="!py-0.5 text-xs" title={shared[r.name].landing_url} onClick={() => copy(window.location.origin + shared[r.name].landing_url, "share link copied")}>
                    Shared ✓ copy
                  </Button>
                  <Button variant="ghost" className="!py-0.5 text-xs" disabled={busy !== ""} onClick={() => share(r.name, false)}>
                    Unshare
                  </Button>
                </>
              ) : (
                <Button variant="ghost" className="!py-0.5 text-xs" disabled={busy !== ""} onClick={() => share(r.name, true)}>
                  {busy === r.name ? "…" : "Share as file"}
                </Button>
              )}
            </div>
          ))}
        </div>
      )}
    </Panel>
  );
}

const WINDOWS = [
  { value: "7", label: "7 days" },
  { value: "30", label: "30 days" },
  { value: "90", label: "90 days" },
];

function Figure({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="rounded-md border border-line bg-bg px-3 py-2">
      <div className="text-xs uppercase tracking-wider text-muted">{label}</div>
      <div className="font-mono text-lg">{value}</div>
    </div>
  );
}

// One line per entry: its label, a bar of its share of the list, its count
// and, for downloads, its bytes.
function ShareBars({ title, rows }: { title: string; rows: { label: string; n: number; bytes?: number }[] }) {
  if (rows.length === 0) return null;
  const total = rows.reduce((s, r) => s + (Number(r.n) || 0), 0) || 1;
  const withBytes = rows.some((r) => r.bytes !== undefined);
  return (
    <div className="flex flex-col gap-1">
      <div className="text-xs uppercase tracking-wider text-muted">{title}</div>
      {rows.map((r, i) => (
        <div key={`${r.label}-${i}`} className={`grid items-center gap-2 text-sm ${withBytes ? "grid-cols-[5.5rem_1fr_2.5rem_4.5rem]" : "grid-cols-[7rem_1fr_3rem]"}`}>
          <span className="truncate">{r.label || "unknown"}</span>
          <div className="h-1.5 overflow-hidden rounded-full bg-surface-2">
            <div className="h-full bg-accent" style={{ width: `${((Number(r.n) || 0) / total) * 100}%` }} />
          </div>
          <span className="text-right font-mono text-xs">{r.n}</span>
          {withBytes && <span className="text-right font-mono text-xs text-muted">{formatBytes(r.bytes ?? 0)}</span>}
        </div>
      ))}
    </div>
  );
}

export function PlaybackAnalyticsPanel({ asset }: { asset: Asset }) {
  const [days, setDays] = useState("30");
  const st = useAsync(() => assetApi.analytics(asset.id, Number(days)), [asset.id, days]);
  const a = st.data;
  const retention: number[] = Array.isArray(a?.retention) ? a.retention : [];
  const heights = barHeights(retention);
  return (
    <Panel
      title={
        <span className="flex items-center justify-between gap-2">
          <span>ANALYTICS · LAST {days} DAYS</span>
          <Select size="sm" ariaLabel="time window" value={days} onChange={setDays} options={WINDOWS} />
        </span>
      }
    >
      {st.error ? (
        <Inline>✗ {st.error}</Inline>
      ) : st.loading && !a ? (
        <Inline>loading…</Inline>
      ) : !a || !a.views ? (
        <Inline>no playback data yet - views appear here once the asset is watched.</Inline>
      ) : (
        <div className="flex flex-col gap-4">
          <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
            <Figure label="Views" value={a.views} />
            <Figure label="Watch time" value={watchDuration(a.total_watch_seconds)} />
            <Figure label="Avg / view" value={watchDuration(a.avg_watch_seconds)} />
            <Figure label="Completion" value={`${Math.round(a.completion_pct ?? 0)}%`} />
            <Figure label="Startup" value={`${Math.round(a.avg_startup_ms ?? 0)} ms`} />
            <Figure label="Rebuffers / view" value={Number(a.avg_rebuffers ?? 0).toFixed(2)} />
            <Figure label="Error sessions" value={a.error_sessions ?? 0} />
          </div>
          {retention.length > 0 && (
            <div className="flex flex-col gap-1">
              <div className="text-xs uppercase tracking-wider text-muted">Audience retention</div>
              <div className="flex h-24 items-end gap-1">
                {retention.map((n, i) => (
                  <div key={i} title={retentionTip(i, n)} className="flex-1 rounded-t bg-accent/80" style={{ height: `${heights[i]}%` }} />
                ))}
              </div>
              <div className="flex justify-between font-mono text-xs text-muted">
                <span>start</span>
                <span>50%</span>
                <span>end</span>
              </div>
            </div>
          )}
          <ShareBars title="By device" rows={(a.by_device ?? []).map((d) => ({ label: d.device, n: d.views }))} />
          <ShareBars title="By country" rows={(a.by_country ?? []).map((d) => ({ label: d.country, n: d.views }))} />
        </div>
      )}
    </Panel>
  );
}

export function DownloadAnalyticsPanel({ asset }: { asset: Asset }) {
  const [days, setDays] = useState("30");
  const [st, setSt] = useState<{ data?: StoreAnalytics; error?: string; loading: boolean }>({ loading: true });
  useEffect(() => {
    // Only the answer of the current choice is shown.
    let live = true;
    setSt((x) => ({ ...x, loading: true }));
    assetApi.storeAnalytics(asset.id, Number(days)).then(
      (data) => live && setSt({ data, loading: false }),
      (e) => live && setSt({ error: failureText(e, "failed to load"), loading: false }),
    );
    return () => {
      live = false;
    };
  }, [asset.id, days]);
  const a = st.data;
  const daily: { day: string; downloads: number; bytes: number }[] = Array.isArray(a?.daily) ? a.daily : [];
  const heights = barHeights(daily.map((d) => d.downloads));
  return (
    <Panel
      title={
        <span className="flex items-center justify-between gap-2">
          <span>DOWNLOAD ANALYTICS · LAST {days} DAYS</span>
          <Select size="sm" ariaLabel="time window" value={days} onChange={setDays} options={WINDOWS} />
        </span>
      }
    >
      {st.error ? (
        <Inline>✗ {st.error}</Inline>
      ) : st.loading && !a ? (
        <Inline>loading…</Inline>
      ) : !a || !a.downloads ? (
        <Inline>no downloads yet — analytics appear here once this file is downloaded.</Inline>
      ) : (
        <div className="flex flex-col gap-4">
          <div className="grid grid-cols-2 gap-2">
            <Figure label="Downloads" value={a.downloads} />
            <Figure label="Transferred" value={formatBytes(a.total_bytes ?? 0)} />
          </div>
          {daily.length > 0 && (
            <div className="flex flex-col gap-1">
              <div className="text-xs uppercase tracking-wider text-muted">Daily downloads</div>
              <div className="flex h-24 items-end gap-px">
                {daily.map((d, i) => (
                  <div
                    key={d.day}
                    title={`${d.day}: ${d.downloads} downloads · ${formatBytes(d.bytes ?? 0)}`}
                    className="flex-1 rounded-t bg-accent/80"
                    style={{ height: `${heights[i]}%`, minHeight: d.downloads > 0 ? 2 : 0 }}
                  />
                ))}
              </div>
              <div className="flex justify-between font-mono text-xs text-muted">
                <span>{daily[0].day}</span>
                <span>{daily[daily.length - 1].day}</span>
              </div>
            </div>
          )}
          <ShareBars title="By country" rows={(a.by_country ?? []).map((d) => ({ label: d.country, n: d.downloads, bytes: d.bytes ?? 0 }))} />
          <ShareBars title="By device" rows={(a.by_device ?? []).map((d) => ({ label: d.device, n: d.downloads, bytes: d.bytes ?? 0 }))} />
        </div>
      )}
    </Panel>
  );
}

function TrackList<T>({ st, empty, render }: { st: { data?: T[]; loading: boolean; error?: string }; empty: string; render: (t: T) => ReactNode }) {
  if (st.error) return <Inline>✗ {st.error}</Inline>;
  if (st.loading && !st.data) return <Inline>loading…</Inline>;
  if (!st.data || st.data.length === 0) return <Inline>{empty}</Inline>;
  return <ul className="flex flex-col gap-1">{st.data.map(render)}</ul>;
}

export function SubtitlesPanel({ asset }: { asset: Asset }) {
  const toast = useToast();
  const st = useAsync(() => assetApi.subtitles(asset.id), [asset.id]);
  const [lang, setLang] = useState("en");
  const [label, setLabel] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [fileKey, setFileKey] = useState(0);
  const [busy, setBusy] = useState(false);
  const add = async () => {
    if (!file) return toast({ kind: "fail", message: "choose a .vtt file" });
    if (lang.trim() === "") return toast({ kind: "fail", message: "language code required" });
    setBusy(true);
    try {
      const text = await file.text();
      await assetApi.uploadSubtitle(asset.id, lang.trim(), label.trim(), text);
      toast({ kind: "ok", message: `subtitle added (${lang.trim()})` });
      setFile(null);
      setLabel("");
      setFileKey((k) => k + 1);
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "upload failed") });
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await assetApi.deleteSubtitle(id);
      toast({ kind: "ok", message: "subtitle removed" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    }
  };
  return (
    <Panel title="SUBTITLES">
      <div className="flex flex-col gap-3">
        <Inline>Upload WebVTT (.vtt) caption tracks. They appear in the player's CC menu and stream token-gated from the edge, same as the video.</Inline>
        <TrackList
          st={st}
          empty="no subtitle tracks yet."
          render={(t) => (
            <li key={t.id} className="flex items-center justify-between gap-2 text-sm">
              <span className="font-mono">
                {t.lang}
                {t.label ? ` · ${t.label}` : ""}
              </span>
              <Button variant="ghost" className="!py-0.5 text-xs" onClick={() => remove(t.id)} aria-label={`remove subtitle ${t.lang}`}>
                remove
              </Button>
            </li>
          )}
        />
        <div className="grid gap-2 sm:grid-cols-[7rem_1fr]">
          <label className={fieldLabel}>
            lang (BCP-47)
            <input className={input} value={lang} onChange={(e) => setLang(e.target.value)} />
          </label>
          <label className={fieldLabel}>
            label (optional)
            <input className={input} value={label} placeholder="English" onChange={(e) => setLabel(e.target.value)} />
          </label>
        </div>
        <div className="flex flex-wrap items-end gap-2">
          <label className={`${fieldLabel} min-w-0 flex-1`}>
            .vtt file
            <input key={fileKey} type="file" accept=".vtt,text/vtt" className="w-full min-w-0 text-sm normal-case tracking-normal text-fg file:mr-2 file:rounded file:border file:border-line file:bg-surface-2 file:px-2 file:py-1 file:text-fg" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
          </label>
          <Button disabled={busy} onClick={add}>
            {busy ? "uploading…" : "add track"}
          </Button>
        </div>
      </div>
    </Panel>
  );
}

export function AudioTracksPanel({ asset }: { asset: Asset }) {
  const toast = useToast();
  const st = useAsync(() => assetApi.audioTracks(asset.id), [asset.id]);
  const [lang, setLang] = useState("ur");
  const [label, setLabel] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [fileKey, setFileKey] = useState(0);
  const [busy, setBusy] = useState(false);
  const add = async () => {
    if (!file) return toast({ kind: "fail", message: "choose an audio file" });
    if (lang.trim() === "") return toast({ kind: "fail", message: "language code required" });
    setBusy(true);
    try {
      await assetApi.uploadAudioTrack(asset.id, lang.trim(), label.trim(), file);
      toast({ kind: "ok", message: `audio track queued (${lang.trim()})` });
      setFile(null);
      setLabel("");
      setFileKey((k) => k + 1);
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "upload failed") });
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await assetApi.deleteAudioTrack(asset.id, id);
      toast({ kind: "ok", message: "audio track removed" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    }
  };
  const tone = (s: string) => (s === "ready" ? "text-ok" : s === "failed" ? "text-fail" : "text-muted");
  return (
    <Panel title="AUDIO TRACKS">
      <div className="flex flex-col gap-3">
        <Inline>
          Upload alternate audio tracks (e.g. a dubbed language). Each is encoded into its own HLS audio rendition - the video is never re-encoded - and appears in the player's audio menu, streamed token-gated from the edge.
        </Inline>
        <TrackList
          st={st}
          empty="no audio tracks yet."
          render={(t) => (
            <li key={t.id} className="flex items-center justify-between gap-2 text-sm">
              <span className="font-mono">
                {t.lang}
                {t.label ? ` · ${t.label}` : ""}{" "}
                <span className={tone(t.status)} title={t.error || t.status}>
                  {t.status}
                </span>
              </span>
              <Button variant="ghost" className="!py-0.5 text-xs" onClick={() => remove(t.id)} aria-label={`remove audio track ${t.lang}`}>
                remove
              </Button>
            </li>
          )}
        />
        <div className="grid gap-2 sm:grid-cols-[7rem_1fr]">
          <label className={fieldLabel}>
            lang (BCP-47)
            <input className={input} value={lang} onChange={(e) => setLang(e.target.value)} />
          </label>
          <label className={fieldLabel}>
            label (optional)
            <input className={input} value={label} placeholder="Urdu" onChange={(e) => setLabel(e.target.value)} />
          </label>
        </div>
        <div className="flex flex-wrap items-end gap-2">
          <label className={`${fieldLabel} min-w-0 flex-1`}>
            audio file
            <input
              key={fileKey}
              type="file"
              accept="audio/*,.m4a,.aac,.mp3,.ogg,.opus,.wav,.mka"
              className="w-full min-w-0 text-sm normal-case tracking-normal text-fg file:mr-2 file:rounded file:border file:border-line file:bg-surface-2 file:px-2 file:py-1 file:text-fg"
              onChange={(e) => setFile(e.target.files?.[0] ?? null)}
            />
          </label>
          <Button disabled={busy} onClick={add}>
            {busy ? "uploading…" : "add track"}
          </Button>
        </div>
      </div>
    </Panel>
  );
}

export function EmbedPanel({ slug }: { slug?: string }) {
  const [copied, setCopied] = useState(false);
  const link = watchLink(window.location.origin, slug);
  const snippet = link ? embedSnippet(link) : "";
  return (
    <Panel title="EMBED">
      {!link ? (
        <Inline>Give this asset a slug under Asset settings (Save or Auto-generate) to get an embed code and a public player link.</Inline>
      ) : (
        <div className="flex flex-col gap-2">
          <Inline>Drop this responsive 16:9 iframe into any page. The embedded player streams from the edge with the same signed-token security as the dashboard.</Inline>
          {/* The button sits above the code: over it, it would hide what scrolls beneath. */}
          <div className="flex flex-col items-end gap-1">
            <Button
              variant="ghost"
              className="!py-0.5 text-xs"
              onClick={async () => {
                if (await copyText(snippet)) {
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1500);
                }
              }}
            >
              {copied ? "copied" : "copy"}
            </Button>
            <pre tabIndex={0} className="w-full overflow-x-auto rounded-md border border-line bg-bg p-3 font-mono text-xs">{snippet}</pre>
          </div>
          <a className="text-sm text-accent hover:underline" href={link} target="_blank" rel="noopener noreferrer">
            open standalone player ↗
          </a>
        </div>
      )}
    </Panel>
  );
}
