import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Modal, Panel, StatusDot } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { consoleOrigin, downloadText, EDGE_PORT, edgeHostList, edgeShellInstaller, haproxyEdgeConfig, installerSlug, nginxEdgeConfig, registrationDefaults, RELEASE_PUBKEY } from "../../lib/installers";
import { InstallerKeyNotice } from "../../components/InstallerKeyNotice";
import { CopyBox, Field, Head, LoadError, LocalSwitch, Note, Page, SelectField, useAction, useLocalSwitch } from "../../components/platform";
import { nodeOnline, nodeSeen } from "../logic";
import type { EdgeNode } from "../../lib/views";

export function hostLine(hosts: string[]): string {
  if (hosts.length === 0) return "No registered edges with a public URL yet - the config will use example placeholders. Register edges (they report their public URL once running).";
  return `${hosts.length} registered edge${hosts.length === 1 ? "" : "s"} (each proxied on :8081): ${hosts.join(", ")}`;
}

function Register({ onClose }: { onClose: () => void }) {
  const [label, setLabel] = useState("");
  const [base, setBase] = useState("");
  const [broker, setBroker] = useState("");
  const [cors, setCors] = useState(consoleOrigin());
  const [releaseBase, setReleaseBase] = useState("");
  const [done, setDone] = useState<{ label: string; token: string; key: string }>();
  const { busy, run } = useAction();
  const submit = async () => {
    const r = await run(
      async () => {
        const [reg, key] = await Promise.all([api.platformRegisterEdge(label.trim()), api.platformPlaybackPubKey().catch(() => ({ public_key: "" }))]);
        return { reg, key };
      },
      null,
      "register failed",
    );
    if (r) {
      const d = registrationDefaults(r.reg);
      setBroker(d.brokerUrl);
      setReleaseBase(d.releaseBase);
      setDone({ label: String(r.reg?.label ?? label.trim()), token: String(r.reg?.token ?? ""), key: String(r.key?.public_key ?? "") });
    }
  };
  if (done) {
    const e = { label: done.label, token: done.token, brokerUrl: broker.trim(), publicKey: done.key, baseUrl: base.trim(), corsOrigin: cors.trim() };
    const s = { releaseBase: releaseBase.trim() || registrationDefaults(undefined).releaseBase, releasePubKey: RELEASE_PUBKEY };
    return (
      <Modal open onClose={onClose} title="Edge registered">
        <div className="flex flex-col gap-3 text-sm">
          <p>
            <span className="font-semibold">Edge provisioned</span> · {done.label}
          </p>
          <p className="rounded border border-warn/50 p-2 text-warn">The edge token below is shown only once. Keep the install script secret: it carries the token.</p>
          <CopyBox label="Edge token" value={done.token} />
          <div className="flex flex-col gap-2 rounded border border-line p-3">
            <h3 className="font-semibold">One-command install</h3>
            <Note>The installer downloads and verifies the edge binary, writes the token, the edge-broker URL and the playback public key, and starts it as a service.</Note>
            <InstallerKeyNotice />
            <Field label="Edge public base URL" value={base} onChange={setBase} hint={`Empty: the installer asks, or uses the host's name on port ${EDGE_PORT}.`} />
            <Field label="Broker URL (where the edge reaches this API)" value={broker} onChange={setBroker} />
            <Field label="Console origin allowed to play from the edge (CORS)" value={cors} onChange={setCors} />
            <Field label="Release host (where the programs come from)" value={releaseBase} onChange={setReleaseBase} />
            <Button className="self-start" onClick={() => downloadText(`install-edge-${installerSlug(done.label)}.sh`, edgeShellInstaller(e, s), "text/x-shellscript")}>
              Download Linux installer
            </Button>
          </div>
          <Button className="self-end" onClick={onClose}>
            Done
          </Button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal open onClose={onClose} title="Register an edge">
      <form
        className="flex flex-col gap-3"
        onSubmit={(ev) => {
          ev.preventDefault();
          if (!busy && label.trim()) submit();
        }}
      >
        <Field label="Label" value={label} onChange={setLabel} placeholder="edge-eu-1" hint="You get a one-time edge token and an installer with the token, the edge-broker URL and the playback public key." />
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={busy || !label.trim()}>
            {busy ? "Registering…" : "Register edge"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function PlatformEdges() {
  const st = useAsync(() => api.platformEdges());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [reg, setReg] = useState(false);
  const [lb, setLb] = useState("nginx");
  const local = useLocalSwitch(() => api.platformLocalEdge(), (v) => api.platformSetLocalEdge(v), ["local edge enabled", "local edge disabled"], "update failed");
  const confirm = useConfirm();
  const { busy, run } = useAction();
  const now = Date.now();
  const hosts = edgeHostList(rows.map((r) => r.public_url));
  const setStatus = async (x: EdgeNode) => {
    const next = x.status === "active" ? "disabled" : "active";
    if ((await run(() => api.platformSetEdgeStatus(x.id, next), next === "active" ? "edge enabled" : "edge disabled", "update failed")) !== undefined) st.reload();
  };
  const remove = async (x: EdgeNode) => {
    if (!(await confirm({ title: "Delete edge?", message: `Delete edge "${x.label}"? Its token is revoked immediately and it can no longer serve playback.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await run(() => api.platformDeleteEdge(x.id), "edge deleted", "delete failed")) !== undefined) st.reload();
  };
  const columns: Column<EdgeNode>[] = [
    {
      key: "label",
      label: "Label",
      sortable: true,
      render: (r) => (
        <span className="inline-flex items-center gap-2">
          <StatusDot status={nodeOnline(r.last_seen_at, now) ? "ok" : "idle"} title={nodeOnline(r.last_seen_at, now) ? "online" : "offline"} />
          {r.label}
        </span>
      ),
    },
    { key: "status", label: "Status", render: (r) => (r.status === "active" ? "Active" : "Disabled") },
    { key: "public_url", label: "Public URL", render: (r) => r.public_url || "-" },
    { key: "version", label: "Version", render: (r) => r.version || "-" },
    { key: "last_seen_at", label: "Last seen", render: (r) => (nodeOnline(r.last_seen_at, now) ? <span className="text-ok">● online</span> : nodeSeen(r.last_seen_at, now)) },
    {
      key: "actions",
      label: "Actions",
      render: (r) => (
        <span className="flex gap-2">
          <Button variant="ghost" disabled={busy} onClick={() => setStatus(r)}>
            {r.status === "active" ? "Disable" : "Enable"}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => remove(r)}>
            Delete
          </Button>
        </span>
      ),
    },
  ];
  return (
    <Page>
      <Head title="Edge & load balancer" sub={`Remote edge nodes (broker mode) - ${rows.length} registered`}>
        <Button onClick={() => setReg(true)}>Register edge</Button>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </Head>
      <Note>
        Edges serve token-gated playback near viewers. In broker mode an edge holds no database, Redis or playback secret: it resolves the AES key and a scoped, short-lived storage token per request from the edge broker, and verifies playback tokens with the playback public key baked into its installer. Register, run the installer, then put the fleet behind the load balancer below.
      </Note>
      <LocalSwitch title="Local edge (this server)" text="When off, the main API server stops serving playback; dedicated edge nodes serve instead." enabled={local.enabled} saving={local.busy} onFlip={local.flip} />
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : !st.loading && rows.length === 0 ? (
        <Panel>
          <p className="text-sm text-muted">No edges registered</p>
        </Panel>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="No edges" />
      )}
      <Panel title="Load balancer config">
        <div className="flex flex-col gap-3">
          <Note>
            Built from the registered edges: least-connection balancing, health checks, TLS placeholders, long media timeouts with buffering off, and the CF-IPCountry header passed through for geography.
          </Note>
          <div className="flex flex-wrap items-end gap-3">
            <SelectField label="Balancer" value={lb} onChange={setLb} options={[["nginx", "nginx (OSS)"], ["haproxy", "HAProxy"]]} />
            <span className="pb-2 text-xs text-muted">{lb === "nginx" ? "nginx OSS: passive health checks (max_fails). Use HAProxy for active /healthz probes." : "HAProxy: active GET /healthz probes per edge."}</span>
          </div>
          <p className="font-mono text-xs">{hostLine(hosts)}</p>
          <Button
            className="self-start"
            onClick={() => (lb === "nginx" ? downloadText("vostrel-edges.nginx.conf", nginxEdgeConfig(hosts)) : downloadText("vostrel-edges.haproxy.cfg", haproxyEdgeConfig(hosts)))}
          >
            {lb === "nginx" ? "Download nginx config" : "Download HAProxy config"}
          </Button>
        </div>
      </Panel>
      {reg && (
        <Register
          onClose={() => {
            setReg(false);
            st.reload();
          }}
        />
      )}
    </Page>
  );
}
