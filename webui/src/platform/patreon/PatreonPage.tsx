import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Panel } from "../../components/kit";
import { Field, Head, Note, Page, SelectField, useAction } from "../../components/platform";
import { tierMapFromRows } from "../logic";

export default function PlatformPatreon() {
  const st = useAsync(() => api.platformPatreonConfig());
  const plans = useAsync(() => api.platformPlans());
  const names: string[] = Array.isArray(plans.data) ? plans.data.map((p) => String(p.name)) : [];
  const [clientId, setClientId] = useState("");
  const [redirect, setRedirect] = useState("");
  const [secret, setSecret] = useState("");
  const [hook, setHook] = useState("");
  const [rows, setRows] = useState<{ tier: string; plan: string }[]>([]);
  const [def, setDef] = useState("");
  const d = st.data;
  useEffect(() => {
    if (!d) return;
    setClientId(String(d.client_id ?? ""));
    setRedirect(String(d.redirect_uri ?? ""));
    const map: Record<string, string> = d.tier_map ?? {};
    setDef(map.default ?? "");
    setRows(Object.entries(map).filter(([k]) => k !== "default").map(([tier, plan]) => ({ tier, plan })));
  }, [d]);
  const { busy, run } = useAction();
  const save = async () => {
    const body = { client_id: clientId.trim(), redirect_uri: redirect.trim(), tier_map: tierMapFromRows(rows, def), client_secret: secret.trim() || undefined, webhook_secret: hook.trim() || undefined };
    if ((await run(() => api.platformSetPatreonConfig(body), "Patreon config saved", "save failed")) !== undefined) {
      setSecret("");
      setHook("");
      st.reload();
    }
  };
  const planOpts: [string, string][] = names.map((n) => [n, n]);
  return (
    <Page>
      <Head title="Patreon" />
      <Note>
        Create an OAuth client in Patreon's client portal (patreon.com/portal/registration/register-clients), set its redirect URI to the address below, and add a webhook for the members events pointing to
        /v1/patreon/webhook on this server.
      </Note>
      <Panel title={`OAuth client${d?.configured ? " — configured" : ""}`}>
        <div className="grid gap-3 md:grid-cols-2">
          <Field label="Client ID" value={clientId} onChange={setClientId} placeholder="from the Patreon client" />
          <Field label="Redirect URI" value={redirect} onChange={setRedirect} placeholder="https://console.example.com/v1/patreon/callback" />
          <Field label={d?.client_secret_set ? "Client secret (set — blank keeps current)" : "Client secret"} type="password" autoComplete="off" value={secret} onChange={setSecret} placeholder="••••••••" />
          <Field label={d?.webhook_secret_set ? "Webhook secret (set — blank keeps current)" : "Webhook secret"} type="password" autoComplete="off" value={hook} onChange={setHook} placeholder="••••••••" />
        </div>
      </Panel>
      <Panel title="Tier → plan mapping">
        <div className="flex flex-col gap-3">
          <Note>Map each Patreon tier id to a plan. The default applies to active patrons whose tier isn't listed; unmapped with no default (and any canceled patron) falls back to free.</Note>
          {rows.map((r, i) => (
            <div key={i} className="flex flex-wrap items-end gap-2">
              <Field label="Patreon tier id" value={r.tier} onChange={(v) => setRows(rows.map((x, j) => (j === i ? { ...x, tier: v } : x)))} placeholder="e.g. 12345678" />
              <SelectField label="Plan" value={r.plan} onChange={(v) => setRows(rows.map((x, j) => (j === i ? { ...x, plan: v } : x)))} options={planOpts.length ? planOpts : [[r.plan, r.plan]]} />
              <Button variant="ghost" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                Remove
              </Button>
            </div>
          ))}
          <Button variant="ghost" className="self-start" onClick={() => setRows([...rows, { tier: "", plan: names[0] ?? "free" }])}>
            + Add tier
          </Button>
          <SelectField label="Default plan (active patron, unmapped tier)" value={def} onChange={setDef} options={[["", "(none — fall back to free)"], ...planOpts]} />
        </div>
      </Panel>
      <Button className="self-start" disabled={busy || st.loading} onClick={save}>
        {busy ? "Saving…" : "Save Patreon config"}
      </Button>
    </Page>
  );
}
