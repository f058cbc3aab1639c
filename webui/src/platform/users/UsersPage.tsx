import { useEffect, useMemo, useState, type FormEvent } from "react";
import { Link, useSearchParams } from "react-router";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { formatBytes } from "../../lib/format";
import { Button, Modal } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { Tabs } from "../../components/Tabs";
import { dateTime } from "../../lib/dates";
import { Badge, Field, Head, LoadError, Page, SelectField, useAction } from "../../components/platform";
import { relTime } from "../logic";
import type { PlatformUser } from "../../lib/views";

const statusTone = (s: string) => (s === "active" ? "ok" : s === "suspended" ? "warn" : "muted");

// The e-mail is a button too, so the dialog opens from the keyboard.
const columnsFor = (open: (id: string) => void): Column<PlatformUser>[] => [
  {
    key: "email",
    label: "Email",
    sortable: true,
    render: (r) => (
      <span className="inline-flex items-center gap-2">
        <button type="button" className="hover:underline" onClick={(e) => (e.stopPropagation(), open(r.id))}>
          {r.email}
        </button>
        {r.email_verified === false && <Badge tone="warn">Unverified</Badge>}
      </span>
    ),
  },
  { key: "tenant_name", label: "Tenant", render: (r) => `${r.tenant_name} (${r.tenant_slug})` },
  { key: "role", label: "Role" },
  { key: "status", label: "Status", render: (r) => <Badge tone={statusTone(r.status)}>{r.status}</Badge> },
  { key: "last_seen_at", label: "Last seen", render: (r) => relTime(r.last_seen_at) },
  { key: "last_seen_ip", label: "Last IP", render: (r) => r.last_seen_ip || "-" },
];

function Row({ k, v }: { k: string; v: React.ReactNode }) {
  return (
    <div className="grid grid-cols-[8rem_1fr] gap-2 py-1 text-sm">
      <dt className="text-muted">{k}</dt>
      <dd className="break-all">{v}</dd>
    </div>
  );
}

function UserDialog({ id, onClose, onChanged }: { id: string; onClose: () => void; onChanged: () => void }) {
  const st = useAsync(() => api.platformUser(id), [id]);
  const { busy, run, toast } = useAction();
  const u = st.data;
  const act = async (action: string, ok: string) => {
    if ((await run(() => api.platformUserAction(id, action), ok, "action failed")) !== undefined) {
      st.reload();
      onChanged();
    }
  };
  const resend = () => run(() => api.platformResendVerification(id), (r) => `verification re-sent to ${r?.email ?? u?.email}`, "resend failed");
  const reset = () => {
    if (!window.confirm("Reset this user's 2FA? They will be able to log in with just their password and can set up 2FA again.")) return;
    run(() => api.platformResetUserTotp(id), "2FA reset for this user", "reset failed");
  };
  const loginAs = async () => {
    if (!window.confirm("Log in AS this tenant? You'll act as their account in a short, audited session. Sign out to return to the console.")) return;
    const r = await run(() => api.platformLoginAs(id), null, "login-as failed");
    if (r !== undefined) {
      toast({ kind: "ok", message: `now acting as ${r?.email ?? u?.email}` });
      window.location.assign("/app");
    }
  };
  const plan = u?.plan;
  const usage = u?.usage;
  const mins = (s: number) => Math.round(Number(s ?? 0) / 60);
  const lim = (n: number, f: (x: number) => string) => (Number(n) > 0 ? f(n) : "∞");
  return (
    <Modal open onClose={onClose} title="User detail">
      {!u ? (
        st.error ? <LoadError error={st.error} onRetry={st.reload} /> : <p className="text-sm text-muted">loading…</p>
      ) : (
        <div className="flex flex-col gap-4">
          <Tabs
            tabs={[
              {
                id: "account",
                label: "Account",
                content: (
                  <dl>
                    <Row k="Email" v={u.email} />
                    <Row k="Name" v={u.name || "-"} />
                    <Row k="Tenant" v={`${u.tenant_name} (${u.tenant_slug})`} />
                    <Row k="Role" v={u.role} />
                    <Row k="Status" v={<Badge tone={statusTone(u.status)}>{u.status}</Badge>} />
                    <Row k="Presence" v={u.active ? "Active now" : "Offline"} />
                    <Row k="Email verified" v={u.email_verified ? "Yes" : "No"} />
                    <Row k="Last seen" v={relTime(u.last_seen_at)} />
                    <Row k="Last IP" v={u.last_seen_ip || "-"} />
                    <Row k="Device" v={u.last_seen_ua || "-"} />
                    <Row k="Created" v={dateTime(u.created_at)} />
                  </dl>
                ),
              },
              {
                id: "plan",
                label: "Plan & usage",
                content:
                  plan && usage ? (
                    <dl>
                      <Row k="Plan" v={plan.plan} />
                      <Row k="Transcode" v={`${mins(usage.transcode_seconds)} min used / ${Number(plan.transcode_seconds) > 0 ? `${mins(plan.transcode_seconds)} min` : "∞"}`} />
                      <Row k="Egress" v={`${formatBytes(usage.egress_bytes)} / ${lim(plan.egress_bytes, formatBytes)}`} />
                      <Row k="Storage" v={`${formatBytes(usage.storage_bytes)} / ${lim(plan.storage_bytes, formatBytes)}`} />
                    </dl>
                  ) : (
                    <p className="text-sm text-muted">No plan/usage data</p>
                  ),
              },
              {
                id: "logins",
                label: "Login history",
                badge: (u.login_history ?? []).length || undefined,
                content:
                  (u.login_history ?? []).length === 0 ? (
                    <p className="text-sm text-muted">No login history recorded</p>
                  ) : (
                    <ul className="flex flex-col gap-1 font-mono text-xs">
                      {(u.login_history ?? []).map((h, i) => (
                        <li key={i} className="flex gap-3">
                          <span>{h.at ? dateTime(h.at) : "-"}</span>
                          <span>{h.ip || "-"}</span>
                          <span className="truncate text-muted" title={h.user_agent || undefined}>
                            {h.user_agent || "-"}
                          </span>
                        </li>
                      ))}
                    </ul>
                  ),
              },
            ]}
          />
          <Link to={`/platform/audit?actor=${encodeURIComponent(u.id ?? id)}`} className="text-sm text-accent hover:underline">
            View this user's audit →
          </Link>
          <div className="flex flex-wrap gap-2">
            {u.email_verified === false && (
              <>
                <Button variant="ghost" disabled={busy} onClick={resend}>
                  Re-send verification
                </Button>
                <Button variant="ghost" disabled={busy} onClick={() => act("verify", "user verified")}>
                  Mark verified
                </Button>
              </>
            )}
            <Button variant="ghost" disabled={busy} onClick={reset}>
              Reset 2FA
            </Button>
            {u.status === "active" && (
              <Button variant="ghost" disabled={busy} onClick={loginAs}>
                Log in as tenant
              </Button>
            )}
            {u.status === "active" ? (
              <Button variant="danger" disabled={busy} onClick={() => act("suspend", "user suspended")}>
                Suspend
              </Button>
            ) : (
              <Button disabled={busy} onClick={() => act("activate", "user activated")}>
                Activate
              </Button>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}

export default function PlatformUsers() {
  const [params] = useSearchParams();
  const fromLink = params.get("email") ?? "";
  const [form, setForm] = useState({ email: fromLink, status: "", role: "" });
  const [filter, setFilter] = useState({ email: fromLink.trim(), status: "", role: "" });
  useEffect(() => {
    setForm((f) => ({ ...f, email: fromLink }));
    setFilter((f) => ({ ...f, email: fromLink.trim() }));
  }, [fromLink]);
  const st = useAsync(() => api.platformUsers(filter), [filter.email, filter.status, filter.role]);
  const rows = Array.isArray(st.data) ? st.data : [];
  const [open, setOpen] = useState<string>();
  const columns = useMemo(() => columnsFor(setOpen), []);
  const owners = useMemo(() => rows.filter((r) => r.role === "owner"), [rows]);
  const subs = useMemo(() => rows.filter((r) => r.role !== "owner"), [rows]);
  const applied = filter.email || filter.status || filter.role;
  const search = (e: FormEvent) => {
    e.preventDefault();
    setFilter({ email: form.email.trim(), status: form.status, role: form.role });
  };
  const table = (list: PlatformUser[], empty: string) => <DataTable columns={columns} rows={list} loading={st.loading && !st.data} emptyText={empty} onRowClick={(r) => setOpen(r.id)} />;
  return (
    <Page>
      <Head title="Users" sub={`all users across every tenant · ${rows.length} shown`} />
      <form onSubmit={search} className="flex flex-wrap items-end gap-2">
        <Field label="Email contains" value={form.email} onChange={(v) => setForm({ ...form, email: v })} placeholder="someone@example.com" />
        <SelectField label="Status" value={form.status} onChange={(v) => setForm({ ...form, status: v })} options={[["", "Any"], ["active", "Active"], ["suspended", "Suspended"], ["deleted", "Deleted"]]} />
        <SelectField label="Type" value={form.role} onChange={(v) => setForm({ ...form, role: v })} options={[["", "All"], ["owner", "Tenant owners"], ["member", "Members"], ["viewer", "Viewers"]]} />
        <Button type="submit">Search</Button>
        {applied && (
          <Button
            variant="ghost"
            onClick={() => {
              setForm({ email: "", status: "", role: "" });
              setFilter({ email: "", status: "", role: "" });
            }}
          >
            Clear
          </Button>
        )}
      </form>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : filter.role ? (
        table(rows, "NO USERS")
      ) : (
        <Tabs
          tabs={[
            { id: "owners", label: "Tenant owners", badge: owners.length, content: table(owners, "NO OWNERS") },
            { id: "subs", label: "Sub-users", badge: subs.length, content: table(subs, "NO SUB-USERS") },
          ]}
        />
      )}
      {open && <UserDialog id={open} onClose={() => setOpen(undefined)} onChanged={st.reload} />}
    </Page>
  );
}
