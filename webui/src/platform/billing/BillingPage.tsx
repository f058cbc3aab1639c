import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync, usePaged } from "../../hooks/data";
import { Panel, StatusDot } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { Pager } from "../../components/Pager";
import { formatMoney } from "../../lib/money";
import { dateOnly } from "../../lib/dates";
import { Bars, Head, LoadError, Page, Stat, WindowSelect } from "../../components/platform";
import { monthLabel } from "../logic";
import type { MonthRevenue, PlatformInvoice } from "../../lib/views";

const dot = (s: string) => (s === "paid" ? "ok" : s === "pending" ? "queued" : s === "failed" ? "failed" : "idle");

export function paidByCurrency(rows: MonthRevenue[]): { currency: string; cents: number; count: number }[] {
  const out: { currency: string; cents: number; count: number }[] = [];
  for (const r of rows) {
    let e = out.find((x) => x.currency === r.currency);
    if (!e) out.push((e = { currency: r.currency, cents: 0, count: 0 }));
    e.cents += Number(r.paid_cents ?? 0);
    e.count += Number(r.paid_count ?? 0);
  }
  return out;
}

const invoiceCols: Column<PlatformInvoice>[] = [
  { key: "tenant_name", label: "Tenant", render: (r) => r.tenant_name || "-" },
  { key: "plan", label: "Plan" },
  { key: "amount_cents", label: "Amount", render: (r) => formatMoney(Number(r.amount_cents ?? 0), r.currency) },
  { key: "gateway", label: "Gateway" },
  {
    key: "status",
    label: "Status",
    render: (r) => (
      <span className="inline-flex items-center gap-2">
        <StatusDot status={dot(r.status)} /> {r.status}
      </span>
    ),
  },
  { key: "created_at", label: "Created", render: (r) => dateOnly(r.created_at) || "-" },
  { key: "paid_at", label: "Paid", render: (r) => dateOnly(r.paid_at) || "-" },
];

function Invoices() {
  const pg = usePaged(
    (limit, offset) =>
      api.platformBillingInvoices(limit, offset).then(
        (r) => (Array.isArray(r?.invoices) ? r.invoices : []),
        () => [],
      ),
    50,
  );
  return (
    <Panel title="Invoice history">
      <div className="flex flex-col gap-2">
        <DataTable columns={invoiceCols} rows={pg.rows} loading={pg.loading && pg.rows.length === 0 && pg.page === 0} emptyText="No invoices" />
        <Pager page={pg.page} hasPrev={pg.hasPrev} hasNext={pg.hasNext} onPrev={pg.prev} onNext={pg.next} rows={pg.rows.length} pageSize={pg.pageSize} />
      </div>
    </Panel>
  );
}

export default function PlatformBilling() {
  const [months, setMonths] = useState(12);
  const st = useAsync(() => api.platformBillingOverview(months), [months]);
  const d = st.data;
  const rev = d?.revenue_by_month ?? [];
  const totals = paidByCurrency(rev);
  const paidCount = totals.reduce((a, t) => a + t.count, 0);
  const pending = (d?.status_counts ?? []).find((s) => s.status === "pending");
  const est = d?.estimated_monthly?.by_currency ?? [];
  const paying = d?.paying_tenants_by_month ?? [];
  const basis = d?.estimated_monthly?.basis;
  return (
    <Page>
      <Head title="Billing" sub="Revenue, earnings and the full invoice history across all tenants.">
        <WindowSelect value={months} onChange={setMonths} options={[[6, "Last 6 months"], [12, "Last 12 months"], [24, "Last 24 months"]]} />
      </Head>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : (
        <>
          <div className="grid grid-cols-2 gap-3 lg:grid-cols-4">
            <Stat label={`Total paid (${months}mo)`} value={!d ? "…" : totals.length ? totals.map((t) => formatMoney(t.cents, t.currency)).join(" · ") : "-"} sub={paidCount > 0 ? `${paidCount} invoices` : undefined} />
            <Stat label="Pending" value={pending ? pending.count : 0} sub={pending ? "awaiting payment" : undefined} />
            <Stat label="Est. monthly" value={!d ? "…" : est.length ? est.map((e) => formatMoney(e.cents, e.currency)).join(" · ") : "-"} sub={basis ? (basis === "last_30d" ? "trailing 30 days" : basis) : undefined} />
            <Stat label="Paying tenants" value={paying.length ? paying[paying.length - 1].tenants : 0} sub="latest month" />
          </div>
          <div className="grid gap-4 lg:grid-cols-3">
            <Panel title="Invoices by status">
              {(d?.status_counts ?? []).length === 0 ? (
                <p className="text-sm text-muted">No invoices yet</p>
              ) : (
                <ul className="flex flex-col gap-1 text-sm">
                  {(d?.status_counts ?? []).map((s) => (
                    <li key={s.status} className="flex items-center gap-2">
                      <StatusDot status={dot(s.status)} /> {s.status} <span className="ml-auto font-mono">{s.count}</span>
                    </li>
                  ))}
                </ul>
              )}
            </Panel>
            <Panel title="Paid revenue by month">
              {totals.length === 0 ? (
                <p className="text-sm text-muted">No revenue in range</p>
              ) : (
                totals.map((t) => {
                  const series = rev.filter((r) => r.currency === t.currency);
                  return (
                    <div key={t.currency} className="mb-3">
                      <div className="flex justify-between text-sm">
                        <span className="font-mono">{t.currency}</span>
                        <span>{formatMoney(t.cents, t.currency)}</span>
                      </div>
                      <Bars
                        label={`${t.currency} revenue by month`}
                        points={series.map((r) => ({ key: r.month, value: Number(r.paid_cents ?? 0), tip: `${monthLabel(r.month)}: ${formatMoney(Number(r.paid_cents ?? 0), r.currency)} · ${r.paid_count ?? 0} paid` }))}
                      />
                      <div className="flex justify-between font-mono text-xs text-muted">
                        <span>{monthLabel(series[0].month)}</span>
                        <span>{monthLabel(series[series.length - 1].month)}</span>
                      </div>
                    </div>
                  );
                })
              )}
            </Panel>
            <Panel title="Paying tenants per month">
              {paying.length === 0 ? (
                <p className="text-sm text-muted">No paying tenants in range</p>
              ) : (
                <>
                  <div className="mb-2 text-xl font-bold">{paying[paying.length - 1].tenants}</div>
                  <Bars label="Paying tenants per month" points={paying.map((p) => ({ key: p.month, value: Number(p.tenants ?? 0), tip: `${monthLabel(p.month)}: ${p.tenants} paying` }))} />
                </>
              )}
            </Panel>
          </div>
        </>
      )}
      <Invoices />
    </Page>
  );
}
