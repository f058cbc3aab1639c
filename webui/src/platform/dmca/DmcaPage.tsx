import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Modal } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { shortDateTime } from "../../lib/dates";
import { Field, Head, LoadError, Loading, Note, Page, useAction } from "../../components/platform";
import type { DmcaReport, DmcaTakedown } from "../../lib/views";

const assetOf = (r: { asset_name?: string; asset_id: string }) => r.asset_name || String(r.asset_id ?? "").slice(0, 8);
const EMPTY = { tenant_id: "", asset_id: "", complainant: "", reason: "" };

export default function PlatformDmca() {
  const st = useAsync(() => api.platformDmca());
  const reports = useAsync(() => api.platformDmcaReports());
  const rows = Array.isArray(st.data) ? st.data : [];
  const reps = Array.isArray(reports.data) ? reports.data : [];
  const [open, setOpen] = useState(false);
  const [f, setF] = useState(EMPTY);
  const confirm = useConfirm();
  const { busy, run, toast } = useAction();
  const file = async () => {
    const b = { tenant_id: f.tenant_id.trim(), asset_id: f.asset_id.trim(), complainant: f.complainant.trim(), reason: f.reason.trim() };
    if (!b.tenant_id || !b.asset_id || !b.reason) return toast({ kind: "fail", message: "Tenant ID, asset ID and reason are required" });
    const r = await run(() => api.platformCreateDmca(b), (x) => `"${x?.asset_name ?? b.asset_id}" taken down; owner notified`, "takedown failed");
    if (r !== undefined) {
      setOpen(false);
      setF(EMPTY);
      st.reload();
    }
  };
  const revert = async (t: DmcaTakedown) => {
    if (!(await confirm({ title: "Revert takedown?", message: `Re-enable "${assetOf(t)}" and notify the tenant it has been restored?`, confirmLabel: "Revert" }))) return;
    if ((await run(() => api.platformRevertDmca(t.id), "takedown reverted; asset restored", "revert failed")) !== undefined) st.reload();
  };
  const dismiss = async (r: DmcaReport) => {
    if ((await run(() => api.platformDismissDmcaReport(r.id), "report dismissed", "dismiss failed")) !== undefined) reports.reload();
  };
  const fromReport = (r: DmcaReport) => {
    setF({ tenant_id: r.tenant_id ?? "", asset_id: r.asset_id ?? "", reason: r.reason ?? "", complainant: r.reporter || "public report" });
    setOpen(true);
  };
  const cols: Column<DmcaTakedown>[] = [
    { key: "created_at", label: "When", render: (r) => shortDateTime(r.created_at) },
    { key: "asset", label: "Asset", render: assetOf },
    { key: "tenant_name", label: "Tenant", render: (r) => r.tenant_name || "-" },
    { key: "complainant", label: "Complainant", render: (r) => r.complainant || "-" },
    { key: "reason", label: "Reason", render: (r) => <span className="block max-w-[16rem] truncate" title={r.reason}>{r.reason}</span> },
    { key: "status", label: "Status", render: (r) => (r.status === "active" ? "Taken down" : "Reverted") },
    {
      key: "act",
      label: "Actions",
      render: (r) =>
        r.status === "active" ? (
          <Button variant="ghost" disabled={busy} onClick={() => revert(r)}>
            Revert
          </Button>
        ) : null,
    },
  ];
  const repCols: Column<DmcaReport>[] = [
    { key: "created_at", label: "When", render: (r) => shortDateTime(r.created_at) },
    { key: "asset", label: "Asset", render: assetOf },
    { key: "tenant_name", label: "Tenant", render: (r) => r.tenant_name || "-" },
    { key: "reporter", label: "Reporter", render: (r) => r.reporter || "-" },
    { key: "reason", label: "Reason", render: (r) => <span className="block max-w-[16rem] truncate" title={r.reason}>{r.reason}</span> },
    { key: "status", label: "Status", render: (r) => r.status || "open" },
    {
      key: "act",
      label: "Actions",
      render: (r) => (
        <span className="flex gap-2">
          <Button variant="ghost" onClick={() => fromReport(r)}>
            File takedown
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => dismiss(r)}>
            Dismiss
          </Button>
        </span>
      ),
    },
  ];
  return (
    <Page>
      <Head title="DMCA takedowns" sub={`Copyright takedowns - ${rows.length} recorded`}>
        <Button variant="danger" onClick={() => setOpen(true)}>
          File takedown
        </Button>
      </Head>
      <Note>
        Filing a takedown immediately disables the asset (playback + embedding are blocked) and emails the owning tenant's owner with the reason. Reverting re-enables it and notifies them again.
      </Note>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : st.loading && !st.data ? (
        <Loading />
      ) : rows.length === 0 ? (
        <p className="text-sm text-muted">No takedowns recorded</p>
      ) : (
        <DataTable columns={cols} rows={rows} emptyText="No takedowns" />
      )}
      <section className="flex flex-col gap-2">
        <h2 className="font-semibold">Public reports</h2>
        <p className="font-mono text-xs text-muted">Unvetted abuse reports from public file pages - {reps.length} in queue</p>
        {reps.length === 0 ? <p className="text-sm text-muted">No public reports</p> : <DataTable columns={repCols} rows={reps} />}
      </section>
      <Modal open={open} onClose={() => setOpen(false)} title="File a DMCA takedown">
        <div className="flex flex-col gap-3">
          <Field label="Tenant ID" value={f.tenant_id} onChange={(v) => setF({ ...f, tenant_id: v })} placeholder="tenant uuid (from the asset's tenant)" />
          <Field label="Asset ID" value={f.asset_id} onChange={(v) => setF({ ...f, asset_id: v })} placeholder="asset uuid to take down" />
          <Field label="Complainant (optional)" value={f.complainant} onChange={(v) => setF({ ...f, complainant: v })} placeholder="who filed the notice (name / email / org)" />
          <Field label="Reason / notice details" rows={5} value={f.reason} onChange={(v) => setF({ ...f, reason: v })} placeholder="Describe the copyright claim / notice." />
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setOpen(false)}>
              Cancel
            </Button>
            <Button variant="danger" disabled={busy} onClick={file}>
              {busy ? "Filing…" : "Take down + notify owner"}
            </Button>
          </div>
        </div>
      </Modal>
    </Page>
  );
}
