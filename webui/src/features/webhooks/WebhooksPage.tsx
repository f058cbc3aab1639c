import { useMemo, useState } from "react";
import { useAuth, hasCapability } from "../../session/auth";
import { useAsync } from "../../hooks/data";
import { Button, Modal, Panel, StatusDot, TextField } from "../../components/kit";
import { useToast } from "../../components/toast";
import { DataTable, type Column } from "../../components/DataTable";
import { NotEnabled } from "../../components/NotEnabled";
import { PageContainer } from "../../components/PageContainer";
import { copyText } from "../../lib/clipboard";
import { dateTime } from "../../lib/dates";
import { failureText } from "../../lib/failure";
import { deliveryState, toggleEvent, WEBHOOK_EVENTS, webhooksApi, type Delivery, type Webhook } from "./api";

export default function WebhooksPage() {
  const { user } = useAuth();
  if (!hasCapability(user, "webhooks")) return <NotEnabled feature="Webhooks" />;
  return <WebhooksView />;
}

function WebhooksView() {
  const st = useAsync(() => webhooksApi.list());
  const events = useAsync(() => webhooksApi.deliveries());
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState<Webhook | null>(null);
  const rows = Array.isArray(st.data) ? st.data : [];

  const columns = useMemo<Column<Webhook>[]>(
    () => [
      {
        key: "url",
        label: "Endpoint",
        sortable: true,
        render: (h) => (
          <span className="block max-w-[24rem] truncate font-mono text-xs" title={h.url}>
            {h.url}
          </span>
        ),
      },
      { key: "events", label: "Events", render: (h) => (h.events?.length ? h.events.join(", ") : "all") },
      {
        key: "active",
        label: "Active",
        sortable: true,
        render: (h) => (
          <span className="inline-flex items-center gap-2">
            <StatusDot status={h.active ? "ok" : "idle"} title={h.active ? "active" : "inactive"} />
            {h.active ? "ON" : "OFF"}
          </span>
        ),
      },
      { key: "created_at", label: "Created", sortable: true, render: (h) => dateTime(h.created_at) },
      {
        key: "actions",
        label: <span className="sr-only">Actions</span>,
        align: "right",
        render: (h) => (
          <Button variant="danger" className="!px-2 !py-0.5 text-xs" onClick={() => setDeleting(h)}>
            Delete
          </Button>
        ),
      },
    ],
    [],
  );

  return (
    <PageContainer variant="full" className="flex flex-col gap-4">
      <header className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">Webhooks</h1>
          <p className="font-mono text-xs text-muted">{rows.length} total</p>
        </div>
        <Button onClick={() => setAdding(true)}>Add Webhook</Button>
      </header>
      {st.error ? (
        <div className="flex items-center gap-3 text-fail" role="alert">
          ✗ {st.error}
          <Button variant="ghost" onClick={st.reload}>
            Retry
          </Button>
        </div>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO WEBHOOKS" />
      )}
      <Deliveries hooks={rows} st={events} />
      <AddWebhook
        open={adding}
        onClose={() => setAdding(false)}
        onCreated={() => {
          st.reload();
          events.reload();
        }}
      />
      <DeleteWebhook hook={deleting} onClose={() => setDeleting(null)} onDeleted={st.reload} />
    </PageContainer>
  );
}

// What became of each event sent to each subscription: the server's own
// delivery rows, failures and retries included.
function Deliveries({ hooks, st }: { hooks: Webhook[]; st: { data?: Delivery[]; loading: boolean; error?: string; reload: () => void } }) {
  const urls = new Map(hooks.map((h) => [h.id, h.url]));
  const rows = Array.isArray(st.data) ? st.data : [];
  // What happened first, for narrow screens: the event and its outcome.
  const columns: Column<Delivery>[] = [
    { key: "event_type", label: "Event", sortable: true, render: (d) => <span className="font-mono text-xs">{d.event_type}</span> },
    {
      key: "status",
      label: "Status",
      sortable: true,
      render: (d) => {
        const s = deliveryState(d);
        return (
          <span className="inline-flex items-center gap-2" title={s.detail}>
            <StatusDot status={s.dot} />
            {s.word}
          </span>
        );
      },
    },
    { key: "created_at", label: "Time", sortable: true, render: (d) => dateTime(d.created_at, true) },
    {
      key: "webhook_id",
      label: "Endpoint",
      render: (d) => (
        <span className="block max-w-[16rem] truncate font-mono text-xs" title={urls.get(d.webhook_id) ?? ""}>
          {urls.get(d.webhook_id) ?? "-"}
        </span>
      ),
    },
    { key: "attempts", label: "Attempts", sortable: true, align: "right", render: (d) => d.attempts },
  ];
  return (
    <Panel
      title={
        <span className="flex items-center justify-between gap-2">
          <span>Recent deliveries</span>
          <button type="button" className="normal-case tracking-normal text-muted hover:text-fg" onClick={st.reload}>
            Refresh
          </button>
        </span>
      }
    >
      {st.error ? (
        <p className="text-sm text-fail">✗ {st.error}</p>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO DELIVERIES YET" />
      )}
    </Panel>
  );
}

function AddWebhook({ open, onClose, onCreated }: { open: boolean; onClose: () => void; onCreated: () => void }) {
  const toast = useToast();
  const [url, setUrl] = useState("");
  const [events, setEvents] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [secret, setSecret] = useState("");
  const [copied, setCopied] = useState(false);
  const close = () => {
    setUrl("");
    setEvents([]);
    setSecret("");
    setCopied(false);
    onClose();
  };
  const create = async () => {
    setBusy(true);
    try {
      const r = await webhooksApi.create(url.trim(), events);
      setSecret(String(r?.secret ?? ""));
      onCreated();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "create failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open={open} onClose={close} title="Add Webhook">
      {secret ? (
        <div className="flex flex-col gap-3">
          <p className="font-semibold text-warn">! Save this secret - it won't be shown again</p>
          <code className="break-all rounded-md border border-line bg-bg p-2 font-mono text-sm" data-testid="webhook-secret">
            {secret}
          </code>
          <p className="text-sm text-muted">Use this secret to verify the signature on incoming deliveries.</p>
          <div className="flex justify-end gap-2">
            <Button
              variant="ghost"
              onClick={async () => {
                if (await copyText(secret)) {
                  setCopied(true);
                  toast({ kind: "ok", message: "secret copied" });
                } else toast({ kind: "warn", message: "copy failed - select manually" });
              }}
            >
              {copied ? "Copied" : "Copy"}
            </Button>
            <Button onClick={close}>Done</Button>
          </div>
        </div>
      ) : (
        <form
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && url.trim() !== "") void create();
          }}
        >
          <TextField label="Endpoint URL" type="url" required value={url} onChange={setUrl} placeholder="https://example.com/hooks/vostrel" />
          <fieldset className="flex flex-col gap-2">
            <legend className="mb-1 text-xs font-medium uppercase tracking-wider text-muted">
              Events <span className="normal-case tracking-normal">(none selected = all)</span>
            </legend>
            <div className="grid grid-cols-1 gap-1 sm:grid-cols-2">
              {WEBHOOK_EVENTS.map((n) => (
                <label key={n} className="flex items-center gap-2 font-mono text-sm">
                  <input type="checkbox" checked={events.includes(n)} onChange={() => setEvents((l) => toggleEvent(l, n))} />
                  {n}
                </label>
              ))}
            </div>
          </fieldset>
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={close}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy || url.trim() === ""}>
              {busy ? "Creating…" : "Create"}
            </Button>
          </div>
        </form>
      )}
    </Modal>
  );
}

function DeleteWebhook({ hook, onClose, onDeleted }: { hook: Webhook | null; onClose: () => void; onDeleted: () => void }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    if (!hook) return;
    setBusy(true);
    try {
      await webhooksApi.remove(hook.id);
      toast({ kind: "ok", message: "webhook deleted" });
      onClose();
      onDeleted();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal open={hook !== null} onClose={onClose} title="Delete Webhook">
      <div className="flex flex-col gap-4">
        <p className="break-words text-sm text-muted">Remove the webhook for {hook?.url}? Deliveries to this endpoint will stop immediately.</p>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="danger" disabled={busy} onClick={remove}>
            {busy ? "Deleting…" : "Delete"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
