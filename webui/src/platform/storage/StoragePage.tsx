import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../../lib/api";
import { useAsync, usePolling } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Button, Modal, Panel, ProgressBar } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { downloadText, registrationDefaults, RELEASE_PUBKEY, storageInstallerName, storageNodeInstaller } from "../../lib/installers";
import { InstallerKeyNotice } from "../../components/InstallerKeyNotice";
import { Badge, CopyBox, Field, Head, LocalSwitch, Note, Page, SelectField, barHeight, useAction, useLocalSwitch, type Tone } from "../../components/platform";
import { monthLabel, storageNodeLabel } from "../logic";
import type { MigrationPreview, Migration, RegisteredStorageNode, StorageNode } from "../../lib/views";

const ROLES: [string, string][] = [
  ["combo", "Combo (video + files)"],
  ["stream", "Stream only (VOD)"],
  ["store", "Store only (files)"],
];
const STRATEGIES: [string, string][] = [
  ["least_full", "Least full"],
  ["round_robin", "Round robin"],
  ["first_available", "First available"],
];

export interface Scope {
  kind: string;
  asset: string;
  tenant: string;
  src: string;
  dst: string;
}
export function scopeObject(s: Scope): { asset_id?: string; tenant_id?: string; node_id?: string; dst_node: string } | null {
  if (!s.dst) return null;
  if (s.kind === "asset") return s.asset.trim() ? { asset_id: s.asset.trim(), dst_node: s.dst } : null;
  if (s.kind === "tenant") return s.tenant.trim() && s.src ? { tenant_id: s.tenant.trim(), node_id: s.src, dst_node: s.dst } : null;
  return s.src ? { node_id: s.src, dst_node: s.dst } : null;
}

function Capacity() {
  const st = useAsync(() => api.platformSystemCapacity());
  const c = st.data;
  if (!c) return null;
  const s = c.storage ?? {};
  const b = c.bandwidth ?? {};
  const pct = (s.total_capacity ?? 0) > 0 ? ((s.total_used ?? 0) / (s.total_capacity ?? 1)) * 100 : 0;
  const months = b.by_month ?? [];
  const max = Math.max(0, ...months.map((m) => Number(m.bytes ?? 0)));
  const est = b.est_monthly;
  return (
    <Panel title="Capacity">
      <div className="grid gap-6 lg:grid-cols-2">
        <div className="flex flex-col gap-2 text-sm">
          <div className="flex justify-between">
            <span>{s.parent_local ? "Disk used (parent server)" : "Disk used across nodes"}</span>
            <span className="font-mono text-xs">
              {formatBytes(s.total_used)} / {formatBytes(s.total_capacity)}
            </span>
          </div>
          <ProgressBar percent={pct} label="Disk used" hideLabel />
          <span className="text-xs text-muted">{formatBytes(s.total_free)} free</span>
          {s.parent_local && <span className="text-xs text-muted">Parent server local disk (no storage node reports disk)</span>}
          <div className="flex justify-between">
            <span>Stored media (assets + renditions)</span>
            <span className="font-mono text-xs">{formatBytes(s.stored_media_bytes)}</span>
          </div>
          {(s.nodes ?? []).length > 0 && (
            <>
              <h3 className="mt-2 font-semibold">Per-node usage</h3>
              {(s.nodes ?? []).map((n) => (
                <div key={n.name} className="grid grid-cols-[8rem_1fr_auto] items-center gap-2">
                  <span className="truncate">{storageNodeLabel(n.name)}</span>
                  <ProgressBar size="sm" hideLabel label={storageNodeLabel(n.name)} percent={n.disk_total > 0 ? (n.disk_used / n.disk_total) * 100 : 0} />
                  <span className="font-mono text-xs">
                    {formatBytes(n.disk_used)} / {formatBytes(n.disk_total)}
                  </span>
                </div>
              ))}
            </>
          )}
        </div>
        <div className="flex flex-col gap-2 text-sm">
          <div className="flex justify-between">
            <span>Bandwidth (last 30 days)</span>
            <span className="font-mono text-xs">{formatBytes(b.used_30d ?? 0)}</span>
          </div>
          {est && (
            <span className="text-xs text-muted">
              this month: {formatBytes(est.used_so_far)} used · projected {formatBytes(est.projected)} ({est.days_elapsed}/{est.days_in_month}d)
            </span>
          )}
          <h3 className="mt-2 font-semibold">Bandwidth by month</h3>
          {months.length === 0 ? (
            <p className="text-muted">No egress recorded</p>
          ) : (
            <div role="img" aria-label="Bandwidth by month" className="flex h-24 items-end gap-1">
              {months.map((m) => (
                <div key={m.month} title={`${monthLabel(m.month)}: ${formatBytes(m.bytes)}`} className="flex-1 rounded-t bg-accent/80" style={{ height: `${barHeight(Number(m.bytes ?? 0), max)}%` }} />
              ))}
            </div>
          )}
        </div>
      </div>
    </Panel>
  );
}

function Migrate({ nodes, onQueued }: { nodes: StorageNode[]; onQueued: () => void }) {
  const [s, setS] = useState<Scope>({ kind: "asset", asset: "", tenant: "", src: "", dst: "" });
  const [preview, setPreview] = useState<MigrationPreview>();
  const [perr, setPerr] = useState("");
  const seq = useRef(0);
  const confirm = useConfirm();
  const { busy, run } = useAction();
  const scope = scopeObject(s);
  const key = JSON.stringify(scope);
  useEffect(() => {
    const my = ++seq.current;
    if (!scope) {
      setPreview(undefined);
      setPerr("");
      return;
    }
    const t = setTimeout(() => {
      api.platformMigratePreview(scope).then(
        (r) => {
          if (my !== seq.current) return;
          setPreview(r);
          setPerr("");
        },
        (e) => {
          if (my !== seq.current) return;
          setPreview(undefined);
          setPerr(e instanceof Error && e.message ? e.message : "preview failed");
        },
      );
    }, 300);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const targets = nodes.filter((n) => n.healthy && n.accept_writes && n.id !== s.src);
  const dstLabel = nodes.find((n) => n.id === s.dst)?.label ?? s.dst;
  const start = async () => {
    if (!scope || !preview?.fits) return;
    if (!(await confirm({ title: "Migrate data", message: `Migrate ${preview.asset_count} assets (${formatBytes(preview.total_bytes)}) to ${dstLabel}?`, confirmLabel: "Migrate" }))) return;
    const r = await run(() => api.platformMigrateStart(scope), (x) => `migration queued (${x?.created ?? 0} assets)`, "migration failed");
    if (r !== undefined) {
      setS({ kind: s.kind, asset: "", tenant: "", src: "", dst: "" });
      setPreview(undefined);
      onQueued();
    }
  };
  return (
    <Panel title="Migrate data">
      <div className="flex flex-col gap-3">
        <div className="grid gap-2 md:grid-cols-4">
          <SelectField
            label="Scope"
            value={s.kind}
            onChange={(v) => {
              setS({ ...s, kind: v });
              setPreview(undefined);
              setPerr("");
            }}
            options={[["asset", "Asset"], ["tenant", "Tenant on node"], ["node", "Whole node"]]}
          />
          {s.kind === "asset" && <Field label="Asset ID" value={s.asset} onChange={(v) => setS({ ...s, asset: v })} placeholder="asset uuid" />}
          {s.kind === "tenant" && <Field label="Tenant ID" value={s.tenant} onChange={(v) => setS({ ...s, tenant: v })} placeholder="tenant uuid" />}
          {s.kind !== "asset" && <SelectField label="Source node" value={s.src} placeholder="Select source…" onChange={(v) => setS({ ...s, src: v })} options={nodes.map((n) => [n.id, n.label])} />}
          <SelectField label="Target node" value={s.dst} placeholder="Select target…" onChange={(v) => setS({ ...s, dst: v })} options={targets.map((n) => [n.id, `${n.label} (${formatBytes(n.disk_free)} free)`])} />
        </div>
        {perr ? (
          <p className="text-sm text-fail">{perr}</p>
        ) : (
          preview && (
            <p className="flex items-center gap-2 text-sm">
              moving {preview.asset_count} assets · {formatBytes(preview.total_bytes)} -&gt; target has {formatBytes(preview.target_free)} free
              <Badge tone={preview.fits ? "ok" : "fail"}>{preview.fits ? "✓ fits" : "✗ insufficient capacity"}</Badge>
            </p>
          )
        )}
        <Button className="self-start" disabled={busy || !scope || !preview?.fits} onClick={start}>
          {busy ? "Queuing…" : "Start migration"}
        </Button>
      </div>
    </Panel>
  );
}

const MIG_TONE: Record<string, Tone> = { done: "ok", failed: "fail", copying: "accent", verifying: "accent", canceled: "muted", queued: "muted" };

function Migrations({ nodes, tick }: { nodes: StorageNode[]; tick: number }) {
  const st = usePolling(() => api.platformMigrations(), 4000, [tick]);
  const rows = Array.isArray(st.data) ? st.data : [];
  const confirm = useConfirm();
  const { run } = useAction();
  const name = (id: string) => nodes.find((n) => n.id === id)?.label ?? String(id ?? "").slice(0, 8);
  const cancel = async (m: Migration) => {
    if (!(await confirm({ title: "Cancel migration?", message: "Cancel this migration job?", confirmLabel: "Cancel migration", danger: true }))) return;
    if ((await run(() => api.platformCancelMigration(m.id), "migration canceled", "cancel failed")) !== undefined) st.reload();
  };
  const columns: Column<Migration>[] = [
    { key: "asset_id", label: "Asset", render: (r) => <span className="font-mono text-xs">{r.asset_id || "-"}</span> },
    { key: "route", label: "Route", render: (r) => `${name(r.src_node_id)} -> ${name(r.dst_node_id)}` },
    { key: "status", label: "Status", render: (r) => <Badge tone={MIG_TONE[r.status] ?? "muted"}>{r.status}</Badge> },
    {
      key: "progress",
      label: "Progress",
      render: (r) => {
        const pct = r.files_total > 0 ? (r.files_done / r.files_total) * 100 : r.status === "done" ? 100 : 0;
        return (
          <span className="flex items-center gap-2">
            <span className="w-24">
              <ProgressBar size="sm" hideLabel percent={pct} label="Migration progress" />
            </span>
            <span className="font-mono text-xs">
              {r.files_done ?? 0}/{r.files_total ?? 0}
            </span>
          </span>
        );
      },
    },
    { key: "error", label: "Error", render: (r) => r.error || "-" },
    {
      key: "act",
      label: "Action",
      render: (r) =>
        ["queued", "copying", "verifying"].includes(r.status) ? (
          <Button variant="ghost" onClick={() => cancel(r)}>
            Cancel
          </Button>
        ) : null,
    },
  ];
  return (
    <section className="flex flex-col gap-2">
      <h2 className="font-semibold">Migrations</h2>
      <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="No migrations" />
    </section>
  );
}

function Delivery({ node, onClose, onSaved }: { node: StorageNode; onClose: () => void; onSaved: () => void }) {
  const [mode, setMode] = useState<string>(node.serve_mode || "proxy");
  const [pub, setPub] = useState<string>(node.public_url ?? "");
  const [cdn, setCdn] = useState<string>(node.cdn_url ?? "");
  const { busy, run } = useAction();
  const opts: [string, string][] = [["proxy", "Proxy (stream via API)"], ...(node.kind === "s3" ? ([["presigned", "Presigned (S3 direct)"]] as [string, string][]) : []), ["token", "Token (signed node URL)"], ["cdn", "CDN (rewrite to CDN)"]];
  const save = async () => {
    const url = mode === "token" ? pub.trim() : mode === "cdn" ? cdn.trim() : undefined;
    if ((await run(() => api.platformSetNodeServeMode(node.id, mode, url), `delivery → ${mode}`, "update failed")) !== undefined) {
      onClose();
      onSaved();
    }
  };
  return (
    <Modal open onClose={onClose} title={`Delivery · ${node.label}`}>
      <div className="flex flex-col gap-3">
        <SelectField label="Serve mode" value={mode} onChange={setMode} options={opts} />
        {mode === "token" && <Field label="Public URL" value={pub} onChange={setPub} placeholder="https://store-1.example.com:9444" />}
        {mode === "cdn" && <Field label="CDN URL" value={cdn} onChange={setCdn} placeholder="https://cdn.example.com" />}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={save}>
            {busy ? "Saving…" : "Save"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

function Register({ onClose }: { onClose: () => void }) {
  const [f, setF] = useState({ label: "", kind: "agent", role: "combo", host: "", bucket: "", region: "", endpoint: "", access: "", secret: "" });
  const [done, setDone] = useState<RegisteredStorageNode>();
  const { busy, run, toast } = useAction();
  const set = (k: string) => (v: string) => setF((x) => ({ ...x, [k]: v }));
  const ok = f.label.trim() && (f.kind === "agent" ? f.host.trim() : f.bucket.trim());
  const submit = async () => {
    const b =
      f.kind === "agent"
        ? { label: f.label.trim(), kind: f.kind, role: f.role, host: f.host.trim() }
        : { label: f.label.trim(), kind: f.kind, role: f.role, s3_bucket: f.bucket.trim(), s3_region: f.region.trim(), s3_endpoint: f.endpoint.trim(), s3_access_key: f.access.trim(), s3_secret_key: f.secret.trim() };
    const r = await run(() => api.platformRegisterNode(b), null, "register failed");
    if (r === undefined) return;
    if (r && "node_cert" in r) setDone(r);
    else {
      toast({ kind: "ok", message: "node registered" });
      onClose();
    }
  };
  if (done) {
    const name = storageInstallerName(String(done.label ?? f.label));
    return (
      <Modal open onClose={onClose} title="Node registered">
        <div className="flex flex-col gap-3 text-sm">
          <p>
            <span className="font-semibold">Node provisioned</span> · {done.label} · {done.url}
          </p>
          <div className="rounded border border-line p-3">
            <h3 className="font-semibold">One-command setup (recommended)</h3>
            <Note>Download this node's install script and run it as root on the new storage server - it downloads + verifies the binary, writes the certs & env, and starts the systemd service. No manual steps.</Note>
            <InstallerKeyNotice />
            <Button className="mt-2" onClick={() => downloadText(name, storageNodeInstaller(done, { releaseBase: registrationDefaults(done).releaseBase, releasePubKey: RELEASE_PUBKEY }), "text/x-shellscript")}>
              Download install script
            </Button>
            <p className="mt-1 font-mono text-xs">then: sudo sh {name}</p>
          </div>
          <details className="rounded border border-line p-3">
            <summary className="cursor-pointer font-semibold">Manual setup (raw certs)</summary>
            <div className="mt-2 flex flex-col gap-2">
              {(["node_cert", "node_key", "ca_cert", "client_cert", ...(done.read_token_pub ? (["read_token_pub"] as const) : [])] as const).map((k) => (
                <CopyBox key={k} label={k} value={String(done[k] ?? "")} copied="Copied!" />
              ))}
              <p className="text-warn">Save these now - shown only once.</p>
              <p className="text-muted">{done.instructions || "Place node_cert → VOSTREL_STORE_CERT, node_key → VOSTREL_STORE_KEY, ca_cert → VOSTREL_STORE_CA on the node, then run vostrel-store."}</p>
              <p className="text-muted">For "token" delivery: place read_token_pub as VOSTREL_STORE_READ_PUB and run the node with VOSTREL_STORE_PUBLIC_ADDR (e.g. :9444).</p>
            </div>
          </details>
          <Button className="self-end" onClick={onClose}>
            Done
          </Button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal open onClose={onClose} title="Register storage node">
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && ok) submit();
        }}
      >
        <Field label="Label" value={f.label} onChange={set("label")} placeholder="node-eu-1" />
        <div className="grid grid-cols-2 gap-2">
          <SelectField label="Kind" value={f.kind} onChange={set("kind")} options={[["agent", "Agent (vostrel-store)"], ["s3", "S3 / compatible"]]} />
          <SelectField label="Role" value={f.role} onChange={set("role")} options={ROLES} />
        </div>
        {f.kind === "agent" ? (
          <Field label="Host" value={f.host} onChange={set("host")} placeholder="store-1.example.com" />
        ) : (
          <>
            <Field label="S3 bucket" value={f.bucket} onChange={set("bucket")} placeholder="my-bucket" />
            <Field label="S3 region" value={f.region} onChange={set("region")} placeholder="us-east-1" />
            <Field label="S3 endpoint" value={f.endpoint} onChange={set("endpoint")} placeholder="https://s3.example.com (optional)" />
            <Field label="S3 access key" value={f.access} onChange={set("access")} autoComplete="off" />
            <Field label="S3 secret key" type="password" value={f.secret} onChange={set("secret")} autoComplete="new-password" />
          </>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={busy || !ok}>
            {busy ? "Registering…" : "Register node"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function PlatformStorage() {
  const st = useAsync(() => api.platformStorageNodes());
  const nodes: StorageNode[] = useMemo(() => (Array.isArray(st.data) ? st.data.map((n) => ({ ...n, label: storageNodeLabel(n.label) })) : []), [st.data]);
  const [strategy, setStrategy] = useState("least_full");
  const [reg, setReg] = useState(false);
  const [delivery, setDelivery] = useState<StorageNode>();
  const [migTick, setMigTick] = useState(0);
  const strat = useAction();
  const { busy, run } = useAction();
  const confirm = useConfirm();
  const parent = useLocalSwitchParent();
  useEffect(() => {
    api.platformGetStorageStrategy().then(
      (v) => v && setStrategy(v),
      () => undefined,
    );
  }, []);
  const chooseStrategy = async (v: string) => {
    const prev = strategy;
    setStrategy(v);
    if ((await strat.run(() => api.platformSetStorageStrategy(v), `strategy → ${v}`, "update failed")) === undefined) setStrategy(prev);
  };
  const after = (r: unknown) => r !== undefined && st.reload();
  const columns = useMemo<Column<StorageNode>[]>(
    () => [
      { key: "label", label: "Label", sortable: true },
      { key: "kind", label: "Kind", sortable: true },
      {
        key: "role",
        label: "Role",
        render: (r) => (
          <select
            aria-label={`Role of ${r.label}`}
            value={r.role || "combo"}
            className="rounded border border-line bg-bg px-1 py-1 text-xs"
            onChange={async (e) => {
              const v = e.target.value;
              if (v === (r.role || "combo")) return;
              after(await run(() => api.platformSetNodeRole(r.id, v), `role → ${v}`, "role change failed"));
            }}
          >
            {ROLES.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        ),
      },
      { key: "healthy", label: "Health", sortable: true, render: (r) => (r.healthy ? <span className="text-ok">● Healthy</span> : <span className="text-fail">● Down</span>) },
      { key: "disk", label: "Disk", render: (r) => (r.disk_total > 0 ? `${formatBytes(r.disk_used)} / ${formatBytes(r.disk_total)}` : "-") },
      {
        key: "accept_writes",
        label: "Accept writes",
        render: (r) => (
          <Button variant="ghost" disabled={busy} onClick={async () => after(await run(() => api.platformSetNodeAcceptWrites(r.id, !r.accept_writes), r.accept_writes ? "writes paused" : "writes enabled", "update failed"))}>
            {r.accept_writes ? "Accepting" : "Paused"}
          </Button>
        ),
      },
      {
        key: "serve_mode",
        label: "Delivery",
        render: (r) => (
          <Button variant="ghost" onClick={() => setDelivery(r)}>
            {r.serve_mode || "proxy"}
          </Button>
        ),
      },
      {
        key: "video_uploads",
        label: "New videos",
        render: (r) =>
          r.video_uploads ? (
            <span className="text-ok">Placed here</span>
          ) : (
            <span className="text-muted" title="Remote workers and edges reach a node through its public URL">
              Not placed here: set a public URL (Delivery: token)
            </span>
          ),
      },
      {
        key: "actions",
        label: "Actions",
        render: (r) => (
          <Button
            variant="ghost"
            disabled={busy}
            onClick={async () => {
              if (!(await confirm({ title: "Delete storage node?", message: `Delete storage node "${r.label}"?`, confirmLabel: "Delete", danger: true }))) return;
              after(await run(() => api.platformDeleteNode(r.id), "node deleted", "delete failed"));
            }}
          >
            Delete
          </Button>
        ),
      },
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [busy],
  );
  return (
    <Page>
      <Head title="Storage" sub={`storage nodes · ${nodes.length} total`}>
        <Button onClick={() => setReg(true)}>Register node</Button>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </Head>
      {st.error && (
        <p role="alert" className="text-sm text-fail">
          ✗ {st.error}
        </p>
      )}
      <div className="flex flex-wrap items-end gap-3">
        <SelectField label="Placement strategy" value={strategy} onChange={chooseStrategy} options={STRATEGIES} />
        <span className="pb-2 text-xs text-muted">how new assets pick a node</span>
      </div>
      <LocalSwitch
        title="Parent-server uploads"
        text="When off, uploads must go to a writable storage node; if none is available, uploads are rejected. The parent (API) server becomes control-plane-only for new media."
        enabled={parent.enabled}
        saving={parent.busy}
        onFlip={parent.flip}
      />
      <Capacity />
      <Migrate nodes={nodes} onQueued={() => setMigTick((t) => t + 1)} />
      <DataTable columns={columns} rows={nodes} loading={st.loading && nodes.length === 0} emptyText="No storage nodes registered" />
      <Migrations nodes={nodes} tick={migTick} />
      {reg && (
        <Register
          onClose={() => {
            setReg(false);
            st.reload();
          }}
        />
      )}
      {delivery && <Delivery node={delivery} onClose={() => setDelivery(undefined)} onSaved={st.reload} />}
    </Page>
  );
}

function useLocalSwitchParent() {
  return useLocalSwitch(() => api.platformParentWrites(), (v) => api.platformSetParentWrites(v), ["parent uploads enabled", "parent uploads disabled"], "save failed");
}
