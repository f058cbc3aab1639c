import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Modal, Panel, StatusDot } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { downloadText, installerSlug, registrationDefaults, RELEASE_PUBKEY, workerPowerShellInstaller, workerShellInstaller } from "../../lib/installers";
import { InstallerKeyNotice } from "../../components/InstallerKeyNotice";
import { CopyBox, Field, Head, LoadError, LocalSwitch, Note, Page, useAction, useLocalSwitch } from "../../components/platform";
import { nodeOnline, nodeSeen } from "../logic";
import type { RegisteredNode, WorkerNode } from "../../lib/views";

function Register({ onClose }: { onClose: () => void }) {
  const [label, setLabel] = useState("");
  const [done, setDone] = useState<RegisteredNode>();
  const [broker, setBroker] = useState("");
  const [releaseBase, setReleaseBase] = useState("");
  const { busy, run } = useAction();
  const submit = async () => {
    const r = await run(() => api.platformRegisterWorker(label.trim()), null, "register failed");
    if (r) {
      const d = registrationDefaults(r);
      setBroker(d.brokerUrl);
      setReleaseBase(d.releaseBase);
      setDone(r);
    }
  };
  if (done) {
    const w = { label: String(done.label ?? label), token: String(done.token ?? ""), brokerUrl: broker.trim() };
    const s = { releaseBase: releaseBase.trim() || registrationDefaults(done).releaseBase, releasePubKey: RELEASE_PUBKEY };
    const slug = installerSlug(w.label);
    return (
      <Modal open onClose={onClose} title="Worker registered">
        <div className="flex flex-col gap-3 text-sm">
          <p>
            <span className="font-semibold">Worker provisioned</span> · {w.label}
          </p>
          <p className="rounded border border-warn/50 p-2 text-warn">The broker token below is shown only once. It is baked into the installers, so treat them as secrets too.</p>
          <CopyBox label="Broker token" value={w.token} />
          <div className="rounded border border-line p-3">
            <h3 className="font-semibold">One-command install</h3>
            <Note>The installer downloads and verifies the worker binary, writes its settings and starts it as a service.</Note>
            <InstallerKeyNotice />
            <div className="mt-2 flex flex-col gap-2">
              <Field label="Broker URL (where the worker reaches this API)" value={broker} onChange={setBroker} />
              <Field label="Release host (where the programs come from)" value={releaseBase} onChange={setReleaseBase} />
            </div>
            <div className="mt-2 flex flex-wrap gap-2">
              <Button onClick={() => downloadText(`install-worker-${slug}.sh`, workerShellInstaller(w, s), "text/x-shellscript")}>Download Linux installer</Button>
              <Button variant="ghost" onClick={() => downloadText(`install-worker-${slug}.ps1`, workerPowerShellInstaller(w, s), "text/plain")}>
                Download Windows installer
              </Button>
            </div>
          </div>
          <Button className="self-end" onClick={onClose}>
            Done
          </Button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal open onClose={onClose} title="Register a worker">
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && label.trim()) submit();
        }}
      >
        <Field label="Label" value={label} onChange={setLabel} placeholder="worker-eu-1" hint="You get a one-time broker token and installers. Storage access is granted per job by the broker." />
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={busy || !label.trim()}>
            {busy ? "Registering…" : "Register worker"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function PlatformWorkers() {
  const st = useAsync(() => api.platformWorkers());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [reg, setReg] = useState(false);
  const local = useLocalSwitch(() => api.platformLocalWorker(), (v) => api.platformSetLocalWorker(v), ["local worker enabled", "local worker disabled"], "update failed");
  const confirm = useConfirm();
  const { busy, run } = useAction();
  const now = Date.now();
  const setStatus = async (w: WorkerNode) => {
    const next = w.status === "active" ? "disabled" : "active";
    if ((await run(() => api.platformSetWorkerStatus(w.id, next), next === "active" ? "worker enabled" : "worker disabled", "update failed")) !== undefined) st.reload();
  };
  const remove = async (w: WorkerNode) => {
    if (!(await confirm({ title: "Delete worker?", message: `Delete worker "${w.label}"? Its token is revoked immediately and it can no longer pull jobs.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await run(() => api.platformDeleteWorker(w.id), "worker deleted", "delete failed")) !== undefined) st.reload();
  };
  const columns: Column<WorkerNode>[] = [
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
    { key: "os", label: "OS", render: (r) => r.os || "-" },
    { key: "hostname", label: "Host", render: (r) => r.hostname || "-" },
    { key: "encoder", label: "Encoder", render: (r) => `${r.encoder || "-"}${r.gpu ? " · GPU" : ""}` },
    {
      key: "last_seen_at",
      label: "Last seen",
      render: (r) =>
        nodeOnline(r.last_seen_at, now) ? (
          <span className="inline-flex items-center gap-1 text-ok">
            <StatusDot status="ok" title="online" /> online
          </span>
        ) : (
          nodeSeen(r.last_seen_at, now)
        ),
    },
    { key: "jobs", label: "Jobs", render: (r) => `${r.jobs_done ?? 0}${Number(r.jobs_failed) > 0 ? ` / ${r.jobs_failed} failed` : ""}` },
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
      <Head title="Workers" sub={`Remote transcode workers (broker mode) - ${rows.length} registered`}>
        <Button onClick={() => setReg(true)}>Register worker</Button>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </Head>
      <Note>
        Workers pull transcode jobs from the API over HTTP - no database or Redis on the worker. Each job brings a scoped, short-lived storage token, so a worker has no standing storage access. Registering gives a one-time token and a generated installer.
      </Note>
      <LocalSwitch
        title="Local worker (this server)"
        text="When off, the main API server stops transcoding; remote workers handle jobs. Turn on as an emergency fallback when no remote worker is available."
        enabled={local.enabled}
        saving={local.busy}
        onFlip={local.flip}
      />
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : !st.loading && rows.length === 0 ? (
        <Panel>
          <p className="text-sm text-muted">No workers registered</p>
        </Panel>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="No workers" />
      )}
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
