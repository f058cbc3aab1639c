import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
// Limits are typed in GiB, so the table shows them in the same units.
import { formatRowSize } from "../../lib/format";
import { ApiError } from "../../lib/transport";
import { Button, Modal, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { Badge, Check, Field, Head, LoadError, Note, Page, SelectField, useAction } from "../../components/platform";
import { planHoursForm } from "../logic";
import type { Plan } from "../../lib/views";

const GiB = 1073741824;
const num = (v: string) => {
  const n = Number(v);
  return v.trim() === "" || !Number.isFinite(n) ? 0 : n;
};
const blankOr = (v: string, f: (n: number) => number) => (v.trim() === "" || !Number.isFinite(Number(v)) ? null : f(Number(v)));
const show = (n: unknown, div = 1, round = false) => (n === undefined || n === null ? "" : String(round ? Math.round(Number(n) / div) : Number(n) / div));

// The editor's fields as typed: numbers stay text until saved.
export interface PlanForm {
  name: string;
  label: string;
  hours: string;
  price: string;
  egress: string;
  storage: string;
  sort: string;
  public: boolean;
  kind: string;
  expiry: string;
  maxSize: string;
  overCap: string;
  throttle: string;
  hotlink: boolean;
  grab: boolean;
}
type TextField = { [K in keyof PlanForm]: PlanForm[K] extends string ? K : never }[keyof PlanForm];

export function planBody(p: Partial<Plan>, f: PlanForm, editing: boolean) {
  return {
    name: editing ? (p.name ?? "") : String(f.name).trim(),
    label: String(f.label).trim(),
    transcode_seconds: Math.round(num(f.hours) * 3600),
    price_cents: Math.round(num(f.price) * 100),
    egress_bytes: Math.round(num(f.egress) * GiB),
    storage_bytes: Math.round(num(f.storage) * GiB),
    sort_order: Math.max(0, Math.round(num(f.sort))),
    public: !!f.public,
    kind: f.kind,
    archived: editing ? !!p.archived : false,
    store_expiry_days: blankOr(f.expiry, (n) => n),
    max_file_size: blankOr(f.maxSize, (n) => Math.round(n * 1048576)),
    over_cap_mode: f.overCap,
    throttle_bytes_per_sec: blankOr(f.throttle, (n) => Math.round(n * 1024)),
    hotlink_allowed: !!f.hotlink,
    grab_allowed: !!f.grab,
  };
}

function PlanEditor({ plan, onClose, onSaved }: { plan: Plan | null; onClose: () => void; onSaved: () => void }) {
  const p: Partial<Plan> = plan ?? {};
  const [f, setF] = useState<PlanForm>({
    name: p.name ?? "",
    label: p.label ?? "",
    hours: show(p.transcode_seconds ?? 0, 3600),
    price: show(p.price_cents ?? 0, 100),
    egress: show(p.egress_bytes ?? 0, GiB),
    storage: show(p.storage_bytes ?? 0, GiB),
    sort: String(p.sort_order ?? 0),
    public: !!p.public,
    kind: p.kind ?? "store",
    expiry: show(p.store_expiry_days),
    maxSize: show(p.max_file_size, 1048576, true),
    overCap: p.over_cap_mode ?? "block",
    throttle: show(p.throttle_bytes_per_sec, 1024, true),
    hotlink: !!p.hotlink_allowed,
    grab: !!p.grab_allowed,
  });
  const set =
    <K extends keyof PlanForm>(k: K) =>
    (v: PlanForm[K]) =>
      setF((x) => ({ ...x, [k]: v }));
  const { busy, run } = useAction();
  const save = async () => {
    const body = planBody(p, f, !!plan);
    const r = await run(
      async () => {
        await api.platformUpsertPlan(body);
        await api.platformSetPlanStoreLimits(body.name, body);
        return true;
      },
      "plan saved",
      "save failed",
    );
    if (r) {
      onClose();
      onSaved();
    }
  };
  const n = (label: string, k: TextField, hint?: string, disabled?: boolean) => <Field label={label} type="number" min={0} step="any" value={f[k]} onChange={set(k)} hint={hint} disabled={disabled} />;
  return (
    <Modal open onClose={onClose} title={plan ? `Edit "${plan.name}"` : "New plan"}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <div className="grid gap-3 sm:grid-cols-2">
          <Field label="Name (stable key)" value={f.name} onChange={set("name")} placeholder="studio" hint="lowercase letters, digits, - or _; cannot change after create" disabled={!!plan} />
          <Field label="Label (display name)" value={f.label} onChange={set("label")} placeholder="Studio" />
          {n("Transcode hours / mo", "hours", "0 = unlimited")}
          {n("Price (USD / mo)", "price", "0 = free / not purchasable", p.name === "free")}
          {n("Transfer GiB / mo", "egress", "0 = unlimited")}
          {n("Storage GiB", "storage", "0 = unlimited")}
          {n("Sort order", "sort", "ascending display order")}
          <SelectField label="Plan kind" value={f.kind} onChange={set("kind")} options={[["store", "Store"], ["stream", "Stream"], ["combo", "Combo"]]} />
        </div>
        <Check label="Public (show on landing)" checked={f.public} onChange={set("public")} />
        <h3 className="font-semibold">Store limits (combo plan)</h3>
        <div className="grid gap-3 sm:grid-cols-2">
          {n("Store expiry days", "expiry", "blank = never expire")}
          {n("Max file size MiB", "maxSize", "blank = unlimited")}
          <SelectField label="Over-cap mode" value={f.overCap} onChange={set("overCap")} options={[["block", "Block"], ["throttle", "Throttle"]]} />
          {n("Throttle speed KiB/s", "throttle", "only used when over-cap mode = throttle")}
        </div>
        <div className="flex gap-4">
          <Check label="Hotlink allowed" checked={f.hotlink} onChange={set("hotlink")} />
          <Check label="Grab allowed" checked={f.grab} onChange={set("grab")} />
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={busy}>
            {busy ? "Saving…" : plan ? "Save changes" : "Create plan"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default function PlatformPlans() {
  const st = useAsync(() => api.platformPlans());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [editing, setEditing] = useState<Plan | null | undefined>(undefined);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const confirm = useConfirm();
  const { busy, run, toast } = useAction();
  const archive = async (p: Plan) => {
    if ((await run(() => api.platformUpsertPlan({ ...p, archived: !p.archived }), p.archived ? "unarchived" : "archived", "save failed")) !== undefined) st.reload();
  };
  const remove = async (p: Plan) => {
    if (p.name === "free") return toast({ kind: "fail", message: "the free plan cannot be deleted" });
    if (!(await confirm({ title: "Delete plan?", message: `Delete plan "${p.label || p.name}"?`, confirmLabel: "Delete", danger: true }))) return;
    try {
      await api.platformDeletePlan(p.name);
      toast({ kind: "ok", message: `"${p.name}" deleted` });
      st.reload();
    } catch (e) {
      const m = e instanceof ApiError && e.status === 409 ? "Plan is in use by tenants - archive it, or bulk-move tenants off it first." : e instanceof Error && e.message ? e.message : "delete failed";
      toast({ kind: "fail", message: m });
    }
  };
  const move = async () => {
    const q = from ? `Move all tenants on "${from}" to "${to}"?` : `Move all tenants to "${to}"?`;
    if (!(await confirm({ title: "Move tenants?", message: q, confirmLabel: "Move", danger: true }))) return;
    if ((await run(() => api.platformBulkSetPlan(from || undefined, to), (r) => `moved ${r?.changed ?? 0} tenant(s) to ${r?.to_plan ?? to}`, "bulk change failed")) !== undefined) st.reload();
  };
  const opts = rows.map((p) => [p.name, p.label || p.name] as [string, string]);
  const columns: Column<Plan>[] = [
    {
      key: "name",
      label: "Name",
      sortable: true,
      render: (r) => (
        <span className="inline-flex flex-wrap items-center gap-1">
          <span className="font-mono">{r.name}</span>
          {r.public && <Badge tone="ok">Public</Badge>}
          {r.archived && <Badge tone="warn">Archived</Badge>}
          <span className="text-xs text-muted">{r.kind ?? "store"}</span>
        </span>
      ),
    },
    { key: "label", label: "Label", render: (r) => r.label || "-" },
    { key: "price_cents", label: "Price (USD)", render: (r) => (r.price_cents > 0 ? `$${(r.price_cents / 100).toFixed(2)}` : "free") },
    { key: "transcode_seconds", label: "Transcode", render: (r) => planHoursForm(r.transcode_seconds) },
    { key: "egress_bytes", label: "Egress / mo", render: (r) => (r.egress_bytes > 0 ? formatRowSize(r.egress_bytes) : "∞") },
    { key: "storage_bytes", label: "Storage", render: (r) => (r.storage_bytes > 0 ? formatRowSize(r.storage_bytes) : "∞") },
    {
      key: "actions",
      label: "Actions",
      render: (r) => (
        <span className="flex gap-2">
          <Button variant="ghost" onClick={() => setEditing(r)}>
            Edit
          </Button>
          {r.name !== "free" && (
            <>
              <Button variant="ghost" onClick={() => archive(r)}>
                {r.archived ? "Unarchive" : "Archive"}
              </Button>
              <Button variant="ghost" onClick={() => remove(r)}>
                Delete
              </Button>
            </>
          )}
        </span>
      ),
    },
  ];
  return (
    <Page>
      <Head title="Plans" sub={`plan catalog · ${rows.length} total · add as many as you like`}>
        <Button onClick={() => setEditing(null)}>New plan</Button>
      </Head>
      <Note>
        Define any number of billing plans. Each plan's quota limits (0 = unlimited) and USD price are yours to set; per-currency prices are set in Payments → Pricing. A plan with a price &gt; 0 is purchasable. Deleting a plan is blocked while tenants are on it - archive it, or bulk-move tenants first.
      </Note>
      {st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO PLANS" />}
      <Panel title="Bulk plan change">
        <Note>Move every tenant currently on one plan to another - e.g. to retire a plan before deleting it.</Note>
        <div className="mt-2 flex flex-wrap items-end gap-2">
          <SelectField label="From plan" value={from} onChange={setFrom} options={[["", "- any -"], ...opts]} />
          <span aria-hidden className="pb-2">
            →
          </span>
          <SelectField label="To plan" value={to} onChange={setTo} options={[["", "- select -"], ...opts]} />
          <Button disabled={busy || !to || to === from} onClick={move}>
            {busy ? "Moving…" : "Apply"}
          </Button>
        </div>
      </Panel>
      {editing !== undefined && <PlanEditor plan={editing} onClose={() => setEditing(undefined)} onSaved={st.reload} />}
    </Page>
  );
}
