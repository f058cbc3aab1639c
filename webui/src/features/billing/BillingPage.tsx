import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { api } from "../../lib/api";
import { ApiError } from "../../lib/transport";
import { Button, Modal, Panel, TextField } from "../../components/kit";
import { useToast } from "../../components/toast";
import { Select } from "../../components/Select";
import { Tabs } from "../../components/Tabs";
import { formatCurrency, formatMoney } from "../../lib/money";
import { CardGrid } from "../myfiles/MyFilesPage";
import { failureText } from "../../lib/failure";
import { barHeight, billingBytes, billingSeconds, localDate, meterShare, patreonOutcome, planStart, usDate } from "./format";
import type { BillingUsage, Invoice, ManualConfig, OfferedPlan, PatreonStatus, PaymentRequest, Subscription, TenantBilling, UsageDay } from "../../lib/views";

type Meters = BillingUsage;
type Summary = TenantBilling;
type Plan = OfferedPlan;
type Manual = ManualConfig;
type Patreon = PatreonStatus;
type UsagePoint = UsageDay;

const soft = <T,>(p: Promise<T>, fallback: T) => p.then((v) => v ?? fallback, () => fallback);
const list = <T,>(p: Promise<T[]>) => soft(p, [] as T[]).then((l) => (Array.isArray(l) ? l : []));

export default function BillingPage() {
  const [summary, setSummary] = useState<Summary>();
  const [sub, setSub] = useState<Subscription>();
  const [invoices, setInvoices] = useState<Invoice[]>([]);
  const [requests, setRequests] = useState<PaymentRequest[]>([]);
  const [gateways, setGateways] = useState<{ name: string }[]>([]);
  const [plans, setPlans] = useState<Plan[]>([]);
  const [manual, setManual] = useState<Manual>({ enabled: false, instructions: "", methods: null });
  const [patreon, setPatreon] = useState<Patreon>();
  const [changing, setChanging] = useState(false);

  const loadSub = () => soft(api.billingSubscription() as Promise<Subscription | undefined>, undefined).then(setSub);
  useEffect(() => {
    soft(api.billing() as Promise<Summary | undefined>, undefined).then(setSummary);
    loadSub();
    list(api.billingInvoices() as Promise<Invoice[]>).then(setInvoices);
    list(api.billingPaymentRequests() as Promise<PaymentRequest[]>).then(setRequests);
    list(api.billingGateways() as Promise<{ name: string }[]>).then(setGateways);
    list(api.billingPlans() as Promise<Plan[]>).then(setPlans);
    soft(api.billingManual() as Promise<Manual>, { enabled: false, instructions: "", methods: null }).then(setManual);
    soft(api.patreonStatus() as Promise<Patreon | undefined>, undefined).then(setPatreon);
  }, []);

  const tabs = [
    { id: "plan", label: "Plan & usage", content: <PlanTab summary={summary} sub={sub} invoices={invoices} onChange={() => setChanging(true)} onCancelled={loadSub} /> },
    { id: "trend", label: "Usage trend", content: <TrendTab summary={summary} /> },
    { id: "invoices", label: "Invoices", content: <InvoicesTab invoices={invoices} requests={requests} /> },
    { id: "patreon", label: "Patreon", content: <PatreonPanel /> },
  ];
  return (
    <div className="mx-auto flex w-full max-w-[64rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Billing</h1>
      <Tabs tabs={tabs} defaultTab="plan" />
      {changing && (
        <ChangePlanDialog
          current={summary?.plan ?? ""}
          plans={plans}
          gateways={gateways}
          manual={manual}
          patreon={patreon}
          onClose={() => setChanging(false)}
        />
      )}
    </div>
  );
}

function UsageMeter({ used, limit, fmt }: { used: number; limit: number; fmt: (n: number) => string }) {
  const share = meterShare(used, limit);
  if (!share) return <p className="text-sm">{fmt(used)} · unlimited</p>;
  const colour = share.tone === "fail" ? "bg-fail" : share.tone === "warn" ? "bg-warn" : "bg-accent";
  return (
    <div className="flex flex-col gap-1">
      <div className="h-2 w-full overflow-hidden rounded bg-surface-2" role="progressbar" aria-valuenow={share.pct} aria-valuemin={0} aria-valuemax={100} aria-label="share of the limit">
        <div className={`h-full ${colour}`} style={{ width: `${share.pct}%` }} />
      </div>
      <p className="text-sm">
        {fmt(used)} / {fmt(limit)} · {share.pct}%
      </p>
    </div>
  );
}

function PlanTab({
  summary,
  sub,
  invoices,
  onChange,
  onCancelled,
}: {
  summary?: Summary;
  sub?: Subscription;
  invoices: Invoice[];
  onChange: () => void;
  onCancelled: () => void;
}) {
  const meters: [string, string, keyof Meters, (n: number) => string][] = [
    ["Storage", "total", "storage_bytes", billingBytes],
    ["Transfer", "this month", "egress_bytes", billingBytes],
    ["Transcode", "this month", "transcode_seconds", billingSeconds],
  ];
  const start = planStart(sub, invoices);
  const live = sub && sub.status !== "canceled";
  return (
    <div className="flex flex-col gap-4">
      <Panel title={summary ? `${summary.plan} plan` : "Plan & usage"}>
        <div className="flex flex-col gap-4">
          <CardGrid columns={3}>
            {meters.map(([label, scope, key, fmt]) => (
              <li key={key} className="flex flex-col gap-2 rounded-lg border border-line p-3">
                <span className="text-sm font-semibold">
                  {label} <span className="font-normal text-muted">({scope})</span>
                </span>
                {summary ? <UsageMeter used={summary.usage?.[key] ?? 0} limit={summary.limits?.[key] ?? 0} fmt={fmt} /> : <span>-</span>}
              </li>
            ))}
          </CardGrid>
          <p className="text-sm">
            Plan: {summary?.plan ?? "-"}
            {start ? ` · started ${localDate(start)}` : ""}
            {live && sub?.current_period_end ? ` · renews ${usDate(sub.current_period_end)}` : " · renews: manual - no auto-renew"}
          </p>
          <div className="flex items-center justify-between gap-2">
            <span className="text-xs text-muted">{summary ? "usage resets monthly" : ""}</span>
            <Button onClick={onChange}>Change plan</Button>
          </div>
        </div>
      </Panel>
      {live && sub && <SubscriptionPanel sub={sub} onCancelled={onCancelled} />}
    </div>
  );
}

function SubscriptionPanel({ sub, onCancelled }: { sub: Subscription; onCancelled: () => void }) {
  const toast = useToast();
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const end = sub.current_period_end ? usDate(sub.current_period_end) : "";
  const running = sub.status === "active" || sub.status === "past_due";
  const tone = sub.status === "active" ? "text-ok" : sub.status === "past_due" ? "text-warn" : "text-muted";
  const cancel = async () => {
    setBusy(true);
    try {
      await api.billingCancelSubscription();
      toast({ kind: "ok", message: "Subscription will cancel at period end" });
      setAsking(false);
      onCancelled();
    } catch (e) {
      const status = e instanceof ApiError ? e.status : 0;
      toast({ kind: "fail", message: status === 403 ? "Only the owner can cancel" : status === 409 ? "No active subscription" : failureText(e, "cancel failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {sub.status === "past_due" && (
        <p role="alert" className="rounded-md border border-warn/60 px-3 py-2 text-sm text-warn">
          Your last payment failed - please update your payment method to keep your plan.
        </p>
      )}
      <Panel title="Subscription">
        <div className="flex flex-col gap-2 text-sm">
          <p>
            {sub.plan} · <span className={tone}>{sub.status}</span>
          </p>
          {sub.cancel_at_period_end && end ? <p>Access until {end}</p> : running && end ? <p>Renews on {end}</p> : null}
          {sub.gateway && <p className="text-muted">via {sub.gateway}</p>}
          {running && (
            <div>
              <Button variant="ghost" onClick={() => setAsking(true)}>
                Cancel subscription
              </Button>
            </div>
          )}
        </div>
      </Panel>
      <Modal open={asking} onClose={() => setAsking(false)} title="Cancel subscription">
        <p className="text-sm">Cancels at period end - you keep access{end ? ` until ${end}` : ""}. Continue?</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => setAsking(false)}>
            Keep plan
          </Button>
          <Button variant="danger" onClick={cancel} disabled={busy}>
            {busy ? "Canceling…" : "Cancel subscription"}
          </Button>
        </div>
      </Modal>
    </>
  );
}

function UsageBars({ points, fmt }: { points: UsagePoint[]; fmt: (n: number) => string }) {
  if (points.length === 0) return <span className="text-sm text-muted">no activity</span>;
  const largest = Math.max(1, ...points.map((p) => p.total));
  return (
    <div className="flex h-16 items-end gap-px">
      {points.map((p) => (
        <div key={p.day} className="min-w-[3px] flex-1 bg-accent/80" style={{ height: `${barHeight(p.total, largest)}%` }} title={`${p.day}: ${fmt(p.total)}`} />
      ))}
    </div>
  );
}

function TrendTab({ summary }: { summary?: Summary }) {
  const [days, setDays] = useState<number | null>(30);
  const [label, setLabel] = useState("30 days");
  const [series, setSeries] = useState<UsagePoint[]>([]);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const load = (arg: number | { from: string; to: string }) =>
    api.usage(arg).then(
      (r) => setSeries(Array.isArray(r?.daily) ? r.daily : []),
      () => setSeries([]),
    );
  useEffect(() => {
    load(30);
  }, []);
  const pick = (n: number) => {
    setDays(n);
    setLabel(`${n} days`);
    load(n);
  };
  const apply = () => {
    if (!from || !to) return;
    setDays(null);
    setLabel(`${from} → ${to}`);
    load({ from: new Date(`${from}T00:00:00Z`).toISOString(), to: new Date(`${to}T00:00:00Z`).toISOString() });
  };
  const of = (m: string) => series.filter((p) => p.metric === m);
  return (
    <Panel title={`Usage trend (${label})`}>
      <div className="flex flex-col gap-4">
        <div className="flex flex-wrap items-center gap-2">
          {[7, 30, 90, 365].map((n) => (
            <Button key={n} variant={days === n ? "primary" : "ghost"} aria-pressed={days === n} onClick={() => pick(n)}>
              {n} days
            </Button>
          ))}
          <input type="date" aria-label="From date" value={from} onChange={(e) => setFrom(e.target.value)} className="rounded-md border border-line bg-bg px-2 py-1 text-sm" />
          <input type="date" aria-label="To date" value={to} onChange={(e) => setTo(e.target.value)} className="rounded-md border border-line bg-bg px-2 py-1 text-sm" />
          <Button variant="ghost" onClick={apply}>
            Apply
          </Button>
        </div>
        <div className="flex flex-col gap-1">
          <span className="text-sm font-semibold">Storage</span>
          <span className="text-sm">current: {billingBytes(summary?.usage?.storage_bytes ?? 0)}</span>
        </div>
        <div className="flex flex-col gap-1">
          <span className="text-sm font-semibold">Transfer</span>
          <UsageBars points={of("egress_bytes")} fmt={billingBytes} />
        </div>
        <div className="flex flex-col gap-1">
          <span className="text-sm font-semibold">Transcode</span>
          <UsageBars points={of("transcode_seconds")} fmt={billingSeconds} />
        </div>
      </div>
    </Panel>
  );
}

function InvoicesTab({ invoices, requests }: { invoices: Invoice[]; requests: PaymentRequest[] }) {
  return (
    <div className="flex flex-col gap-4">
      <Panel title="Billing history">
        {invoices.length === 0 ? (
          <p className="text-sm text-muted">No invoices yet.</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line/60">
            {invoices.map((i) => (
              <li key={i.id} className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
                <span className="flex flex-col">
                  <span className="font-medium">
                    {i.plan} · {formatCurrency(i.amount_cents, i.currency)}
                  </span>
                  <span className="text-muted">
                    {i.status} · via {i.gateway}
                  </span>
                </span>
                <span className="flex flex-col text-right text-muted">
                  <span>{localDate(i.created_at)}</span>
                  {i.status === "paid" && i.paid_at && <span>Paid {localDate(i.paid_at)}</span>}
                </span>
              </li>
            ))}
          </ul>
        )}
      </Panel>
      {requests.length > 0 && (
        <Panel title="Payment requests">
          <ul className="flex flex-col divide-y divide-line/60">
            {requests.map((r) => (
              <li key={r.id} className="flex flex-wrap justify-between gap-2 py-2 text-sm">
                <span>
                  {r.plan} · {r.method}
                </span>
                <span className="text-muted">
                  {formatCurrency(r.amount, r.currency)} · {r.status}
                  {r.created_at ? ` · ${localDate(r.created_at)}` : ""}
                </span>
              </li>
            ))}
          </ul>
        </Panel>
      )}
    </div>
  );
}

function PatreonPanel() {
  const toast = useToast();
  const location = useLocation();
  const navigate = useNavigate();
  const [status, setStatus] = useState<Patreon | null>();
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = () => api.patreonStatus().then((s) => setStatus(s ?? null), () => setStatus(null));
  const told = useRef(false);
  useEffect(() => {
    load();
    const q = new URLSearchParams(location.search);
    const code = q.get("patreon");
    if (code !== null && !told.current) {
      told.current = true;
      toast(patreonOutcome(code));
      q.delete("patreon");
      const rest = q.toString();
      navigate({ pathname: location.pathname, search: rest ? `?${rest}` : "" }, { replace: true });
    }
  }, []);
  if (!status) return null;
  if (!status.available)
    return (
      <Panel title="Patreon">
        <p className="text-sm">Patreon membership is not enabled on this platform yet.</p>
      </Panel>
    );
  const connect = async () => {
    setBusy(true);
    try {
      const r = await api.patreonLink();
      if (r?.authorize_url) window.location.assign(r.authorize_url);
      else setBusy(false);
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "could not start Patreon link") });
      setBusy(false);
    }
  };
  const unlink = async () => {
    setBusy(true);
    try {
      await api.patreonUnlink();
      toast({ kind: "ok", message: "Patreon disconnected" });
      setAsking(false);
      load();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "unlink failed") });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Patreon">
      {status.linked ? (
        <div className="flex flex-col gap-2 text-sm">
          <p className="font-medium">{status.tier_title || "Connected"}</p>
          <p className={status.patron_status === "active_patron" ? "text-ok" : "text-muted"}>{status.patron_status || "linked"}</p>
          {status.last_synced_at && <p className="text-muted">Synced {usDate(status.last_synced_at)}</p>}
          <div>
            <Button variant="ghost" onClick={() => setAsking(true)}>
              Disconnect
            </Button>
          </div>
          <Modal open={asking} onClose={() => setAsking(false)} title="Disconnect Patreon">
            <p className="text-sm">Disconnecting removes the Patreon link and reverts your plan to free. Continue?</p>
            <div className="mt-4 flex justify-end gap-2">
              <Button variant="ghost" onClick={() => setAsking(false)}>
                Keep connected
              </Button>
              <Button variant="danger" onClick={unlink} disabled={busy}>
                {busy ? "Disconnecting…" : "Disconnect"}
              </Button>
            </div>
          </Modal>
        </div>
      ) : (
        <div className="flex flex-col gap-2 text-sm">
          <p>Connect your Patreon account — an active pledge automatically applies the matching plan.</p>
          <div>
            <Button onClick={connect} disabled={busy}>
              {busy ? "Connecting…" : "Connect Patreon"}
            </Button>
          </div>
        </div>
      )}
    </Panel>
  );
}

function limitText(n: number, fmt: (n: number) => string) {
  return n > 0 ? fmt(n) : "unlimited";
}

function ChangePlanDialog({
  current,
  plans,
  gateways,
  manual,
  patreon,
  onClose,
}: {
  current: string;
  plans: Plan[];
  gateways: { name: string }[];
  manual: Manual;
  patreon?: Patreon;
  onClose: () => void;
}) {
  const toast = useToast();
  const [plan, setPlan] = useState(() => (plans.some((p) => p.plan === current) ? current : plans[0]?.plan ?? ""));
  const [gateway, setGateway] = useState(gateways[0]?.name ?? "");
  const [method, setMethod] = useState(manual.methods?.[0]?.id ?? "");
  const [txn, setTxn] = useState("");
  const [sender, setSender] = useState("");
  const [options, setOptions] = useState<{ currency: string; amount_cents: number }[]>([]);
  const [currency, setCurrency] = useState("USD");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!plan) return;
    let live = true;
    api.billingCurrencyOptions(plan).then(
      (o) => {
        if (!live) return;
        const list = Array.isArray(o) ? o : [];
        setOptions(list);
        setCurrency(list.some((x) => x.currency === "USD") ? "USD" : list[0]?.currency ?? "USD");
      },
      () => {
        if (!live) return;
        setOptions([]);
        setCurrency("USD");
      },
    );
    return () => {
      live = false;
    };
  }, [plan]);
  const chosen = plans.find((p) => p.plan === plan);
  const label = chosen ? chosen.label || chosen.plan : plan;
  const amount = options.find((o) => o.currency === currency)?.amount_cents;
  const amountText = amount !== undefined ? formatMoney(amount, currency) : undefined;
  const free = chosen ? !(chosen.price_cents > 0) : false;
  const patreonOn = !!patreon?.available;

  const run = async (fn: () => Promise<void>, fallback: string, keepBusy = false) => {
    setBusy(true);
    try {
      await fn();
      if (!keepBusy) setBusy(false);
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, fallback) });
      setBusy(false);
    }
  };
  const startPatreon = (fallback: string) =>
    run(async () => {
      const r = await api.patreonLink();
      if (r?.authorize_url) window.location.assign(r.authorize_url);
    }, fallback, true);

  let rest;
  if (plans.length > 0 && free) {
    rest = (
      <>
        <p className="text-sm">{label} is free — switch instantly, no payment.</p>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button
            disabled={busy || plan === current}
            onClick={() =>
              run(async () => {
                await api.billingSwitchPlan(plan);
                toast({ kind: "ok", message: `Switched to ${label}` });
                onClose();
                window.location.reload();
              }, "switch failed")
            }
          >
            {plan === current ? "Current plan" : busy ? "Switching…" : "Switch to this plan"}
          </Button>
        </div>
      </>
    );
  } else if (gateways.length === 0 && manual.enabled) {
    rest = (
      <>
        {manual.instructions && <p className="whitespace-pre-wrap text-sm">{manual.instructions}</p>}
        <Select
          label="Payment method"
          value={method}
          onChange={setMethod}
          options={(manual.methods ?? []).map((m) => ({ value: m.id, label: `${m.label} - pay to ${m.account}` }))}
        />
        <TextField label="Transaction ID" value={txn} onChange={setTxn} placeholder="TXN reference" />
        <TextField label="Sender number" value={sender} onChange={setSender} placeholder="Account you paid from" />
        <p className="text-sm">{amountText ? `${label} - ${amountText}` : `Billing ${label} in ${currency}`}</p>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button
            disabled={busy || !method}
            onClick={() =>
              run(async () => {
                await api.submitPaymentRequest({ plan, method, currency, txn_id: txn, sender_number: sender });
                toast({ kind: "ok", message: "Payment request submitted - pending review" });
                onClose();
              }, "submit failed")
            }
          >
            {busy ? "Submitting…" : "Submit payment"}
          </Button>
        </div>
      </>
    );
  } else if (gateways.length === 0) {
    rest = patreonOn ? (
      <>
        <p className="text-sm">Pay through Patreon — connect your account and an active pledge applies the matching plan automatically.</p>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={() => startPatreon("could not start Patreon")}>
            Connect Patreon
          </Button>
        </div>
      </>
    ) : (
      <>
        <p className="text-sm">No payment methods available - contact support.</p>
        <div className="flex justify-end">
          <Button variant="ghost" onClick={onClose}>
            Close
          </Button>
        </div>
      </>
    );
  } else {
    rest = (
      <>
        <Select label="Payment method" value={gateway} onChange={setGateway} options={gateways.map((g) => ({ value: g.name, label: g.name }))} />
        <p className="text-sm">{amountText ? `${label} - ${amountText} / month` : `Billing ${label} in ${currency}`}</p>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          {patreonOn && (
            <Button variant="ghost" disabled={busy} onClick={() => startPatreon("could not start Patreon")}>
              Connect Patreon
            </Button>
          )}
          <Button
            disabled={busy || !gateway}
            onClick={() =>
              run(
                async () => {
                  const r = await api.billingSubscribe(plan, gateway, currency);
                  if (r?.redirect_url) window.location.assign(r.redirect_url);
                  else {
                    toast({ kind: "fail", message: "no checkout URL returned" });
                    setBusy(false);
                  }
                },
                "subscribe failed",
                true,
              )
            }
          >
            {busy ? "Redirecting…" : "Subscribe"}
          </Button>
        </div>
      </>
    );
  }

  return (
    <Modal open onClose={onClose} title="Change plan">
      <div className="flex flex-col gap-4">
        {plans.length === 0 ? (
          <div className="flex flex-col gap-1 text-sm">
            <p className="font-medium">No plans available</p>
            <p className="text-muted">The platform hasn't published any paid plans yet. Contact your administrator.</p>
          </div>
        ) : (
          <ul className="flex flex-col gap-2">
            {plans.map((p) => {
              const price = p.prices?.find((x) => x.currency === currency) ?? p.prices?.[0];
              return (
                <li key={p.plan}>
                  <button
                    type="button"
                    aria-pressed={p.plan === plan}
                    onClick={() => setPlan(p.plan)}
                    className={`flex w-full flex-col gap-1 rounded-lg border p-3 text-left ${p.plan === plan ? "border-accent" : "border-line"}`}
                  >
                    <span className="font-semibold">{p.label || p.plan}</span>
                    {p.description && <span className="text-sm text-muted">{p.description}</span>}
                    <span className="text-xs text-muted">
                      {limitText(p.limits?.transcode_seconds ?? 0, billingSeconds)} transcode · {limitText(p.limits?.egress_bytes ?? 0, billingBytes)} transfer ·{" "}
                      {limitText(p.limits?.storage_bytes ?? 0, billingBytes)} storage
                    </span>
                    {price && <span className="text-sm">{formatMoney(price.amount_cents, price.currency)}</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        {!free && options.length > 1 && (
          <Select label="Currency" value={currency} onChange={setCurrency} options={options.map((o) => ({ value: o.currency, label: o.currency }))} />
        )}
        {plans.length > 0 || gateways.length > 0 || manual.enabled || patreonOn ? rest : (
          <div className="flex justify-end">
            <Button variant="ghost" onClick={onClose}>
              Close
            </Button>
          </div>
        )}
      </div>
    </Modal>
  );
}
