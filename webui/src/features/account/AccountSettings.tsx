import { useEffect, useRef, useState } from "react";
import { useAuth, hasCapability, type SessionUser } from "../../session/auth";
import { useAccount, useApiKeys, useAsync, useTeam } from "../../hooks/data";
import { Button, Panel, StatusDot, TextField } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { useToast } from "../../components/toast";
import { Select } from "../../components/Select";
import { Tabs } from "../../components/Tabs";
import { ApiError } from "../../lib/transport";
import { failureText } from "../../lib/failure";
import { accountApi, manageable, type ApiKey, type Member } from "./api";
import { passwordProblem } from "./code";
import { TwoFactorPanel } from "./TwoFactorPanel";

const inputCls = "rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg outline-none focus:border-accent";

function InfoRow({ label, value, mono = false }: { label: string; value: string; mono?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-4 border-b border-line/60 py-1.5 text-sm last:border-0">
      <span className="text-muted">{label}</span>
      <span className={`min-w-0 ${mono ? "truncate font-mono text-xs" : "break-words text-right"}`} title={mono ? value : undefined}>
        {value}
      </span>
    </div>
  );
}

export default function AccountSettings() {
  const { user } = useAuth();
  const owner = user?.role === "owner";
  const keys = useApiKeys();
  const tabs = [
    { id: "profile", label: "Profile", content: <ProfileTab user={user} /> },
    { id: "general", label: "General", content: <WorkspacePanel user={user} owner={owner} /> },
    { id: "team", label: "Team", content: <TeamPanel user={user} owner={owner} /> },
    {
      id: "keys",
      label: "API Keys",
      content: (
        <Panel title="API Keys">
          <ApiKeysPanel owner={owner} st={keys} />
        </Panel>
      ),
    },
    {
      id: "embed",
      label: "Embed & Domain",
      content: (
        <div className="flex flex-col gap-4">
          <EmbedAccessPanel />
          {hasCapability(user, "custom_domain") && <CustomDomainPanel owner={owner} />}
        </div>
      ),
    },
  ];
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Account Settings</h1>
      <Tabs tabs={tabs} defaultTab="profile" />
    </div>
  );
}

function ProfileTab({ user }: { user: SessionUser | null }) {
  const toast = useToast();
  const team = useAsync(() => accountApi.team());
  const me = (Array.isArray(team.data) ? team.data : []).find((m) => m.id === user?.user_id);
  const [cur, setCur] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const change = async () => {
    const problem = passwordProblem(next, again);
    if (problem) return toast({ kind: "fail", message: problem });
    setBusy(true);
    try {
      await accountApi.changePassword(cur, next);
      toast({ kind: "ok", message: "Password changed" });
      setCur("");
      setNext("");
      setAgain("");
    } catch (e) {
      toast({ kind: "fail", message: e instanceof ApiError && e.status === 401 ? "Current password is incorrect" : failureText(e, "change failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-4">
      <Panel title="Profile">
        <InfoRow label="Email" value={me?.email || "-"} />
        <InfoRow label="Name" value={me?.name || "-"} />
        <InfoRow label="Role" value={user?.role || "-"} />
      </Panel>
      <Panel title="Change password">
        <form
          className="flex flex-col gap-3"
          onSubmit={(e) => {
            e.preventDefault();
            void change();
          }}
        >
          <TextField label="Current password" type="password" autoComplete="current-password" value={cur} onChange={setCur} />
          <TextField label="New password" type="password" autoComplete="new-password" value={next} onChange={setNext} />
          <TextField label="Confirm password" type="password" autoComplete="new-password" value={again} onChange={setAgain} />
          <div>
            <Button type="submit" disabled={busy || cur === "" || next === ""}>
              Change password
            </Button>
          </div>
        </form>
      </Panel>
      <TwoFactorPanel ops={accountApi.totp} />
    </div>
  );
}

function WorkspacePanel({ user, owner }: { user: SessionUser | null; owner: boolean }) {
  const toast = useToast();
  const acc = useAccount();
  const [busy, setBusy] = useState(false);
  const a = acc.data;
  const rename = async () => {
    const name = window.prompt("Rename tenant", a?.name ?? "");
    if (name === null || name.trim() === "" || name.trim() === a?.name) return;
    setBusy(true);
    try {
      await accountApi.renameTenant(name.trim());
      toast({ kind: "ok", message: "tenant renamed" });
      acc.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "rename failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Workspace">
      <InfoRow label="Your role" value={user?.role || "-"} />
      <div className="flex items-center justify-between gap-4 border-b border-line/60 py-1.5 text-sm">
        <span className="text-muted">Tenant name</span>
        <span className="flex items-center gap-2">
          {a?.name || "-"}
          {owner && a && (
            <Button variant="ghost" className="!px-2 !py-0.5 text-xs" disabled={busy} onClick={rename}>
              Rename
            </Button>
          )}
        </span>
      </div>
      <InfoRow label="Slug" value={a?.slug || "-"} />
      <InfoRow label="Tenant ID" value={user?.tenant_id || "-"} mono />
    </Panel>
  );
}

function TeamPanel({ user, owner }: { user: SessionUser | null; owner: boolean }) {
  const team = useTeam();
  const [inviting, setInviting] = useState(false);
  const rows: Member[] = Array.isArray(team.data) ? team.data : [];
  return (
    <Panel title="Team">
      <div className="flex flex-col gap-3">
        {owner && !inviting && (
          <div>
            <Button onClick={() => setInviting(true)}>Invite member</Button>
          </div>
        )}
        {owner && inviting && <InviteForm onClose={() => setInviting(false)} onInvited={team.reload} />}
        {team.error ? (
          <p className="text-sm text-fail">{team.error}</p>
        ) : team.loading && !team.data ? (
          <p className="text-sm text-muted">loading team</p>
        ) : rows.length === 0 ? (
          <p className="text-sm text-muted">no team members</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line/60">
            {rows.map((m) => (
              <TeamMemberRow key={m.id} m={m} me={user?.user_id ?? ""} owner={owner} onChange={team.reload} />
            ))}
          </ul>
        )}
        {!owner && <p className="text-sm text-muted">only the owner can manage the team</p>}
      </div>
    </Panel>
  );
}

function TeamMemberRow({ m, me, owner, onChange }: { m: Member; me: string; owner: boolean; onChange: () => void }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const run = async (f: () => Promise<unknown>, ok: string) => {
    setBusy(true);
    try {
      await f();
      toast({ kind: "ok", message: ok });
      onChange();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "update failed") });
    } finally {
      setBusy(false);
    }
  };
  const can = manageable(owner, me, m);
  const next = m.status === "active" ? "suspended" : "active";
  return (
    <li className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
      <span className="flex min-w-0 items-center gap-2">
        <StatusDot status={m.status === "active" ? "running" : "idle"} title={m.status} />
        <span className="min-w-0 break-all">{m.email}</span>
        {m.id === me && <span className="rounded bg-surface-2 px-1.5 font-mono text-xs">you</span>}
        {m.name && <span className="text-muted">{m.name}</span>}
      </span>
      {can ? (
        <span className="flex items-center gap-2">
          <Select
            size="sm"
            ariaLabel="member role"
            value={m.role}
            disabled={busy}
            options={[
              { value: "member", label: "member" },
              { value: "viewer", label: "viewer" },
            ]}
            onChange={(role) => role !== m.role && void run(() => accountApi.setRole(m.id, role), `${m.email} is now ${role}`)}
          />
          <Button variant="ghost" className="!px-2 !py-0.5 text-xs" disabled={busy} onClick={() => run(() => accountApi.setStatus(m.id, next), `${m.email} ${next}`)}>
            {m.status === "active" ? "Suspend" : "Reactivate"}
          </Button>
        </span>
      ) : (
        <span className={`rounded px-2 py-0.5 font-mono text-xs ${m.role === "owner" ? "bg-accent/15 text-accent" : "bg-surface-2 text-muted"}`}>{m.role}</span>
      )}
    </li>
  );
}

function InviteForm({ onClose, onInvited }: { onClose: () => void; onInvited: () => void }) {
  const toast = useToast();
  const [email, setEmail] = useState("");
  const [name, setName] = useState("");
  const [role, setRole] = useState("viewer");
  const [busy, setBusy] = useState(false);
  const [password, setPassword] = useState("");
  if (password) {
    return (
      <div className="flex flex-col gap-2 rounded-md border border-line bg-bg p-3">
        <p className="text-sm">User created. Share this one-time password - it won't be shown again. They should change it after first login.</p>
        <code className="break-all rounded bg-surface-2 p-2 font-mono text-sm">{password}</code>
        <div>
          <Button onClick={onClose}>Done</Button>
        </div>
      </div>
    );
  }
  const send = async () => {
    setBusy(true);
    try {
      const r = await accountApi.invite(email.trim(), name.trim(), role);
      toast({ kind: "ok", message: `invited ${email}` });
      onInvited();
      setPassword(String(r?.temp_password ?? ""));
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "invite failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="flex flex-col gap-3 rounded-md border border-line bg-bg p-3"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && email.trim() !== "") void send();
      }}
    >
      <TextField label="Email" type="email" value={email} onChange={setEmail} placeholder="teammate@example.com" />
      <TextField label="Name (optional)" value={name} onChange={setName} />
      <Select
        label="Role"
        value={role}
        onChange={setRole}
        options={[
          { value: "member", label: "member" },
          { value: "viewer", label: "viewer" },
        ]}
      />
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={onClose}>
          Cancel
        </Button>
        <Button type="submit" disabled={busy || email.trim() === ""}>
          {busy ? "Inviting…" : "Send Invite"}
        </Button>
      </div>
    </form>
  );
}

function ApiKeysPanel({ owner, st }: { owner: boolean; st: { data?: ApiKey[]; loading: boolean; error?: string; reload: () => void } }) {
  const toast = useToast();
  const confirm = useConfirm();
  const [name, setName] = useState("");
  const [env, setEnv] = useState("live");
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState("");
  const rows: ApiKey[] = Array.isArray(st.data) ? st.data : [];
  const create = async () => {
    setBusy(true);
    try {
      const r = await accountApi.createKey(name.trim() || "api key", env);
      setShown(String(r?.key ?? ""));
      setName("");
      toast({ kind: "ok", message: "api key created" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "create failed") });
    } finally {
      setBusy(false);
    }
  };
  const revoke = async (k: ApiKey) => {
    const yes = await confirm({ title: "Revoke API key?", message: "Revoke this API key? Apps using it will stop working.", danger: true, confirmLabel: "Revoke" });
    if (!yes) return;
    try {
      await accountApi.revokeKey(k.id);
      toast({ kind: "ok", message: "api key revoked" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "revoke failed") });
    }
  };
  return (
    <div className="flex flex-col gap-3">
      <p className="text-sm text-muted">Programmatic access keys for the REST API. The full secret is shown once at creation - store it securely.</p>
      {shown ? (
        <div className="flex flex-col gap-2 rounded-md border border-warn/50 bg-bg p-3">
          <p className="text-sm text-warn">New key - copy now, shown once</p>
          <code className="break-all font-mono text-sm">{shown}</code>
          <div>
            <Button onClick={() => setShown("")}>Done</Button>
          </div>
        </div>
      ) : (
        owner && (
          <div className="flex flex-wrap items-center gap-2">
            <input className={`${inputCls} min-w-0 flex-1`} aria-label="key name" placeholder="key name" value={name} onChange={(e) => setName(e.target.value)} />
            <Select
              size="sm"
              ariaLabel="api key environment"
              value={env}
              onChange={setEnv}
              options={[
                { value: "live", label: "live" },
                { value: "test", label: "test" },
              ]}
            />
            <Button disabled={busy} onClick={create}>
              {busy ? "Creating…" : "Create key"}
            </Button>
          </div>
        )
      )}
      {st.error ? (
        <p className="text-sm text-fail">✗ {st.error}</p>
      ) : st.loading && !st.data ? (
        <p className="text-sm text-muted">loading…</p>
      ) : rows.length === 0 ? (
        <p className="text-sm text-muted">no api keys</p>
      ) : (
        <ul className="flex flex-col divide-y divide-line/60">
          {rows.map((k) => (
            <li key={k.id} className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
              <span className="flex min-w-0 items-center gap-2">
                <span className="break-all">{k.name}</span>
                <span className="font-mono text-xs text-muted">{k.prefix}…</span>
                <span className={`rounded px-1.5 font-mono text-xs ${k.revoked ? "bg-fail/15 text-fail" : "bg-ok/15 text-ok"}`}>{k.revoked ? "revoked" : "active"}</span>
              </span>
              {owner && !k.revoked && (
                <Button variant="ghost" className="!px-2 !py-0.5 text-xs" onClick={() => revoke(k)}>
                  Revoke
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function EmbedAccessPanel() {
  const toast = useToast();
  const [enabled, setEnabled] = useState(true);
  const [domains, setDomains] = useState("");
  const [busy, setBusy] = useState(false);
  const filled = useRef(false);
  const st = useAsync(() => accountApi.embed());
  useEffect(() => {
    const d = st.data;
    if (!d || filled.current) return;
    filled.current = true;
    setEnabled(d.embed_enabled !== false);
    setDomains(String(d.embed_domains ?? ""));
  }, [st.data]);
  // Until the saved settings are in, the form shows defaults: saving or
  // editing them then would replace the tenant's list with what was typed.
  const ready = st.data !== undefined;
  const save = async () => {
    if (busy || !ready) return;
    setBusy(true);
    try {
      await accountApi.setEmbed(enabled, domains);
      toast({ kind: "ok", message: "embed settings saved" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "save failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Embed access">
      <div className="flex flex-col gap-3">
        <div className="flex items-center justify-between gap-3">
          <div>
            <div id="allow-embedding" className="text-sm font-medium">
              Allow embedding
            </div>
            <div className="text-xs text-muted">When off, your videos can't be embedded on any external site.</div>
          </div>
          <button
            type="button"
            id="allow-embedding-switch"
            aria-pressed={enabled}
            aria-labelledby="allow-embedding allow-embedding-switch"
            disabled={!ready}
            onClick={() => setEnabled((v) => !v)}
            className={`rounded-md border px-3 py-1 font-mono text-xs ${enabled ? "border-ok text-ok" : "border-line text-muted"}`}
          >
            {enabled ? "On" : "Off"}
          </button>
        </div>
        <label className="flex flex-col gap-1 text-xs font-medium uppercase tracking-wider text-muted">
          Allowed embed domains
          <textarea
            rows={4}
            disabled={!ready || !enabled}
            className={`${inputCls} font-mono normal-case tracking-normal disabled:opacity-50`}
            placeholder={"example.com\nblog.example.com"}
            value={domains}
            onChange={(e) => setDomains(e.target.value)}
          />
        </label>
        <p className="text-xs text-muted">Sites where your embed codes may run. One domain per line. Empty = allow all sites.</p>
        {st.error && <p className="text-xs text-fail">The embed settings could not be loaded: {st.error}</p>}
        <div>
          <Button disabled={busy || !ready} onClick={save}>
            {busy ? "Saving…" : "Save"}
          </Button>
        </div>
      </div>
    </Panel>
  );
}

function CustomDomainPanel({ owner }: { owner: boolean }) {
  const toast = useToast();
  const confirm = useConfirm();
  const st = useAsync(() => accountApi.domain());
  const [method, setMethod] = useState<"cname" | "nameservers">("cname");
  const [domain, setDomain] = useState("");
  const [busy, setBusy] = useState(false);
  const d = st.data;
  const connect = async () => {
    setBusy(true);
    try {
      await accountApi.setDomain(domain.trim(), method);
      toast({ kind: "ok", message: "domain saved - add the DNS records below" });
      setDomain("");
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "failed") });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    const yes = await confirm({ title: "Remove custom domain?", message: "Disconnect this domain? Playback URLs will revert to the default host.", danger: true, confirmLabel: "Remove" });
    if (!yes) return;
    try {
      await accountApi.deleteDomain();
      toast({ kind: "ok", message: "domain removed" });
      st.reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "failed") });
    }
  };
  const tone = (s: string) => (s === "active" ? "text-ok" : s === "verified" ? "text-accent" : "text-warn");
  return (
    <Panel title="Custom domain">
      {d && d.domain ? (
        <div className="flex flex-col gap-2 text-sm">
          <div className="flex items-center justify-between gap-2">
            <span className="break-all font-mono">{d.domain}</span>
            {owner && (
              <Button variant="ghost" className="!px-2 !py-0.5 text-xs" onClick={remove}>
                Remove
              </Button>
            )}
          </div>
          <div>
            <span className={tone(d.status)}>{d.status}</span> · {d.method === "nameservers" ? "Nameservers" : "CNAME"}
          </div>
          <p className="text-muted">Add these DNS records at your registrar, then we verify + issue a certificate (this can take a few minutes):</p>
          <div className="rounded-md border border-line bg-bg p-2 font-mono text-xs">
            {d.method === "nameservers" ? (
              <>
                <div>Set your nameservers to:</div>
                {(d.nameservers ?? []).map((n: string) => (
                  <div key={n}>{n}</div>
                ))}
              </>
            ) : (
              <div className="break-all">
                CNAME {d.domain} → {d.cname_target}
              </div>
            )}
            {d.verify_txt_name && (
              <div className="break-all">
                TXT {d.verify_txt_name} = {d.verify_txt_value}
              </div>
            )}
          </div>
        </div>
      ) : (
        <div className="flex flex-col gap-3 text-sm">
          <p>Use your own domain for playback/embeds. Choose how you want to connect it:</p>
          <div className="grid gap-2 sm:grid-cols-2">
            {(
              [
                ["cname", "CNAME record", "You keep your DNS. Just add a CNAME record pointing here."],
                ["nameservers", "Nameservers", "Point your domain's nameservers to us. We handle everything."],
              ] as const
            ).map(([k, title, text]) => (
              <button
                key={k}
                type="button"
                aria-pressed={method === k}
                disabled={!owner}
                onClick={() => setMethod(k)}
                className={`rounded-md border p-3 text-left disabled:opacity-60 ${method === k ? "border-accent" : "border-line"}`}
              >
                <div className="font-medium">{title}</div>
                <div className="text-xs text-muted">{text}</div>
              </button>
            ))}
          </div>
          {owner ? (
            <div className="flex flex-wrap gap-2">
              <input className={`${inputCls} min-w-0 flex-1`} aria-label="domain" placeholder="video.example.com" value={domain} onChange={(e) => setDomain(e.target.value)} />
              <Button disabled={busy || domain.trim() === ""} onClick={connect}>
                {busy ? "Saving…" : "Connect domain"}
              </Button>
            </div>
          ) : (
            <p className="text-muted">Only the owner can connect a domain.</p>
          )}
        </div>
      )}
    </Panel>
  );
}
