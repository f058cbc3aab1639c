import { useCallback, useMemo, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useAuth, hasCapability } from "../../session/auth";
import { usePaged } from "../../hooks/data";
import { Button, ProgressBar, StatusDot } from "../../components/kit";
import { useToast } from "../../components/toast";
import { DataTable, type Column } from "../../components/DataTable";
import { Pager } from "../../components/Pager";
import { NotEnabled } from "../../components/NotEnabled";
import { PageContainer } from "../../components/PageContainer";
import { failureText } from "../../lib/failure";
import { jobsApi } from "./api";
import { isFinished } from "./events";
import { actionsOf, assetLabel, jobDot, progressOf, type Job } from "./status";
import { useJobEvents } from "./useJobEvents";
import { NewTranscode } from "./NewTranscode";

const PAGE = 25;

export default function JobsPage() {
  const { user } = useAuth();
  if (!hasCapability(user, "stream")) return <NotEnabled feature="Transcode jobs" />;
  return <JobsTable />;
}

function JobsTable() {
  const toast = useToast();
  const [params, setParams] = useSearchParams();
  const askedAsset = params.get("asset") ?? "";
  const [creating, setCreating] = useState(askedAsset !== "");
  const [generation, setGeneration] = useState(0);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const pg = usePaged<Job>(jobsApi.page, PAGE);
  const reload = pg.reload;
  const rows = pg.rows;

  const anyUnfinished = rows.some((j) => !isFinished(j.status));
  // A reopened stream resumes from the current rows; the probe goes through
  // the transport, which renews an expired session first.
  const resume = useCallback(async () => {
    await jobsApi.page(1, 0).catch(() => undefined);
    reload();
  }, [reload]);
  const live = useJobEvents(anyUnfinished, generation, reload, resume);

  const act = async (job: Job, what: "cancel" | "retry" | "remove") => {
    setBusy((b) => ({ ...b, [job.id]: true }));
    try {
      await jobsApi[what](job.id);
      toast({ kind: "ok", message: what === "cancel" ? "job canceled" : what === "retry" ? "job re-queued" : "job deleted" });
      if (what === "retry") setGeneration((g) => g + 1);
      reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, what === "cancel" ? "cancel failed" : what === "retry" ? "retry failed" : "delete failed") });
    } finally {
      setBusy((b) => ({ ...b, [job.id]: false }));
    }
  };

  const columns = useMemo<Column<Job>[]>(
    () => [
      { key: "id", label: "Job", width: "10rem", render: (j) => <span className="font-mono text-xs">{j.id.slice(0, 8)}</span> },
      {
        key: "asset_id",
        label: "Asset",
        width: "14rem",
        render: (j) =>
          j.asset_id ? (
            <Link
              to={`/app/assets/${encodeURIComponent(j.asset_id)}`}
              title={j.asset_name || j.asset_id}
              className={`block max-w-[14rem] truncate text-accent hover:underline ${j.asset_name ? "" : "font-mono text-xs"}`}
              onClick={(e) => e.stopPropagation()}
            >
              {assetLabel(j)}
            </Link>
          ) : (
            "-"
          ),
      },
      {
        key: "status",
        label: "Status",
        width: "9rem",
        render: (j) => {
          const st = live[j.id]?.status || j.status;
          return (
            <span className="inline-flex items-center gap-2">
              <StatusDot status={jobDot(st)} />
              {st}
            </span>
          );
        },
      },
      {
        key: "progress",
        label: "Progress",
        width: "14rem",
        render: (j) => {
          const st = live[j.id]?.status || j.status;
          const p = progressOf(j, live[j.id]);
          return (
            <div className="flex min-w-[10rem] flex-col gap-0.5">
              <ProgressBar percent={p.percent} running={p.running} size="sm" label={`Job ${j.id.slice(0, 8)} progress`} />
              {st === "failed" && j.error && (
                <span className="max-w-[14rem] truncate text-xs text-fail" title={j.error}>
                  {j.error}
                </span>
              )}
            </div>
          );
        },
      },
      {
        key: "actions",
        label: <span className="sr-only">Actions</span>,
        width: "7rem",
        align: "right",
        render: (j) => {
          const st = live[j.id]?.status || j.status;
          const a = actionsOf(st);
          const b = !!busy[j.id];
          return (
            <span className="inline-flex gap-1">
              {a.cancel && (
                <Button variant="ghost" className="!px-2 !py-0.5 text-xs" disabled={b} onClick={() => act(j, "cancel")}>
                  Cancel
                </Button>
              )}
              {a.retry && (
                <Button variant="ghost" className="!px-2 !py-0.5 text-xs" disabled={b} onClick={() => act(j, "retry")}>
                  Retry
                </Button>
              )}
              <Button variant="ghost" className="!px-2 !py-0.5 text-xs" disabled={b} onClick={() => act(j, "remove")}>
                Delete
              </Button>
            </span>
          );
        },
      },
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [live, busy],
  );

  return (
    <PageContainer variant="full" className="flex flex-col gap-4">
      <header className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">Transcode Queue</h1>
          <p className="font-mono text-xs text-muted">
            page {pg.page + 1} · {rows.length} shown
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="ghost" onClick={reload}>
            Refresh
          </Button>
          <Button onClick={() => setCreating(true)}>New transcode</Button>
        </div>
      </header>
      {pg.error ? (
        <div className="flex items-center gap-3 text-fail" role="alert">
          ✗ {pg.error}
          <Button variant="ghost" onClick={reload}>
            Retry
          </Button>
        </div>
      ) : (
        <>
          <DataTable columns={columns} rows={rows} loading={pg.loading && rows.length === 0} emptyText="NO JOBS" />
          <Pager page={pg.page} hasPrev={pg.hasPrev} hasNext={pg.hasNext} onPrev={pg.prev} onNext={pg.next} rows={rows.length} pageSize={PAGE} />
        </>
      )}
      <NewTranscode
        open={creating}
        initialAsset={askedAsset || undefined}
        onClose={() => {
          setCreating(false);
          if (askedAsset) setParams({}, { replace: true });
        }}
        onQueued={() => {
          setGeneration((g) => g + 1);
          reload();
        }}
      />
    </PageContainer>
  );
}
