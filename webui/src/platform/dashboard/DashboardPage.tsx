import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Panel, StatusDot } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { dateTime } from "../../lib/dates";
import { BarList, Bars, Head, LoadError, Page, Stat, WindowSelect } from "../../components/platform";
import { compact } from "../logic";
import type { Dashboard, KeyCount, Signup } from "../../lib/views";

export const WINDOWS: [number, string][] = [
  [7, "Last 7 days"],
  [30, "Last 30 days"],
  [90, "Last 90 days"],
  [365, "Last year"],
];

export function signupDot(status: string): string {
  return status === "active" || status === "ready" ? "ok" : status === "suspended" ? "failed" : "idle";
}

export const signupColumns: Column<Signup>[] = [
  { key: "tenant_name", label: "Tenant" },
  { key: "slug", label: "Slug" },
  {
    key: "status",
    label: "Status",
    render: (r) => (
      <span className="inline-flex items-center gap-2">
        <StatusDot status={signupDot(r.status)} /> {r.status}
      </span>
    ),
  },
  { key: "created_at", label: "Created", align: "right", render: (r) => dateTime(r.created_at) },
];

export function DayBars<T extends { day: string }>({ title, series, field }: { title: string; series: T[] | undefined; field: keyof T & string }) {
  const list = series ?? [];
  const total = list.reduce((a, p) => a + Number(p[field] ?? 0), 0);
  return (
    <Panel title={title}>
      {list.length === 0 ? (
        <p className="text-sm text-muted">No data in range</p>
      ) : (
        <>
          <div className="mb-2 text-xl font-bold">{compact(total)}</div>
          <Bars
            label={title}
            points={list.map((p) => ({ key: p.day, value: Number(p[field] ?? 0), tip: `${new Date(p.day).toLocaleDateString()}: ${p[field] ?? 0}` }))}
          />
        </>
      )}
    </Panel>
  );
}

const kv = (l: KeyCount[] | undefined) => (l ?? []).map((x) => ({ key: String(x.key), value: Number(x.count ?? 0) }));

export default function PlatformDashboard() {
  const [days, setDays] = useState(30);
  const st = useAsync(() => api.platformDashboard(days), [days]);
  const d = st.data;
  const c = d?.counts;
  const plays = (d?.plays_timeseries ?? []).reduce((a, p) => a + Number(p.plays ?? 0), 0);
  const rev = d?.revenue_by_currency ?? [];
  const revText = rev.length ? rev.map((r) => `${(r.cents / 100).toLocaleString(undefined, { maximumFractionDigits: 0 })} ${r.currency}`).join(" · ") : "-";
  const count = (k: keyof NonNullable<Dashboard["counts"]>) => (d === undefined ? "…" : c ? compact(c[k]) : "0");
  return (
    <Page>
      <Head title="Dashboard" sub="Platform-wide health, growth and revenue at a glance.">
        <WindowSelect value={days} onChange={setDays} options={WINDOWS} />
      </Head>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : (
        <>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-3 xl:grid-cols-6">
            <Stat label="Tenants" value={count("tenants")} sub={c ? `${compact(c.active_tenants)} active` : undefined} />
            <Stat label="Users" value={count("users")} sub={c ? `${compact(c.active_users)} active (7d)` : undefined} />
            <Stat label="Assets" value={count("assets")} />
            <Stat label="Storage" value={d === undefined ? "…" : c ? formatBytes(c.storage_bytes) : "-"} />
            <Stat label={`Plays (${days}d)`} value={compact(plays)} />
            <Stat label="Revenue" value={d === undefined ? "-" : revText} sub={d?.active_subscriptions !== undefined ? `${d.active_subscriptions} active subs` : undefined} />
          </div>
          <div className="grid gap-3 md:grid-cols-2">
            <DayBars title="Tenant signups" series={d?.signups_timeseries} field="count" />
            <DayBars title="Plays" series={d?.plays_timeseries} field="plays" />
          </div>
          <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-4">
            {(
              [
                ["Tenants by status", "tenants_by_status"],
                ["Users by role", "users_by_role"],
                ["Assets by status", "assets_by_status"],
                ["Jobs by status", "jobs_by_status"],
              ] as const
            ).map(([t, k]) => (
              <Panel key={k} title={t}>
                <BarList rows={kv(d?.[k])} empty="No data" fmt={compact} />
              </Panel>
            ))}
          </div>
          {(rev.length > 0 || d?.pending_invoices !== undefined) && (
            <Panel title="Revenue & billing">
              <div className="flex flex-wrap gap-6">
                {rev.map((r) => (
                  <div key={r.currency}>
                    <div className="font-mono text-xs text-muted">
                      {r.currency} paid ({days}d)
                    </div>
                    <div className="text-xl font-bold">
                      {(r.cents / 100).toLocaleString()} {r.currency}
                    </div>
                    <div className="text-xs text-muted">{r.count} invoices</div>
                  </div>
                ))}
                <div>
                  <div className="font-mono text-xs text-muted">Pending invoices</div>
                  <div className="text-xl font-bold">{d?.pending_invoices ?? 0}</div>
                </div>
                <div>
                  <div className="font-mono text-xs text-muted">Active subscriptions</div>
                  <div className="text-xl font-bold">{d?.active_subscriptions ?? 0}</div>
                </div>
              </div>
            </Panel>
          )}
          <section className="flex flex-col gap-2">
            <h2 className="font-semibold">Recent signups</h2>
            <DataTable columns={signupColumns} rows={d?.recent_signups ?? []} loading={st.loading && !d} emptyText="No tenants yet" />
          </section>
        </>
      )}
    </Page>
  );
}
