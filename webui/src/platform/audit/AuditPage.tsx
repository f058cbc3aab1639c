import { useState, type FormEvent } from "react";
import { useSearchParams } from "react-router";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { Tabs } from "../../components/Tabs";
import { Badge, Field, Head, LoadError, Page, SelectField, useAction } from "../../components/platform";
import { deviceLabel } from "../logic";
import type { PlatformAuditEvent, PlatformOwnAuditEvent } from "../../lib/views";

const when = (s: string | null) => {
  if (!s) return "-";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? "-" : d.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
};
const dash = (v: unknown) => (v === undefined || v === null || v === "" ? "-" : String(v));

const tenantCols: Column<PlatformAuditEvent>[] = [
  { key: "created_at", label: "When", sortable: true, render: (r) => when(r.created_at) },
  { key: "action", label: "Action", render: (r) => <span className="font-mono text-xs">{r.action}</span> },
  {
    key: "actor_email",
    label: "User",
    render: (r) =>
      r.actor_email ? (
        <span className="flex flex-col">
          <span className="inline-flex items-center gap-1">
            {r.actor_name || r.actor_email} {r.actor_role && <Badge>{r.actor_role}</Badge>}
          </span>
          {r.actor_name && <span className="text-xs text-muted">{r.actor_email}</span>}
        </span>
      ) : (
        "-"
      ),
  },
  { key: "tenant_name", label: "Tenant", render: (r) => dash(r.tenant_name) },
  { key: "target", label: "Target", render: (r) => <span className="font-mono text-xs">{dash(r.target)}</span> },
  { key: "ip", label: "IP", render: (r) => dash(r.ip) },
  { key: "user_agent", label: "Device", render: (r) => <span title={r.user_agent || undefined}>{deviceLabel(r.user_agent)}</span> },
];

const ownCols: Column<PlatformOwnAuditEvent>[] = [
  { key: "created_at", label: "When", sortable: true, render: (r) => when(r.created_at) },
  { key: "action", label: "Action", render: (r) => <span className="font-mono text-xs">{r.action}</span> },
  { key: "actor_email", label: "Admin", render: (r) => dash(r.actor_email ?? r.admin_email) },
  { key: "target", label: "Target", render: (r) => dash(r.target) },
  { key: "ip", label: "IP", render: (r) => dash(r.ip) },
];

function FilterForm({ fields, onApply, applied, onClear }: { fields: React.ReactNode; onApply: () => void; applied: boolean; onClear: () => void }) {
  return (
    <form
      className="flex flex-wrap items-end gap-2"
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        onApply();
      }}
    >
      {fields}
      <Button type="submit">Search</Button>
      {applied && (
        <Button variant="ghost" onClick={onClear}>
          Clear
        </Button>
      )}
    </form>
  );
}

function OwnTab() {
  const [form, setForm] = useState("");
  const [action, setAction] = useState("");
  const st = useAsync(() => api.platformOwnAudit(action || undefined), [action]);
  const rows = Array.isArray(st.data) ? st.data : [];
  return (
    <div className="flex flex-col gap-3">
      <p className="font-mono text-xs text-muted">Your own super-admin actions · {rows.length} shown</p>
      <FilterForm
        fields={<Field label="Action contains" value={form} onChange={setForm} placeholder="platform.worker" />}
        onApply={() => setAction(form.trim())}
        applied={action !== ""}
        onClear={() => {
          setForm("");
          setAction("");
        }}
      />
      {st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <DataTable columns={ownCols} rows={rows} loading={st.loading && !st.data} emptyText="No platform actions" />}
    </div>
  );
}

export default function PlatformAudit() {
  const [params] = useSearchParams();
  const actor0 = params.get("actor") ?? "";
  const [form, setForm] = useState({ actor: actor0, action: "" });
  const [filter, setFilter] = useState({ actor: actor0.trim(), action: "" });
  const [days, setDays] = useState("60");
  const st = useAsync(() => api.platformAudit({ actor: filter.actor || undefined, action: filter.action || undefined }), [filter.actor, filter.action]);
  const rows = Array.isArray(st.data) ? st.data : [];
  const confirm = useConfirm();
  const { busy, run, toast } = useAction();
  const purge = async () => {
    const n = parseInt(days, 10);
    if (!(n >= 7)) {
      toast({ kind: "fail", message: "Retention must be at least 7 days" });
      return;
    }
    const ok = await confirm({
      title: "Purge old audit logs?",
      message: `Permanently delete all tenant audit events older than ${n} days. This cannot be undone.`,
      confirmLabel: "Purge",
      danger: true,
    });
    if (!ok) return;
    if ((await run(() => api.platformPurgeAudit(n), (r) => `${r?.deleted ?? 0} audit events purged`, "purge failed")) !== undefined) st.reload();
  };
  const tenantTab = (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <p className="font-mono text-xs text-muted">Every privileged action across all tenants · {rows.length} shown</p>
        <div className="flex items-end gap-2">
          <SelectField label="Delete older than" value={days} onChange={setDays} options={[["30", "30 days"], ["60", "60 days"], ["90", "90 days"], ["180", "180 days"], ["365", "1 year"]]} />
          <Button variant="danger" disabled={busy} onClick={purge}>
            {busy ? "Purging…" : "Purge"}
          </Button>
        </div>
      </div>
      <FilterForm
        fields={
          <>
            <Field label="Actor (user id)" value={form.actor} onChange={(v) => setForm({ ...form, actor: v })} placeholder="user uuid" />
            <Field label="Action contains" value={form.action} onChange={(v) => setForm({ ...form, action: v })} placeholder="auth.login" />
          </>
        }
        onApply={() => setFilter({ actor: form.actor.trim(), action: form.action.trim() })}
        applied={filter.actor !== "" || filter.action !== ""}
        onClear={() => {
          setForm({ actor: "", action: "" });
          setFilter({ actor: "", action: "" });
        }}
      />
      {st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <DataTable columns={tenantCols} rows={rows} loading={st.loading && !st.data} emptyText="No audit events" />}
    </div>
  );
  return (
    <Page>
      <Head title="Audit" sub="Tenant actions + your own platform-owner actions" />
      <Tabs
        tabs={[
          { id: "tenant", label: "Tenant actions", content: tenantTab },
          { id: "own", label: "My platform actions", content: <OwnTab /> },
        ]}
      />
    </Page>
  );
}
