import { useMemo, useState } from "react";
import { Link } from "react-router";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button } from "../../components/kit";
import { Badge, Head, Page, TEXT, useAction } from "../../components/platform";
import { bulkTargets, filterTenants, planOf, type TenantRow } from "../logic";

const created = (s?: string) => (s ? new Date(s).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }) : "-");
const sel = "rounded-md border border-line bg-bg px-2 py-1.5 text-sm";

export default function PlatformTenants() {
  const st = useAsync(() => api.platformTenants());
  const rows: TenantRow[] = Array.isArray(st.data) ? st.data : [];
  const [search, setSearch] = useState("");
  const [plan, setPlan] = useState("");
  const [status, setStatus] = useState("");
  const [binding, setBinding] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const { busy, run } = useAction();
  const shown = useMemo(() => filterTenants(rows, { search, plan, status, binding }), [rows, search, plan, status, binding]);
  const plans = useMemo(() => [...new Set(rows.map(planOf))].sort(), [rows]);
  const allOn = shown.length > 0 && shown.every((t) => selected.has(t.id));
  const toggle = (id: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  const toggleAll = () =>
    setSelected((s) => {
      const n = new Set(s);
      for (const t of shown) {
        if (allOn) n.delete(t.id);
        else n.add(t.id);
      }
      return n;
    });
  const bulk = async (bound: boolean) => {
    const ids = bulkTargets(selected, shown);
    if (busy || ids.length === 0) return;
    if (!window.confirm(`Make playback ${bound ? "IP-BOUND" : "UNBOUND"} for ${ids.length} selected tenant(s)?`)) return;
    const r = await run(() => api.platformBulkSetCapability("ip_unbound_playback", !bound, ids), (x) => `${x?.updated ?? 0} tenants updated`, "bulk change failed");
    if (r !== undefined) {
      setSelected(new Set());
      st.reload();
    }
  };
  const visibleSelected = bulkTargets(selected, shown).length;
  return (
    <Page>
      <Head title="Tenants" sub={`${shown.length} of ${rows.length} tenants`}>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </Head>
      <div className="flex flex-wrap items-center gap-2">
        <input aria-label="Search tenants" placeholder="Search name or slug…" value={search} onChange={(e) => setSearch(e.target.value)} className={`${sel} w-64`} />
        <select aria-label="Plan filter" value={plan} onChange={(e) => setPlan(e.target.value)} className={sel}>
          <option value="">Plan: any</option>
          {plans.map((p) => (
            <option key={p} value={p}>
              Plan: {p}
            </option>
          ))}
        </select>
        <select aria-label="Status filter" value={status} onChange={(e) => setStatus(e.target.value)} className={sel}>
          <option value="">Status: any</option>
          <option value="active">Status: active</option>
          <option value="suspended">Status: suspended</option>
        </select>
        <select aria-label="Playback binding filter" value={binding} onChange={(e) => setBinding(e.target.value)} className={sel}>
          <option value="">IP: any</option>
          <option value="bound">IP-bound</option>
          <option value="unbound">Unbound</option>
        </select>
        <Button
          variant="ghost"
          onClick={() => {
            setSearch("");
            setPlan("");
            setStatus("");
            setBinding("");
          }}
        >
          Reset
        </Button>
      </div>
      {selected.size > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-lg border border-accent/40 bg-surface p-2 text-sm">
          <span className="font-mono">{selected.size} selected</span>
          {visibleSelected !== selected.size && <span className="text-xs text-muted">({visibleSelected} shown)</span>}
          <span className="ml-2 text-muted">Set playback:</span>
          <Button variant="ghost" disabled={busy || visibleSelected === 0} onClick={() => bulk(true)}>
            IP-bound
          </Button>
          <Button variant="ghost" disabled={busy || visibleSelected === 0} onClick={() => bulk(false)}>
            Unbound
          </Button>
          <Button variant="ghost" onClick={() => setSelected(new Set())}>
            Clear
          </Button>
        </div>
      )}
      {st.error && (
        <p role="alert" className="text-sm text-fail">
          ✗ {st.error}
        </p>
      )}
      <div className="overflow-x-auto rounded-lg border border-line">
        <table className="w-full text-sm">
          <thead className="bg-surface-2 font-mono text-xs uppercase tracking-wider text-muted">
            <tr>
              <th scope="col" className="w-8 px-3 py-2">
                <input type="checkbox" aria-label="Select all shown tenants" checked={allOn} onChange={toggleAll} />
              </th>
              {["Name", "Slug", "Plan", "Status", "Playback", "Created"].map((h) => (
                <th key={h} scope="col" className="px-3 py-2 text-left font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 ? (
              <tr>
                <td colSpan={7} className="px-3 py-6 text-center font-mono text-xs text-muted">
                  {st.loading ? "Loading…" : "No tenants match the filters"}
                </td>
              </tr>
            ) : (
              shown.map((t) => (
                <tr key={t.id} className="border-t border-line hover:bg-surface-2">
                  <td className="px-3 py-2">
                    <input type="checkbox" aria-label={`Select ${t.name}`} checked={selected.has(t.id)} onChange={() => toggle(t.id)} />
                  </td>
                  <td className="px-3 py-2">
                    <Link to={`/platform/tenants/${encodeURIComponent(t.id)}`} className="font-medium text-accent hover:underline">
                      {t.name}
                    </Link>
                  </td>
                  <td className="px-3 py-2 font-mono text-xs">{t.slug}</td>
                  <td className="px-3 py-2">{planOf(t)}</td>
                  <td className={`px-3 py-2 ${t.status === "active" ? TEXT.ok : t.status === "suspended" ? TEXT.fail : ""}`}>{t.status}</td>
                  <td className="px-3 py-2">
                    <Badge tone={t.ip_bound === false ? "warn" : "ok"}>{t.ip_bound === false ? "Unbound" : "IP-bound"}</Badge>
                  </td>
                  <td className="px-3 py-2 text-muted">{created(t.created_at)}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
    </Page>
  );
}
