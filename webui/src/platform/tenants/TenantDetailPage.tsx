import { useState } from "react";
import { useNavigate, useParams } from "react-router";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Button, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { Badge, Check, Field, LoadError, Loading, Note, Page, SelectField, TEXT, useAction } from "../../components/platform";
import { durationForm, meterTone, planOptions, storageNodeLabel } from "../logic";

interface CapRow {
  key: string;
  label: string;
  note: string;
  on: [string, string];
  button: [string, string];
  toast: [string, string];
  inverted?: boolean;
}
const CAPS: CapRow[] = [
  { key: "live", label: "Live streaming", note: "Live/RTMP is OFF by default; enable per tenant.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["live enabled", "live disabled"] },
  { key: "autotranscode", label: "Auto-transcode", note: "When ON, uploads auto-transcode using the tenant's default profile.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["auto-transcode enabled", "auto-transcode disabled"] },
  { key: "webhooks", label: "Webhooks", note: "When ON, the tenant can create + receive event webhooks.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["webhooks enabled", "webhooks disabled"] },
  { key: "passthrough", label: "Passthrough (live)", note: "Allow copy/no-re-encode for LIVE streams (a streaming capability, not a VOD profile).", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["passthrough enabled", "passthrough disabled"] },
  { key: "custom_domain", label: "Custom domain", note: "Allow this tenant to connect their own domain (CNAME or nameservers). Off by default.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["custom domain enabled", "custom domain disabled"] },
  { key: "public_counts_hidden", label: "Show view/download counts", note: "On the public file page. Shown by default.", on: ["Hidden", "Shown"], button: ["Show", "Hide"], toast: ["public counts hidden", "public counts shown"], inverted: true },
  { key: "store", label: "Store (file hosting)", note: "Allow this tenant to upload and serve arbitrary files (combo plan).", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["store enabled", "store disabled"] },
  { key: "stream", label: "Stream (VOD)", note: "Allow this tenant to transcode and stream video-on-demand assets.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["stream enabled", "stream disabled"] },
  { key: "rendition_downloads", label: "Per-rendition downloads", note: "Lets the tenant share a separate download link per quality. OFF by default.", on: ["Enabled", "Disabled"], button: ["Disable", "Enable"], toast: ["per-rendition downloads enabled", "per-rendition downloads disabled"] },
  {
    key: "ip_unbound_playback",
    label: "IP-bound playback tokens",
    note: "ON (default): a playback link only works from the viewer's IP — more secure. OFF: links work from any IP and a CDN can cache them (cheaper/faster delivery).",
    on: ["Unbound", "IP-bound"],
    button: ["Make IP-bound", "Make unbound"],
    toast: ["IP-bound playback OFF (CDN-cacheable, links work from any IP)", "IP-bound playback ON (links only work from the original IP)"],
    inverted: true,
  },
];

function Meter({ label, used, limit, fmt }: { label: string; used: number; limit: number; fmt: (n: number) => string }) {
  const unlimited = !(limit > 0);
  const pct = unlimited ? 0 : Math.min(100, Math.round((used / limit) * 100));
  const tone = meterTone(pct);
  return (
    <div className="flex flex-col gap-1">
      <div className="flex justify-between text-sm">
        <span>{label}</span>
        <span className="font-mono text-xs text-muted">{unlimited ? `${fmt(used)} · unlimited` : `${fmt(used)} / ${fmt(limit)} · ${pct}%`}</span>
      </div>
      {!unlimited && (
        <div role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} className="h-2 rounded bg-surface-2">
          <div className={`h-2 rounded ${tone === "fail" ? "bg-fail" : tone === "warn" ? "bg-warn" : "bg-accent"}`} style={{ width: `${pct}%` }} />
        </div>
      )}
    </div>
  );
}

export default function PlatformTenantDetail() {
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const confirm = useConfirm();
  const tenant = useAsync(() => api.platformTenantDetail(id), [id]);
  const nodes = useAsync(() => api.platformStorageNodes(), [id]);
  const caps = useAsync(() => api.platformTenantCapabilities(id), [id]);
  const profiles = useAsync(() => api.platformProfiles(), [id]);
  const plans = useAsync(() => api.platformPlans(), [id]);
  const allowed = useAsync(() => api.platformTenantAllowedProfiles(id), [id]);
  const codecs = useAsync(() => api.platformTenantAllowedCodecs(id), [id]);
  const status = useAction();
  const planAct = useAction();
  const capAct = useAction();
  const misc = useAction();
  const [pending, setPending] = useState<string>();
  const [custom, setCustom] = useState({ transcode_seconds: "", egress_bytes: "", storage_bytes: "" });
  const [pin, setPin] = useState("");
  const [defProfile, setDefProfile] = useState("");

  const t = tenant.data;
  if (!t) {
    if (tenant.error) return <LoadError error={tenant.error} onRetry={tenant.reload} />;
    return <Loading />;
  }
  const capObj: Record<string, boolean> = caps.data && typeof caps.data === "object" ? caps.data : {};
  const profileList = Array.isArray(profiles.data) ? profiles.data : [];
  const allowedIds: string[] = Array.isArray(allowed.data) ? allowed.data : [];
  const nodeList = Array.isArray(nodes.data) ? nodes.data : [];
  const planChoice = pending ?? t.plan;
  const opts = planOptions(Array.isArray(plans.data) ? plans.data : []);

  const flipStatus = async () => {
    if (t.status === "active") {
      const ok = await confirm({ title: "Suspend tenant?", message: `Suspend tenant "${t.name}"? They will lose access immediately.`, confirmLabel: "Suspend", danger: true });
      if (!ok) return;
      if ((await status.run(() => api.platformSetTenantStatus(id, "suspended"), "tenant suspended", "status change failed")) !== undefined) tenant.reload();
    } else if ((await status.run(() => api.platformSetTenantStatus(id, "active"), "tenant activated", "status change failed")) !== undefined) tenant.reload();
  };
  const savePlan = async () => {
    const plan = pending ?? t.plan ?? "free";
    const c: Record<string, number> = {};
    if (plan === "custom") for (const [k, v] of Object.entries(custom)) if (v.trim() !== "") c[k] = Number(v);
    if ((await planAct.run(() => api.platformSetTenantPlan(id, plan, c), "plan updated", "save failed")) !== undefined) {
      setPending(undefined);
      tenant.reload();
    }
  };
  const flipCap = async (row: CapRow) => {
    if (capAct.busy) return;
    const next = capObj[row.key] !== true;
    const body = { ...capObj, [row.key]: next };
    if ((await capAct.run(() => api.platformSetTenantCapabilities(id, body), next ? row.toast[0] : row.toast[1], "capability change failed")) !== undefined) caps.reload();
  };
  const choosePin = async (v: string) => {
    setPin(v);
    await misc.run(() => api.platformSetTenantStoragePin(id, v || null), v ? "storage pin set" : "storage pin cleared", "pin failed");
  };
  const chooseDefault = async (v: string) => {
    setDefProfile(v);
    await misc.run(() => api.platformSetTenantDefaultProfile(id, v || null), v ? "default profile set" : "default profile cleared", "save failed");
  };
  const toggleAllowed = async (pid: string) => {
    const next = allowedIds.includes(pid) ? allowedIds.filter((x) => x !== pid) : [...allowedIds, pid];
    if ((await misc.run(() => api.platformSetTenantAllowedProfiles(id, next), null, "save failed")) !== undefined) allowed.reload();
  };
  const av1 = Array.isArray(codecs.data) && codecs.data.includes("av1");
  const toggleAv1 = async () => {
    const next = av1 ? ["h264"] : ["h264", "av1"];
    if ((await misc.run(() => api.platformSetTenantAllowedCodecs(id, next), av1 ? "AV1 disabled" : "AV1 enabled", "save failed")) !== undefined) codecs.reload();
  };
  const wa = String(t.whatsapp ?? "").replace(/\D/g, "");
  const usage = t.usage ?? {};
  const limits = t.limits ?? {};

  return (
    <Page>
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <Button variant="ghost" className="self-start" onClick={() => navigate("/platform/tenants")}>
            ← Tenants
          </Button>
          <h1 className="text-2xl font-bold">{t.name}</h1>
          <p className="font-mono text-xs text-muted">
            {t.slug} · <span className={t.status === "active" ? TEXT.ok : TEXT.fail}>{t.status}</span>
            {wa && (
              <>
                {" · "}
                <a href={`https://wa.me/${wa}`} target="_blank" rel="noopener noreferrer" title="Emergency WhatsApp contact" className="text-accent hover:underline">
                  WhatsApp +{wa}
                </a>
              </>
            )}
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant={t.status === "active" ? "danger" : "primary"} disabled={status.busy} onClick={flipStatus}>
            {t.status === "active" ? "Suspend tenant" : "Activate tenant"}
          </Button>
          <Button variant="ghost" onClick={tenant.reload}>
            Refresh
          </Button>
        </div>
      </header>
      <LoadError error={tenant.error} />
      <div className="grid gap-4 lg:grid-cols-2">
        <Panel title="Plan & usage">
          <div className="flex flex-col gap-3">
            <p className="text-sm">
              Current plan <span className="font-semibold">{t.plan}</span>
              {t.period_start && <span className="text-muted"> · period from {new Date(t.period_start).toLocaleDateString()}</span>}
            </p>
            <Meter label="Transcode" used={Number(usage.transcode_seconds ?? 0)} limit={Number(limits.transcode_seconds ?? 0)} fmt={durationForm} />
            <Meter label="Egress" used={Number(usage.egress_bytes ?? 0)} limit={Number(limits.egress_bytes ?? 0)} fmt={formatBytes} />
            <Meter label="Storage" used={Number(usage.storage_bytes ?? 0)} limit={Number(limits.storage_bytes ?? 0)} fmt={formatBytes} />
          </div>
        </Panel>
        <Panel title="Content & users">
          <p className="text-sm">{t.asset_count ?? 0} assets</p>
          <h3 className="mt-3 text-sm font-semibold">Users ({(t.users ?? []).length})</h3>
          {(t.users ?? []).length === 0 ? (
            <p className="text-sm text-muted">no users</p>
          ) : (
            <ul className="mt-1 flex flex-col gap-1 text-sm">
              {(t.users ?? []).map((u) => (
                <li key={u.id}>
                  <a href={`/platform/users?email=${encodeURIComponent(u.email)}`} className="flex flex-wrap items-center gap-2 hover:underline">
                    <span>{u.email}</span>
                    <span className="text-muted">{u.role}</span>
                    <span className={u.status === "active" ? TEXT.ok : TEXT.warn}>{u.status}</span>
                    {u.email_verified === false && <Badge tone="warn">unverified</Badge>}
                  </a>
                </li>
              ))}
            </ul>
          )}
        </Panel>
        <Panel title="Set plan">
          <div className="flex flex-col gap-3">
            <SelectField
              label="Plan"
              value={planChoice ?? ""}
              placeholder="Select…"
              onChange={(v) => {
                setPending(v);
                if (v !== "custom") setCustom({ transcode_seconds: "", egress_bytes: "", storage_bytes: "" });
              }}
              options={opts}
            />
            {planChoice === "custom" && (
              <div className="grid gap-2 sm:grid-cols-3">
                <Field label="Transcode (seconds)" type="number" value={custom.transcode_seconds} onChange={(v) => setCustom({ ...custom, transcode_seconds: v })} placeholder="0 = unlimited" />
                <Field label="Egress (bytes)" type="number" value={custom.egress_bytes} onChange={(v) => setCustom({ ...custom, egress_bytes: v })} placeholder="0 = unlimited" />
                <Field label="Storage (bytes)" type="number" value={custom.storage_bytes} onChange={(v) => setCustom({ ...custom, storage_bytes: v })} placeholder="0 = unlimited" />
              </div>
            )}
            <Button className="self-start" disabled={planAct.busy} onClick={savePlan}>
              {planAct.busy ? "Saving…" : "Save plan"}
            </Button>
          </div>
        </Panel>
        <Panel title="Storage node">
          <SelectField label="Pinned node" value={pin} onChange={choosePin} options={[["", "Auto (placement strategy)"], ...nodeList.map((n) => [String(n.id), storageNodeLabel(n.label)] as [string, string])]} />
          <Note>pin this tenant's new assets to a specific node, or leave on Auto</Note>
        </Panel>
      </div>
      <Panel title="Capabilities">
        <ul className="flex flex-col divide-y divide-line">
          {CAPS.map((row) => {
            const on = capObj[row.key] === true;
            const positive = row.inverted ? !on : on;
            return (
              <li key={row.key} className="flex flex-wrap items-center justify-between gap-3 py-2">
                <div className="max-w-2xl">
                  <div className="font-medium">{row.label}</div>
                  <div className="text-xs text-muted">{row.note}</div>
                </div>
                <div className="flex items-center gap-2">
                  <Badge tone={positive ? "ok" : "muted"}>{on ? row.on[0] : row.on[1]}</Badge>
                  <Button variant="ghost" disabled={capAct.busy} onClick={() => flipCap(row)}>
                    {capAct.busy ? "Saving…" : on ? row.button[0] : row.button[1]}
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
        <div className="mt-4 flex flex-col gap-3 border-t border-line pt-4">
          <SelectField label="Default profile" value={defProfile} onChange={chooseDefault} options={[["", "None"], ...profileList.map((p) => [String(p.id), String(p.name)] as [string, string])]} />
          <Note>Profile used for auto-transcode + as this tenant's default. Tenants only see the profiles you publish.</Note>
          <h3 className="text-sm font-semibold">Allowed profiles</h3>
          <Note>Tick the profiles this tenant may use. None ticked = all profiles allowed. The tenant only sees + transcodes with the allowed set.</Note>
          {profileList.length === 0 ? (
            <p className="text-sm text-muted">No profiles published yet.</p>
          ) : (
            <div className="flex flex-wrap gap-4">
              {profileList.map((p) => (
                <Check
                  key={p.id}
                  disabled={misc.busy}
                  checked={allowedIds.includes(p.id)}
                  onChange={() => toggleAllowed(p.id)}
                  label={
                    <>
                      {p.name} {p.kind === "passthrough" && <Badge>live-only</Badge>}
                    </>
                  }
                />
              ))}
            </div>
          )}
          {allowedIds.length === 0 && <p className="text-xs text-muted">Currently unrestricted (all profiles allowed).</p>}
        </div>
      </Panel>
      <Panel title="Allowed codecs">
        <div className="flex flex-col gap-2">
          <Note>
            Choose which output codecs this tenant's transcodes may produce. H.264 is always available for universal playback; AV1 produces smaller files but needs a worker with libsvtav1 or an AV1-capable GPU.
          </Note>
          <Check checked disabled onChange={() => undefined} label={<>H.264 <Badge>always available</Badge></>} />
          <Check checked={av1} disabled={misc.busy} onChange={toggleAv1} label={<>AV1 <Badge tone="accent">smaller files</Badge></>} />
          <p className="text-xs text-muted">AV1 = smaller files; requires a worker with libsvtav1 or an AV1 GPU.</p>
        </div>
      </Panel>
    </Page>
  );
}
