import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Panel } from "../../components/kit";
import { DataTable, type Column } from "../../components/DataTable";
import { formatMoney } from "../../lib/money";
import { Badge, Field, Head, Note, Page, useAction } from "../../components/platform";
import { addCurrency, invalidPrice } from "../logic";
import type { PlatformCheckout, PlatformPaymentRequest } from "../../lib/views";

const inp = "rounded-md border border-line bg-bg px-2 py-1.5 text-sm";

function Gateways() {
  const st = useAsync(() => api.platformGateways());
  const [list, setList] = useState<PlatformCheckout[]>([]);
  useEffect(() => {
    if (Array.isArray(st.data)) setList(st.data.map((g) => ({ ...g })));
  }, [st.data]);
  const { busy, run } = useAction();
  const save = async () => {
    const body = list.map((g) => ({ name: g.name, enabled: !!g.enabled, order: Number(g.order) || 0 }));
    if ((await run(() => api.platformSetGateways(body), "saved", "save failed")) !== undefined) st.reload();
  };
  return (
    <>
      <Head title="Payments" sub={`payment gateways · ${list.length} available`}>
        <Button disabled={busy || list.length === 0} onClick={save}>
          {busy ? "Saving…" : "Save"}
        </Button>
        <Button variant="ghost" disabled={st.loading} onClick={st.reload}>
          Refresh
        </Button>
      </Head>
      {st.error && (
        <p role="alert" className="text-sm text-fail">
          ✗ {st.error}
        </p>
      )}
      <Note>Gateway API keys are configured securely on the server (env) - never shown here. A gateway must be configured ✓ before it can be enabled.</Note>
      {!st.loading && list.length === 0 && !st.error ? (
        <p className="text-sm text-muted">No payment gateways available.</p>
      ) : (
        <ul className="flex flex-col divide-y divide-line rounded-lg border border-line bg-surface">
          {list.map((g, i) => (
            <li key={g.name} className="flex flex-wrap items-center gap-3 px-4 py-2">
              <span className="w-32 font-medium">{g.name}</span>
              <Badge tone={g.configured ? "ok" : "muted"}>{g.configured ? "✓ configured" : "✗ no keys"}</Badge>
              <Button
                variant="ghost"
                aria-pressed={!!g.enabled}
                disabled={!g.configured}
                onClick={() => setList(list.map((x, j) => (j === i ? { ...x, enabled: !x.enabled } : x)))}
              >
                {g.enabled ? "Enabled" : "Disabled"}
              </Button>
              <label className="flex items-center gap-2 text-xs text-muted">
                Order
                <input type="number" className={`${inp} w-20`} value={String(g.order ?? 0)} onChange={(e) => setList(list.map((x, j) => (j === i ? { ...x, order: Number(e.target.value) || 0 } : x)))} />
              </label>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function Manual() {
  const st = useAsync(() => api.platformManualConfig());
  const [c, setC] = useState<{ enabled: boolean; instructions: string; methods: { id: string; label: string; account: string }[] }>({ enabled: false, instructions: "", methods: [] });
  useEffect(() => {
    const d = st.data;
    if (d) setC({ enabled: !!d.enabled, instructions: String(d.instructions ?? ""), methods: Array.isArray(d.methods) ? d.methods.map((m) => ({ id: m.id ?? "", label: m.label ?? "", account: m.account ?? "" })) : [] });
  }, [st.data]);
  const { busy, run } = useAction();
  const setM = (i: number, k: string, v: string) => setC({ ...c, methods: c.methods.map((m, j) => (j === i ? { ...m, [k]: v } : m)) });
  return (
    <Panel title="Manual payments">
      <div className="flex flex-col gap-3">
        <Note>Shown to tenants only when no payment gateway is enabled. The account is the pay-to number tenants will send to.</Note>
        {st.error && <p className="text-sm text-fail">✗ {st.error}</p>}
        <div className="flex items-center gap-3 text-sm">
          Status
          <Button variant="ghost" aria-pressed={c.enabled} onClick={() => setC({ ...c, enabled: !c.enabled })}>
            {c.enabled ? "Enabled" : "Disabled"}
          </Button>
        </div>
        <Field label="Instructions" rows={4} value={c.instructions} onChange={(v) => setC({ ...c, instructions: v })} placeholder="Send payment to one of the accounts below, then submit the transaction ID." />
        <h3 className="text-sm font-semibold">Methods</h3>
        {c.methods.length === 0 && <p className="text-sm text-muted">No methods configured.</p>}
        {c.methods.map((m, i) => (
          <div key={i} className="flex flex-wrap items-center gap-2">
            <input aria-label="id" className={inp} placeholder="easypaisa" value={m.id} onChange={(e) => setM(i, "id", e.target.value)} />
            <input aria-label="label" className={inp} placeholder="Easypaisa" value={m.label} onChange={(e) => setM(i, "label", e.target.value)} />
            <input aria-label="account" className={inp} placeholder="03001234567" value={m.account} onChange={(e) => setM(i, "account", e.target.value)} />
            <button type="button" aria-label="Remove method" className="rounded border border-line px-2 py-1" onClick={() => setC({ ...c, methods: c.methods.filter((_, j) => j !== i) })}>
              ×
            </button>
          </div>
        ))}
        <div className="flex gap-2">
          <Button variant="ghost" onClick={() => setC({ ...c, methods: [...c.methods, { id: "", label: "", account: "" }] })}>
            Add method
          </Button>
          <Button disabled={busy || st.loading} onClick={async () => (await run(() => api.platformSetManualConfig(c.enabled, c.instructions, c.methods), "saved", "save failed")) !== undefined && st.reload()}>
            {busy ? "Saving…" : "Save manual config"}
          </Button>
        </div>
      </div>
    </Panel>
  );
}

function Pricing() {
  const pr = useAsync(() => api.platformPrices());
  const meta = useAsync(() => api.platformPlanMeta());
  const [prices, setPrices] = useState<Record<string, Record<string, number>>>({});
  const [texts, setTexts] = useState<Record<string, { label: string; description: string }>>({});
  const [add, setAdd] = useState<Record<string, { code: string; amount: string }>>({});
  useEffect(() => {
    const d = pr.data;
    if (d) setPrices(JSON.parse(JSON.stringify(d.prices ?? {})));
  }, [pr.data]);
  useEffect(() => {
    if (meta.data) setTexts(JSON.parse(JSON.stringify(meta.data)));
  }, [meta.data]);
  const { busy, run, toast } = useAction();
  const plans = pr.data?.plans ?? [];
  const save = async () => {
    const bad = invalidPrice(prices);
    if (bad) return toast({ kind: "fail", message: bad });
    const r = await run(
      async () => {
        await Promise.all([api.platformSetPrices(prices), api.platformSetPlanMeta(texts)]);
        return true;
      },
      "saved",
      "save failed",
    );
    if (r) {
      pr.reload();
      meta.reload();
    }
  };
  return (
    <section className="flex flex-col gap-3">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h2 className="text-lg font-semibold">Pricing</h2>
          <p className="font-mono text-xs text-muted">per-plan prices · USD in cents (9900 = $99); zero-decimal currencies (PKR, JPY) in whole units (850 = 850)</p>
        </div>
        <Button disabled={busy || pr.loading || plans.length === 0} onClick={save}>
          {busy ? "Saving…" : "Save prices"}
        </Button>
      </div>
      {plans.length === 0 ? (
        <p className="text-sm text-muted">{pr.loading ? "Loading…" : "No paid plans to price."}</p>
      ) : (
        plans.map((p) => {
          const cur = prices[p.plan] ?? {};
          const t = texts[p.plan] ?? { label: "", description: "" };
          const a = add[p.plan] ?? { code: "", amount: "" };
          return (
            <Panel key={p.plan} title={`${p.plan} · USD seed: ${(Number(p.usd_seed_cents ?? 0) / 100).toFixed(2)}`}>
              <div className="flex flex-col gap-3">
                <div className="grid gap-2 sm:grid-cols-2">
                  <Field label="display label" value={t.label} onChange={(v) => setTexts({ ...texts, [p.plan]: { ...t, label: v } })} placeholder={p.plan} />
                  <Field label="description" value={t.description} onChange={(v) => setTexts({ ...texts, [p.plan]: { ...t, description: v } })} placeholder="For growing teams" />
                </div>
                {Object.keys(cur).length === 0 ? (
                  <p className="text-sm text-muted">No currencies configured - falls back to USD seed.</p>
                ) : (
                  <ul className="flex flex-wrap gap-3">
                    {Object.keys(cur)
                      .sort()
                      .map((code) => (
                        <li key={code} className="flex items-center gap-1">
                          <span className="font-mono text-xs">{code}</span>
                          <input
                            type="number"
                            min={1}
                            aria-label={`${p.plan} ${code} amount`}
                            className={`${inp} w-28`}
                            value={Number.isFinite(cur[code]) ? String(cur[code]) : ""}
                            onChange={(e) => {
                              const n = parseInt(e.target.value, 10);
                              setPrices({ ...prices, [p.plan]: { ...cur, [code]: Number.isInteger(n) ? n : 0 } });
                            }}
                          />
                          <button
                            type="button"
                            aria-label={`Remove ${code}`}
                            className="rounded border border-line px-2 py-1"
                            onClick={() => {
                              const n = { ...cur };
                              delete n[code];
                              setPrices({ ...prices, [p.plan]: n });
                            }}
                          >
                            ×
                          </button>
                        </li>
                      ))}
                  </ul>
                )}
                <div className="flex flex-wrap items-end gap-2">
                  <Field label="currency" value={a.code} onChange={(v) => setAdd({ ...add, [p.plan]: { ...a, code: v } })} placeholder="PKR" />
                  <Field label="amount (USD cents / PKR whole)" value={a.amount} onChange={(v) => setAdd({ ...add, [p.plan]: { ...a, amount: v } })} placeholder="9900" />
                  <Button
                    variant="ghost"
                    onClick={() => {
                      const r = addCurrency(cur, p.plan, a.code, a.amount);
                      if (r.error) return toast({ kind: "fail", message: r.error });
                      setPrices({ ...prices, [p.plan]: r.prices! });
                      setAdd({ ...add, [p.plan]: { code: "", amount: "" } });
                    }}
                  >
                    Add currency
                  </Button>
                </div>
              </div>
            </Panel>
          );
        })
      )}
    </section>
  );
}

function Requests() {
  const st = useAsync(() => api.platformPaymentRequests());
  const [deciding, setDeciding] = useState<string>();
  const { run } = useAction();
  const decide = async (id: string, action: string) => {
    if (deciding) return;
    setDeciding(id);
    const r = await run(() => api.platformDecidePaymentRequest(id, action), action === "approve" ? "approved" : "rejected", "failed");
    setDeciding(undefined);
    if (r !== undefined) st.reload();
  };
  const columns: Column<PlatformPaymentRequest>[] = [
    { key: "tenant_name", label: "Tenant", render: (r) => r.tenant_name || r.tenant_id || "-" },
    { key: "plan", label: "Plan" },
    { key: "method", label: "Method" },
    { key: "txn_id", label: "Txn ID", render: (r) => r.txn_id || "-" },
    { key: "sender_number", label: "Sender", render: (r) => r.sender_number || "-" },
    { key: "amount", label: "Amount", render: (r) => formatMoney(Number(r.amount ?? 0), r.currency) },
    {
      key: "status",
      label: "Status",
      render: (r) =>
        r.status === "pending" ? (
          <span className="flex gap-2">
            <Button disabled={!!deciding} onClick={() => decide(r.id, "approve")}>
              {deciding === r.id ? "…" : "Approve"}
            </Button>
            <Button variant="danger" disabled={!!deciding} onClick={() => decide(r.id, "reject")}>
              Reject
            </Button>
          </span>
        ) : (
          <span className={r.status === "approved" ? "text-ok" : r.status === "rejected" ? "text-fail" : "text-warn"}>{r.status}</span>
        ),
    },
  ];
  return (
    <Panel title="Payment requests">
      {st.error && <p className="mb-2 text-sm text-fail">✗ {st.error}</p>}
      <DataTable columns={columns} rows={Array.isArray(st.data) ? st.data : []} loading={st.loading && !st.data} emptyText="No payment requests" />
    </Panel>
  );
}

export default function PlatformPayments() {
  return (
    <Page>
      <Gateways />
      <Manual />
      <Pricing />
      <Requests />
    </Page>
  );
}
