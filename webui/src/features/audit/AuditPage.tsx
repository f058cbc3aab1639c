import { useMemo } from "react";
import { useAuth, hasCapability } from "../../session/auth";
import { useAuditEvents } from "../../hooks/data";
import { Button } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { NotEnabled } from "../../components/NotEnabled";
import { PageContainer } from "../../components/PageContainer";
import { dateTime } from "../../lib/dates";

interface AuditRow {
  id: string;
  action: string;
  target?: string;
  ip?: string;
  created_at: string;
  actor_id?: string;
  actor_email?: string;
}

export default function AuditPage() {
  const { user } = useAuth();
  if (!hasCapability(user, "stream")) return <NotEnabled feature="Audit log" />;
  return <AuditView />;
}

function AuditView() {
  const st = useAuditEvents();
  const rows: AuditRow[] = Array.isArray(st.data) ? st.data : [];
  const columns = useMemo<Column<AuditRow>[]>(
    () => [
      { key: "created_at", label: "Time", sortable: true, render: (r) => dateTime(r.created_at, true) },
      {
        key: "action",
        label: "Action",
        sortable: true,
        render: (r) => <span className={`font-mono text-xs ${r.action.startsWith("auth.") ? "text-accent" : ""}`}>{r.action}</span>,
      },
      {
        key: "target",
        label: "Target",
        render: (r) => (
          <span className="block max-w-[18rem] truncate font-mono text-xs" title={r.target || undefined}>
            {r.target || "-"}
          </span>
        ),
      },
      {
        key: "actor_id",
        label: "Actor",
        sortable: true,
        render: (r) =>
          r.actor_email ? (
            <span className="block max-w-[16rem] truncate text-sm" title={r.actor_email}>
              {r.actor_email}
            </span>
          ) : (
            <span className="font-mono text-xs" title={r.actor_id || undefined}>
              {r.actor_id ? r.actor_id.slice(0, 8) : "-"}
            </span>
          ),
      },
      { key: "ip", label: "IP", sortable: true, render: (r) => <span className="font-mono text-xs">{r.ip || "-"}</span> },
    ],
    [],
  );
  return (
    <PageContainer variant="full" className="flex flex-col gap-4">
      <header className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">Audit Log</h1>
          <p className="font-mono text-xs text-muted">
            {rows.length} {rows.length === 1 ? "event" : "events"}
          </p>
        </div>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </header>
      {st.error ? (
        <div className="flex items-center gap-3 text-fail" role="alert">
          ✗ {st.error}
          <Button variant="ghost" onClick={st.reload}>
            Retry
          </Button>
        </div>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO AUDIT EVENTS" />
      )}
    </PageContainer>
  );
}
