import { useState, type FormEvent } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Modal, Panel } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { dateTime } from "../../lib/dates";
import { Badge, Field, Head, LoadError, Note, Page, SelectField, useAction } from "../../components/platform";
import type { Comm } from "../../lib/views";

// A row written without a time answers null: shown as "-", not as 1970.
const when = (s: string | null) => {
  if (!s) return "-";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? "-" : d.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" });
};
const ChannelBadge = ({ c }: { c: string }) => <Badge tone={c === "email" ? "accent" : c === "whatsapp" ? "ok" : "muted"}>{c}</Badge>;

export default function PlatformComms() {
  const [form, setForm] = useState({ channel: "", recipient: "" });
  const [filter, setFilter] = useState({ channel: "", recipient: "" });
  const st = useAsync(() => api.platformComms(filter), [filter.channel, filter.recipient]);
  const rows = Array.isArray(st.data) ? st.data : [];
  const [to, setTo] = useState("");
  const [msg, setMsg] = useState("");
  const [open, setOpen] = useState<Comm>();
  const { busy, run } = useAction();
  const send = async () => {
    if ((await run(() => api.platformSendWhatsApp(to.trim(), msg.trim()), "WhatsApp sent", "send failed")) !== undefined) {
      setMsg("");
      st.reload();
    }
  };
  const columns: Column<Comm>[] = [
    {
      key: "created_at",
      label: "When",
      sortable: true,
      render: (r) => (
        <button type="button" className="hover:underline" onClick={(e) => (e.stopPropagation(), setOpen(r))}>
          {when(r.created_at)}
        </button>
      ),
    },
    { key: "channel", label: "Channel", render: (r) => <ChannelBadge c={r.channel} /> },
    { key: "recipient", label: "Recipient", render: (r) => r.recipient || "-" },
    { key: "subject", label: "Subject", render: (r) => <span className="block max-w-[16rem] truncate">{r.subject || "-"}</span> },
    { key: "purpose", label: "Purpose", render: (r) => r.purpose || "-" },
    { key: "status", label: "Status", render: (r) => (r.status === "failed" ? <span className="text-fail" title={r.error || undefined}>failed</span> : <span className="text-ok">{r.status}</span>) },
    { key: "provider", label: "Provider", render: (r) => r.provider || "-" },
  ];
  const applied = filter.channel || filter.recipient;
  return (
    <Page>
      <Head title="Comms" sub={`every email · whatsapp · in-app notice sent · ${rows.length} shown`} />
      <Panel title="Send WhatsApp">
        <div className="flex flex-col gap-2">
          <Field label="To (phone, intl)" value={to} onChange={setTo} placeholder="447700900123" />
          <Field label="Message" rows={2} value={msg} onChange={setMsg} placeholder="message…" />
          <div className="flex items-center gap-3">
            <Button disabled={busy || !to.trim() || !msg.trim()} onClick={send}>
              {busy ? "Sending…" : "Send"}
            </Button>
            <Note>Requires VOSTREL_WHATSAPP_API_KEY. Every send is logged below.</Note>
          </div>
        </div>
      </Panel>
      <form
        className="flex flex-wrap items-end gap-2"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          setFilter({ channel: form.channel, recipient: form.recipient.trim() });
        }}
      >
        <SelectField label="Channel" value={form.channel} onChange={(v) => setForm({ ...form, channel: v })} options={[["", "Any"], ["email", "Email"], ["whatsapp", "WhatsApp"], ["notification", "Notification"]]} />
        <Field label="Recipient contains" value={form.recipient} onChange={(v) => setForm({ ...form, recipient: v })} />
        <Button type="submit">Search</Button>
        {applied && (
          <Button
            variant="ghost"
            onClick={() => {
              setForm({ channel: "", recipient: "" });
              setFilter({ channel: "", recipient: "" });
            }}
          >
            Clear
          </Button>
        )}
      </form>
      {st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO COMMS YET" onRowClick={setOpen} />}
      {open && (
        <Modal open onClose={() => setOpen(undefined)} title="Message detail">
          <div className="flex flex-col gap-3 text-sm">
            <p className="flex items-center gap-2">
              <ChannelBadge c={open.channel} /> {open.recipient}
              {open.purpose && <span className="text-muted">· {open.purpose}</span>}
            </p>
            {open.subject && (
              <div>
                <h3 className="font-mono text-xs text-muted">Subject</h3>
                <p>{open.subject}</p>
              </div>
            )}
            {open.body ? (
              <div>
                <h3 className="font-mono text-xs text-muted">Message sent</h3>
                <pre className="max-h-64 overflow-auto whitespace-pre-wrap rounded border border-line bg-bg p-2 text-xs">{open.body}</pre>
              </div>
            ) : (
              <p className="text-muted">(no body recorded)</p>
            )}
            {open.status === "failed" && open.error && (
              <div>
                <h3 className="font-mono text-xs text-fail">Error</h3>
                <p className="text-fail">{open.error}</p>
              </div>
            )}
            <p className="font-mono text-xs text-muted">
              {open.provider || "-"} · {dateTime(open.created_at)}
            </p>
          </div>
        </Modal>
      )}
    </Page>
  );
}
