import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Markdown, Modal } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { Badge, Check, Field, Head, LoadError, Note, Page, SelectField, useAction } from "../../components/platform";
import { fromLocalInput, toLocalInput } from "../logic";
import type { Notification } from "../../lib/views";

const short = (s?: string) => {
  const d = s ? new Date(s) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" }) : "";
};
export function noticeWindow(n: { starts_at?: string; ends_at?: string }): string {
  if (!n.starts_at && !n.ends_at) return "always";
  return `${short(n.starts_at) || "…"} → ${short(n.ends_at) || "…"}`;
}
const HINT = "Safe Markdown: **bold** *italic* `code` [link](url) - list # heading";

function Editor({ notice, onClose, onSaved }: { notice: Notification | null; onClose: () => void; onSaved: () => void }) {
  const n: Partial<Notification> = notice ?? {};
  const [f, setF] = useState({
    severity: n.severity ?? "info",
    audience: n.audience ?? "all",
    title: n.title ?? "",
    body: n.body ?? "",
    active: notice ? !!n.active : true,
    starts: toLocalInput(n.starts_at),
    ends: toLocalInput(n.ends_at),
  });
  const set = (k: string) => (v: string | boolean) => setF((x) => ({ ...x, [k]: v }));
  const { busy, run } = useAction();
  const save = async () => {
    const body = { severity: f.severity, audience: f.audience, title: f.title, body: f.body, active: f.active, starts_at: fromLocalInput(f.starts), ends_at: fromLocalInput(f.ends) };
    const r = await run(() => (notice ? api.platformUpdateNotification(notice.id, body) : api.platformCreateNotification(body)), notice ? "notice updated" : "notice created", "save failed");
    if (r !== undefined) {
      onClose();
      onSaved();
    }
  };
  return (
    <Modal open onClose={onClose} title={notice ? "Edit notice" : "New notice"}>
      <div className="flex flex-col gap-3">
        <div className="grid grid-cols-2 gap-2">
          <SelectField label="Severity" value={f.severity} onChange={set("severity")} options={[["info", "Info"], ["warn", "Warn"], ["critical", "Critical"]]} />
          <SelectField label="Audience" value={f.audience} onChange={set("audience")} options={[["guests", "Guests"], ["tenants", "Tenants"], ["all", "All"]]} />
        </div>
        <Field label="Title" value={f.title} onChange={set("title")} placeholder="Scheduled maintenance" />
        <Field label="Body" rows={4} value={f.body} onChange={set("body")} placeholder="We will be upgrading **storage nodes** at 02:00 UTC." hint={HINT} />
        {f.body.trim() !== "" && (
          <div>
            <h3 className="font-mono text-xs text-muted">Preview</h3>
            <Markdown source={f.body} className="rounded border border-line p-2 text-sm" />
          </div>
        )}
        <div className="grid grid-cols-2 gap-2">
          <Field label="Starts at" type="datetime-local" value={f.starts} onChange={set("starts")} />
          <Field label="Ends at" type="datetime-local" value={f.ends} onChange={set("ends")} />
        </div>
        <Check label="Active" checked={f.active} onChange={set("active")} />
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={save}>
            {busy ? "Saving…" : notice ? "Save changes" : "Create"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default function PlatformNotifications() {
  const st = useAsync(() => api.platformNotifications());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [editing, setEditing] = useState<Notification | null | undefined>(undefined);
  const confirm = useConfirm();
  const { run } = useAction();
  const remove = async (n: Notification) => {
    if (!(await confirm({ title: "Delete notice?", message: `Delete notice "${n.title || n.id}"? This cannot be undone.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await run(() => api.platformDeleteNotification(n.id), "notice deleted", "delete failed")) !== undefined) st.reload();
  };
  const columns: Column<Notification>[] = [
    { key: "severity", label: "Severity", render: (r) => <Badge tone={r.severity === "critical" ? "fail" : r.severity === "warn" ? "warn" : "accent"}>{r.severity}</Badge> },
    { key: "title", label: "Title", render: (r) => r.title || "-" },
    { key: "audience", label: "Audience" },
    { key: "active", label: "State", render: (r) => (r.active ? "Enabled" : "Disabled") },
    { key: "window", label: "Window", render: noticeWindow },
    { key: "created_at", label: "Created", render: (r) => short(r.created_at) || "-" },
    {
      key: "actions",
      label: "Actions",
      render: (r) => (
        <span className="flex gap-2">
          <Button variant="ghost" onClick={() => setEditing(r)}>
            Edit
          </Button>
          <Button variant="ghost" onClick={() => remove(r)}>
            Delete
          </Button>
        </span>
      ),
    },
  ];
  return (
    <Page>
      <Head title="Notices" sub={`broadcast notifications · ${rows.length} total`}>
        <Button onClick={() => setEditing(null)}>New notice</Button>
      </Head>
      <Note>
        Notices are shown to guests (on the login page) and/or tenants (across the dashboard). Use the audience field to target the right surface; tenant notices can be dismissed per-user.
      </Note>
      {st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO NOTICES" />}
      {editing !== undefined && <Editor notice={editing} onClose={() => setEditing(undefined)} onSaved={st.reload} />}
    </Page>
  );
}
