import { useMemo, useState } from "react";
import { useAuth, hasCapability } from "../../session/auth";
import { useAsync, useLiveStreams, useStreamKeys } from "../../hooks/data";
import { api } from "../../lib/api";
import { Button, Modal, StatusDot, TextField } from "../../components/kit";
import { useToast } from "../../components/toast";
import { DataTable, type Column } from "../../components/DataTable";
import { NotEnabled } from "../../components/NotEnabled";
import { PageContainer } from "../../components/PageContainer";
import { Select, type SelectOption } from "../../components/Select";
import { PlayerLoader } from "../../player/PlayerLoader";
import { copyText } from "../../lib/clipboard";
import { shortDateTime } from "../../lib/dates";
import { failureText } from "../../lib/failure";
import type { EncodingProfile, PublicConfig, StreamKey } from "../../lib/views";

export const keyCount = (n: number) => `${n} stream key${n === 1 ? "" : "s"}`;

// The ports the live program listens on, from the public configuration;
// null: that ingest is off.
export interface LiveIngestPorts {
  rtmp_port: number | null;
  srt_port: number | null;
}

export interface IngestURLs {
  rtmp?: string; // the server field of an RTMP encoder; the key goes after "/"
  srt?: string; // the caller URL without its stream id
}

export function ingestURLs(host: string | undefined, ports: LiveIngestPorts | undefined): IngestURLs {
  const h = host || "your-host";
  return {
    rtmp: ports?.rtmp_port ? `rtmp://${h}:${ports.rtmp_port}/live` : undefined,
    srt: ports?.srt_port ? `srt://${h}:${ports.srt_port}` : undefined,
  };
}

// The full publish URLs of one key, as ffmpeg and OBS take them.
export function publishURLs(urls: IngestURLs, key: string): IngestURLs {
  return {
    rtmp: urls.rtmp ? `${urls.rtmp}/${key}` : undefined,
    srt: urls.srt ? `${urls.srt}?streamid=publish:${key}` : undefined,
  };
}

const KEY_PLACEHOLDER = "STREAM_KEY";

function ffmpegLines(urls: IngestURLs): string[] {
  const lines: string[] = [];
  const enc = "ffmpeg -re -i input.mp4 -c:v libx264 -preset veryfast -g 60 -c:a aac";
  if (urls.rtmp) lines.push(`${enc} -f flv "${urls.rtmp}"`);
  if (urls.srt) lines.push(`${enc} -f mpegts "${urls.srt}"`);
  return lines;
}

function IngestHelp({ urls }: { urls: IngestURLs }) {
  const withKey = publishURLs(urls, KEY_PLACEHOLDER);
  if (!urls.rtmp && !urls.srt) return <p className="text-sm text-muted">Live ingest is not configured on this server.</p>;
  return (
    <div className="flex flex-col gap-3">
      {urls.rtmp && (
        <div>
          <div className="text-xs uppercase tracking-wider text-muted">RTMP</div>
          <div className="break-all font-mono">{urls.rtmp}</div>
          <p className="text-sm text-muted">
            OBS: Settings → Stream → Service “Custom…”, Server <span className="font-mono">{urls.rtmp}</span>, Stream Key: your stream key.
          </p>
        </div>
      )}
      {urls.srt && (
        <div>
          <div className="text-xs uppercase tracking-wider text-muted">SRT</div>
          <div className="break-all font-mono">{withKey.srt}</div>
          <p className="text-sm text-muted">
            OBS: Service “Custom…”, Server <span className="font-mono">{withKey.srt}</span> with your key in place of {KEY_PLACEHOLDER}, Stream Key left empty.
          </p>
        </div>
      )}
      <div>
        <div className="text-xs uppercase tracking-wider text-muted">ffmpeg</div>
        {ffmpegLines(withKey).map((l) => (
          <code key={l} className="block break-all font-mono text-xs">
            {l}
          </code>
        ))}
      </div>
    </div>
  );
}

function profileOptions(profiles: EncodingProfile[] | undefined): SelectOption[] {
  return [
    { value: "", label: "Default live ladder" },
    ...(profiles ?? []).map((p) => ({ value: p.id, label: p.name, hint: p.kind === "passthrough" ? "copy" : `${p.renditions?.length ?? 0} rungs` })),
  ];
}

export default function LivePage() {
  const { user } = useAuth();
  if (!hasCapability(user, "live")) return <NotEnabled feature="Live streaming" />;
  return <LiveView />;
}

function LiveView() {
  const toast = useToast();
  const keys = useStreamKeys();
  const streams = useLiveStreams();
  const profiles = useAsync(() => api.listProfiles().catch(() => []));
  const config = useAsync(() => api.publicConfig().catch((): Partial<PublicConfig> => ({})));
  const urls = ingestURLs(typeof window !== "undefined" ? window.location.hostname : undefined, config.data?.live_ingest);
  const [creating, setCreating] = useState(false);
  const [watching, setWatching] = useState<string | null>(null);
  const rows: StreamKey[] = Array.isArray(keys.data) ? keys.data : [];
  const onAir = (Array.isArray(streams.data) ? streams.data : []).filter((s) => s.status === "live");
  const options = profileOptions(profiles.data);

  const update = async (f: () => Promise<unknown>, ok: string, fallback: string) => {
    try {
      await f();
      toast({ kind: "ok", message: ok });
      keys.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, fallback) });
    }
  };

  const columns = useMemo<Column<StreamKey>[]>(
    () => [
      { key: "name", label: "Name", sortable: true, render: (k) => k.name || "(unnamed)" },
      { key: "key_prefix", label: "Key", render: (k) => <span className="font-mono text-xs">{k.key_prefix}</span> },
      {
        key: "status",
        label: "Status",
        sortable: true,
        render: (k) => (
          <span className="inline-flex items-center gap-2">
            <StatusDot status={k.status === "active" ? "ready" : "idle"} />
            {k.status}
          </span>
        ),
      },
      {
        key: "record",
        label: "Record",
        render: (k) =>
          k.status === "active" ? (
            <button
              type="button"
              title="Recorded sessions become VOD assets when they end"
              className={`rounded border px-2 py-0.5 font-mono text-xs ${k.record ? "border-fail text-fail" : "border-line text-muted"}`}
              onClick={(e) => {
                e.stopPropagation();
                void update(() => api.setStreamKeyRecord(k.id, !k.record), k.record ? "recording disabled" : "recording enabled", "update failed");
              }}
            >
              {k.record ? "● REC" : "OFF"}
            </button>
          ) : (
            "-"
          ),
      },
      {
        key: "profile_name",
        label: "Profile",
        render: (k) =>
          k.status === "active" ? (
            <div onClick={(e) => e.stopPropagation()}>
              <Select
                size="sm"
                ariaLabel="encoding profile"
                value={k.profile_id ?? ""}
                options={options}
                onChange={(v) => void update(() => api.setStreamKeyProfile(k.id, v), "encoding profile updated", "update failed")}
              />
            </div>
          ) : (
            k.profile_name || "Default ladder"
          ),
      },
      { key: "last_used_at", label: "Last used", sortable: true, render: (k) => shortDateTime(k.last_used_at) },
      {
        key: "actions",
        label: <span className="sr-only">Actions</span>,
        align: "right",
        render: (k) =>
          k.status === "active" ? (
            <Button
              variant="ghost"
              className="!px-2 !py-0.5 text-xs"
              onClick={(e) => {
                e.stopPropagation();
                void update(() => api.revokeStreamKey(k.id), "stream key revoked", "revoke failed");
              }}
            >
              Revoke
            </Button>
          ) : null,
      },
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [options.length, rows],
  );

  return (
    <PageContainer variant="full" className="flex flex-col gap-4">
      <header className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">Live</h1>
          <p className="font-mono text-xs text-muted">{keyCount(rows.length)}</p>
        </div>
        <Button onClick={() => setCreating(true)}>New stream key</Button>
      </header>
      {onAir.length > 0 && (
        <div className="flex flex-wrap items-center gap-2">
          <span className="font-mono text-xs uppercase tracking-widest text-fail">live now · {onAir.length}</span>
          {onAir.map((s) => (
            <Button key={s.id} variant="ghost" onClick={() => setWatching(s.id)}>
              ▶ {String(s.id).slice(0, 8)}
            </Button>
          ))}
        </div>
      )}
      <section className="rounded-lg border border-line bg-surface p-4" aria-label="Ingest">
        <div className="mb-2 text-sm">Point your encoder at one of these; the stream key is shown once, when you create it.</div>
        {config.loading && !config.data ? <p className="text-sm text-muted">Loading…</p> : <IngestHelp urls={urls} />}
      </section>
      {keys.error ? (
        <div className="flex items-center gap-3 text-fail" role="alert">
          ✗ {keys.error}
          <Button variant="ghost" onClick={keys.reload}>
            Retry
          </Button>
        </div>
      ) : (
        <DataTable columns={columns} rows={rows} loading={keys.loading && !keys.data} emptyText="NO STREAM KEYS" />
      )}
      <NewKeyModal open={creating} options={options} urls={urls} onClose={() => setCreating(false)} onCreated={keys.reload} />
      <Modal open={watching !== null} onClose={() => setWatching(null)} title={`Live · ${(watching ?? "").slice(0, 8)}`}>
        {watching && <PlayerLoader assetId={watching} loader={() => api.livePlayback(watching)} analytics={false} />}
      </Modal>
    </PageContainer>
  );
}

function NewKeyModal({
  open,
  options,
  urls,
  onClose,
  onCreated,
}: {
  open: boolean;
  options: SelectOption[];
  urls: IngestURLs;
  onClose: () => void;
  onCreated: () => void;
}) {
  const toast = useToast();
  const [name, setName] = useState("");
  const [record, setRecord] = useState(false);
  const [profile, setProfile] = useState("");
  const [busy, setBusy] = useState(false);
  const [key, setKey] = useState("");
  const close = () => {
    setKey("");
    setName("");
    setRecord(false);
    setProfile("");
    onClose();
  };
  const create = async () => {
    setBusy(true);
    try {
      const r = await api.createStreamKey(name.trim(), { record, profile_id: profile || undefined });
      setName("");
      setRecord(false);
      setProfile("");
      setKey(String(r?.key ?? ""));
      onCreated();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "create failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open={open} onClose={close} title={key ? "Stream key created" : "New stream key"}>
      {key ? (
        <div className="flex flex-col gap-3">
          <p className="text-sm text-warn">Copy this key now - it is shown only once.</p>
          <code className="break-all rounded-md border border-line bg-bg p-2 font-mono text-sm">{key}</code>
          {(() => {
            const full = publishURLs(urls, key);
            return (
              <div className="flex flex-col gap-1 text-sm">
                {full.rtmp && (
                  <div>
                    <span className="text-muted">RTMP publish URL </span>
                    <span className="break-all font-mono text-xs">{full.rtmp}</span>
                  </div>
                )}
                {full.srt && (
                  <div>
                    <span className="text-muted">SRT publish URL </span>
                    <span className="break-all font-mono text-xs">{full.srt}</span>
                  </div>
                )}
              </div>
            );
          })()}
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={async () => (await copyText(key)) && toast({ kind: "ok", message: "copied" })}>
              Copy
            </Button>
            <Button onClick={close}>Done</Button>
          </div>
        </div>
      ) : (
        <div className="flex flex-col gap-4">
          <TextField label="Name" value={name} onChange={setName} placeholder="OBS · studio-1" />
          <label className="flex items-start gap-2 text-sm">
            <input type="checkbox" checked={record} onChange={(e) => setRecord(e.target.checked)} className="mt-1" />
            <span>
              Record sessions → VOD
              <span className="block text-xs text-muted">Keep a full DVR playlist while live; when the stream ends, a VOD asset is created automatically from the recording.</span>
            </span>
          </label>
          <div className="flex flex-col gap-1">
            <Select label="Encoding profile" value={profile} onChange={setProfile} options={options} />
            <span className="text-xs text-muted">Override the default adaptive ladder for this key's live sessions.</span>
          </div>
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={close}>
              Cancel
            </Button>
            <Button disabled={busy} onClick={create}>
              {busy ? "Creating…" : "Create"}
            </Button>
          </div>
        </div>
      )}
    </Modal>
  );
}
