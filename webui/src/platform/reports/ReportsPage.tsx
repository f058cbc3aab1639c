import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Panel } from "../../components/kit";
import { DataTable } from "../../components/DataTable";
import { Tabs } from "../../components/Tabs";
import { dateTime } from "../../lib/dates";
import { BarList, Head, LoadError, Page, Stat, WindowSelect } from "../../components/platform";
import { compact } from "../logic";
import type { KeyPlays } from "../../lib/views";

const WINDOWS: [number, string][] = [
  [7, "Last 7 days"],
  [30, "Last 30 days"],
  [90, "Last 90 days"],
  [365, "Last year"],
];

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="font-semibold">{title}</h2>
      {children}
    </section>
  );
}

function PlaysTab({ days }: { days: number }) {
  const st = useAsync(() => api.platformReportPlays(days), [days]);
  const d = st.data;
  if (st.error) return <LoadError error={st.error} onRetry={st.reload} />;
  const kv = (l: KeyPlays[] | undefined) => (l ?? []).map((x) => ({ key: String(x.key), value: Number(x.plays ?? 0) }));
  return (
    <div className="flex flex-col gap-4">
      <div className="grid gap-3 md:grid-cols-2">
        <Panel title="By country">
          <BarList rows={kv(d?.by_country)} empty="No data in range" fmt={compact} />
        </Panel>
        <Panel title="By device">
          <BarList rows={kv(d?.by_device)} empty="No data in range" fmt={compact} />
        </Panel>
      </div>
      <Section title="Top tenants by plays">
        <DataTable
          columns={[
            { key: "tenant_name", label: "Tenant" },
            { key: "plays", label: "Plays", align: "right" },
            { key: "watch_seconds", label: "Watch time", align: "right", render: (r) => `${Math.round(Number(r.watch_seconds ?? 0) / 60)} min` },
          ]}
          rows={d?.top_tenants ?? []}
          loading={st.loading && !d}
          emptyText="No plays in range"
        />
      </Section>
    </div>
  );
}

function TenantsTab({ days }: { days: number }) {
  const st = useAsync(() => api.platformReportTenants(days), [days]);
  const d = st.data;
  if (st.error) return <LoadError error={st.error} onRetry={st.reload} />;
  const loading = st.loading && !d;
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <Section title="Top tenants by storage">
        <DataTable columns={[{ key: "tenant_name", label: "Tenant" }, { key: "bytes", label: "Storage", align: "right", render: (r) => formatBytes(r.bytes) }]} rows={d?.top_by_storage ?? []} loading={loading} emptyText="No data" />
      </Section>
      <Section title="Top tenants by plays">
        <DataTable columns={[{ key: "tenant_name", label: "Tenant" }, { key: "plays", label: "Plays", align: "right" }]} rows={d?.top_by_plays ?? []} loading={loading} emptyText="No plays in range" />
      </Section>
      <Section title="Tenants by status">
        <DataTable columns={[{ key: "key", label: "Status" }, { key: "count", label: "Count", align: "right" }]} rows={d?.by_status ?? []} loading={loading} emptyText="No data" />
      </Section>
      <Section title="Recent signups">
        <DataTable
          columns={[{ key: "tenant_name", label: "Tenant" }, { key: "slug", label: "Slug" }, { key: "status", label: "Status" }, { key: "created_at", label: "Created", render: (r) => dateTime(r.created_at) }]}
          rows={d?.recent_signups ?? []}
          loading={loading}
          emptyText="No tenants"
        />
      </Section>
    </div>
  );
}

function ContentTab() {
  const st = useAsync(() => api.platformReportContent());
  const d = st.data;
  if (st.error) return <LoadError error={st.error} onRetry={st.reload} />;
  const loading = st.loading && !d;
  const cols = [
    { key: "key", label: "Status" },
    { key: "count", label: "Count", align: "right" as const },
  ];
  return (
    <div className="flex flex-col gap-4">
      <div className="grid grid-cols-3 gap-3">
        <Stat label="Assets" value={d ? compact(d.assets) : "…"} />
        <Stat label="Jobs" value={d ? compact(d.jobs ?? 0) : "…"} />
        <Stat label="Storage" value={d ? formatBytes(d.storage_bytes) : "…"} />
      </div>
      <div className="grid gap-4 lg:grid-cols-2">
        <Section title="Assets by status">
          <DataTable columns={cols} rows={d?.assets_by_status ?? []} loading={loading} emptyText="No assets" />
        </Section>
        <Section title="Jobs by status">
          <DataTable columns={cols} rows={d?.jobs_by_status ?? []} loading={loading} emptyText="No jobs" />
        </Section>
      </div>
    </div>
  );
}

export default function PlatformReports() {
  const [days, setDays] = useState(30);
  return (
    <Page>
      <Head title="Reports" sub="Plays, tenant rankings and content pipeline across the platform.">
        <WindowSelect value={days} onChange={setDays} options={WINDOWS} />
      </Head>
      <Tabs
        tabs={[
          { id: "plays", label: "Plays", content: <PlaysTab days={days} /> },
          { id: "tenants", label: "Tenants", content: <TenantsTab days={days} /> },
          { id: "content", label: "Content", content: <ContentTab /> },
        ]}
      />
    </Page>
  );
}
