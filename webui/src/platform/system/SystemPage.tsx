import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { useAsync, usePlatformHost, usePlatformSystem } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Button, Panel, StatusDot } from "../../components/kit";
import { Field, Head, Page, Stat, useAction } from "../../components/platform";
import { ageForm, heartbeatAgo, heartbeatStale, hostUptime, meterTone } from "../logic";
import type { Enabled, Maintenance as MaintenanceState, PublicSignup, StoreSettings } from "../../lib/views";

export const clampRatio = (v: string) => Math.max(1, Number(v) || 0);
export const clampDifficulty = (v: string) => Math.min(28, Math.max(1, v.trim() === "" ? 1 : Number(v) || 1));

function Meter({ pct, label }: { pct: number; label: string }) {
  const p = Math.min(100, Math.max(0, pct));
  const t = meterTone(p);
  return (
    <div role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)} className="h-1.5 rounded bg-surface-2">
      <div className={`h-1.5 rounded ${t === "fail" ? "bg-fail" : t === "warn" ? "bg-warn" : "bg-accent"}`} style={{ width: `${p}%` }} />
    </div>
  );
}

// Keeps the last good value of a polled answer.
function useLastGood<T>(v: T | undefined): T | undefined {
  const r = useRef<T | undefined>(undefined);
  if (v !== undefined) r.current = v;
  return r.current;
}

function Host() {
  const st = usePlatformHost();
  const h = useLastGood(st.data);
  if (!h) return <p className="text-sm text-muted">{st.loading ? "loading host metrics…" : "host metrics unavailable"}</p>;
  const pair = (used: number, total: number, label: string) =>
    total > 0 ? (
      <>
        <span>
          {formatBytes(used)} / {formatBytes(total)} ({Math.round((used / total) * 100)}%)
        </span>
        <Meter pct={(used / total) * 100} label={label} />
      </>
    ) : (
      <span>-</span>
    );
  const load = Number(h.load1) > 0 ? Number(h.load1).toFixed(2) : "-";
  const rows: [string, React.ReactNode][] = [
    ["OS", h.os || "-"],
    ["Platform", h.platform || "-"],
    ["Uptime", hostUptime(h.uptime_secs)],
    ["Load (1m)", load],
    [
      "CPU",
      <>
        <span>
          {Number(h.cpu_percent ?? 0).toFixed(1)}% · {h.cpu_cores} cores
        </span>
        <Meter pct={Number(h.cpu_percent ?? 0)} label="CPU" />
      </>,
    ],
    ["RAM", pair(Number(h.mem_used), Number(h.mem_total), "RAM")],
    ["Disk", pair(Number(h.disk_used), Number(h.disk_total), "Disk")],
    ["Net RX/s", `${formatBytes(Number(h.net_rx_bytes_s ?? 0))}/s`],
    ["Net TX/s", `${formatBytes(Number(h.net_tx_bytes_s ?? 0))}/s`],
    ["Load avg", load],
    ["Sampled", h.sampled_at ? new Date(h.sampled_at).toLocaleTimeString() : "-"],
  ];
  return (
    <dl className="grid gap-x-6 gap-y-2 sm:grid-cols-2 lg:grid-cols-3">
      {rows.map(([k, v]) => (
        <div key={k} className="flex flex-col gap-1 text-sm">
          <dt className="font-mono text-xs text-muted">{k}</dt>
          <dd className="flex flex-col gap-1">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function SwitchPanel<T>({
  title,
  load,
  children,
}: {
  title: string;
  load: () => Promise<T>;
  children: (data: T | undefined, reload: () => void) => React.ReactNode;
}) {
  const st = useAsync(load);
  return <Panel title={title}>{children(st.data, st.reload)}</Panel>;
}

function SwitchButton({ on, labels, danger, onClick }: { on: boolean; labels: [string, string]; danger?: boolean; onClick: () => void }) {
  return (
    <Button variant={on && danger ? "danger" : "ghost"} aria-pressed={on} onClick={onClick}>
      {on ? labels[0] : labels[1]}
    </Button>
  );
}

function Maintenance({ data, reload }: { data: MaintenanceState | undefined; reload: () => void }) {
  const [on, setOn] = useState(false);
  const [msg, setMsg] = useState("");
  useEffect(() => {
    if (data) {
      setOn(!!data.enabled);
      setMsg(String(data.message ?? ""));
    }
  }, [data]);
  const { busy, run } = useAction();
  return (
    <div className="flex flex-col gap-3">
      {data?.enabled && <p className="rounded border border-warn/50 p-2 text-sm text-warn">▲ Maintenance active - playback + API gated</p>}
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="font-medium">Maintenance mode</div>
          <div className="text-xs text-muted">503s tenant playback + API while on (fail-open on error)</div>
        </div>
        <SwitchButton on={on} labels={["On", "Off"]} danger onClick={() => setOn(!on)} />
      </div>
      <Field label="Notice message" rows={2} value={msg} onChange={setMsg} placeholder="the platform is undergoing maintenance" />
      <Button className="self-start" disabled={busy} onClick={async () => (await run(() => api.platformSetMaintenance(on, msg), "maintenance setting saved", "save failed")) !== undefined && reload()}>
        {busy ? "Saving…" : "Save"}
      </Button>
    </div>
  );
}

function Signup({ data, reload }: { data: PublicSignup | undefined; reload: () => void }) {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (data) setOn(!!data.enabled);
  }, [data]);
  const { busy, run } = useAction();
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="font-medium">Public self-signup</div>
          <div className="text-xs text-muted">when on, anyone may create a tenant at /signup (rate-limited, email-verified)</div>
        </div>
        <SwitchButton on={on} labels={["On", "Off"]} onClick={() => setOn(!on)} />
      </div>
      {data && data.overridden === false && <p className="text-xs text-muted">no override set · following env default ({data.env_default ? "on" : "off"})</p>}
      <Button className="self-start" disabled={busy} onClick={async () => (await run(() => api.platformSetPublicSignup(on), "public signup setting saved", "save failed")) !== undefined && reload()}>
        {busy ? "Saving…" : "Save"}
      </Button>
    </div>
  );
}

function Verification({ data, reload }: { data: Enabled | undefined; reload: () => void }) {
  const [on, setOn] = useState(true);
  useEffect(() => {
    if (data) setOn(!!data.enabled);
  }, [data]);
  const { busy, run } = useAction();
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="font-medium">Require email verification</div>
          <div className="text-xs text-muted">when on, users can't log in until they verify their email</div>
        </div>
        <SwitchButton on={on} labels={["Required", "Optional"]} onClick={() => setOn(!on)} />
      </div>
      {!on && <p className="text-xs text-warn">▲ Unverified users can log in - only turn off if you trust your signups.</p>}
      <Button className="self-start" disabled={busy} onClick={async () => (await run(() => api.platformSetRequireEmailVerify(on), "email-verification setting saved", "save failed")) !== undefined && reload()}>
        {busy ? "Saving…" : "Save"}
      </Button>
    </div>
  );
}

function Abuse({ data, reload }: { data: StoreSettings | undefined; reload: () => void }) {
  const [ratio, setRatio] = useState(3);
  const [diff, setDiff] = useState(18);
  useEffect(() => {
    if (data) {
      setRatio(Number(data.abuse_ratio ?? 3));
      setDiff(Number(data.pow_difficulty ?? 18));
    }
  }, [data]);
  const { busy, run } = useAction();
  return (
    <div className="flex flex-col gap-3">
      <Field label="Abuse ratio" type="number" min={1} value={String(ratio)} onChange={(v) => setRatio(clampRatio(v))} hint="downloads-to-views before a CAPTCHA is required (min 1)" />
      <Field label="PoW difficulty" type="number" min={1} value={String(diff)} onChange={(v) => setDiff(clampDifficulty(v))} hint="challenge hardness (1-28; higher = harder for clients)" />
      <Button className="self-start" disabled={busy} onClick={async () => (await run(() => api.platformSetStoreSettings(ratio, diff), "store abuse-protection settings saved", "save failed")) !== undefined && reload()}>
        {busy ? "Saving..." : "Save"}
      </Button>
    </div>
  );
}

export default function PlatformSystem() {
  const sys = usePlatformSystem();
  const snap = useLastGood(sys.data);
  const [now, setNow] = useState(Date.now());
  useEffect(() => setNow(Date.now()), [sys.data]);
  const fig = (v: unknown, f: (x: number) => string = String) => (snap ? f(Number(v ?? 0)) : "-");
  const workers = snap?.workers ?? [];
  return (
    <Page>
      <Head title="System" sub="worker fleet · host telemetry · polled every 3s" />
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        <Stat label="Online" value={fig(snap?.active_count)} sub="workers" />
        <Stat label="Queue" value={fig(snap?.queue_depth)} sub="jobs not yet taken by a worker" />
        <Stat label="In-flight" value={fig(snap?.pending)} sub="jobs a worker is running" />
        <Stat label="Jobs / min" value={fig(snap?.jobs_per_min, (x) => x.toFixed(1))} sub={snap ? `finished, over ${snap.window_minutes} min` : undefined} />
      </div>
      <Panel title="HOST">
        <Host />
      </Panel>
      <div className="grid gap-4 lg:grid-cols-2">
        <SwitchPanel title="Maintenance" load={() => api.platformMaintenance()}>
          {(d, r) => <Maintenance data={d} reload={r} />}
        </SwitchPanel>
        <SwitchPanel title="Public signup" load={() => api.platformPublicSignup()}>
          {(d, r) => <Signup data={d} reload={r} />}
        </SwitchPanel>
        <SwitchPanel title="Email verification" load={() => api.platformRequireEmailVerify()}>
          {(d, r) => <Verification data={d} reload={r} />}
        </SwitchPanel>
        <SwitchPanel title="Store abuse protection" load={() => api.platformStoreSettings()}>
          {(d, r) => <Abuse data={d} reload={r} />}
        </SwitchPanel>
      </div>
      <Panel title="Workers">
        {sys.error ? (
          <p role="alert" className="text-sm text-fail">
            ✗ {sys.error}
          </p>
        ) : !snap ? (
          <p className="text-sm text-muted">loading fleet…</p>
        ) : workers.length === 0 ? (
          <div className="text-sm">
            <p>no workers online</p>
            <p className="text-muted">start vostrel-worker on a transcode node</p>
          </div>
        ) : (
          <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
            {workers.map((w) => {
              const stale = heartbeatStale(w.last_heartbeat, now);
              return (
                <div key={w.id} className="rounded border border-line p-3 text-sm">
                  <div className="flex items-center gap-2 font-medium">
                    <StatusDot status={stale ? "failed" : "running"} title={stale ? "stale heartbeat" : "online"} /> {w.hostname}
                  </div>
                  <div className="font-mono text-xs text-muted">
                    pid {w.pid} · v{w.version}
                  </div>
                  <div>Encoder {w.encoder ? `${w.gpu ? "⚡ " : ""}${w.encoder}` : "CPU"}</div>
                  <div>Uptime {ageForm(w.started_at, now)}</div>
                  <div>
                    Heartbeat <span className={stale ? "text-fail" : ""}>{heartbeatAgo(w.last_heartbeat, now)}</span>
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </Panel>
      {snap && (
        <p className="font-mono text-xs text-muted">
          {snap.jobs_last_min} jobs in the last minute · {snap.window_minutes}m throughput window
        </p>
      )}
    </Page>
  );
}
