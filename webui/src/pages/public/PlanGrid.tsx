import { Link } from "react-router";
import { planBytes, planExpiry, planHours, planPrice } from "../../lib/format";

export interface PublicPlan {
  name: string;
  label: string;
  kind?: string;
  price_cents: number;
  storage_bytes: number;
  egress_bytes: number;
  transcode_seconds: number;
  max_file_size: number;
  store_expiry_days: number;
  hotlink_allowed: boolean;
  grab_allowed: boolean;
}

const KIND_LABEL: Record<string, string> = { store: "Store", stream: "Stream", combo: "Combo" };

export function popularIndex(count: number): number {
  return count >= 3 ? Math.floor(count / 2) : -1;
}

export function planRows(p: PublicPlan): [string, string][] {
  const yes = (b: boolean) => (b ? "Yes" : "No");
  const store: [string, string][] = [
    ["Storage", planBytes(p.storage_bytes)],
    ["Transfer / mo", planBytes(p.egress_bytes)],
    ["Max file size", planBytes(p.max_file_size)],
    ["File expiry", planExpiry(p.store_expiry_days)],
    ["Hotlinking", yes(p.hotlink_allowed)],
    ["Grab", yes(p.grab_allowed)],
  ];
  const stream: [string, string][] = [
    ["Transcode / mo", planHours(p.transcode_seconds)],
    ["Transfer / mo", planBytes(p.egress_bytes)],
    ["Storage", planBytes(p.storage_bytes)],
  ];
  if (p.kind === "stream") return stream;
  if (p.kind === "combo") {
    const seen = new Set(store.map(([k]) => k));
    return [...store, ...stream.filter(([k]) => !seen.has(k))];
  }
  return store;
}

export function PlanCard({ plan, popular = false, signedIn = false }: { plan: PublicPlan; popular?: boolean; signedIn?: boolean }) {
  const free = !(plan.price_cents > 0);
  return (
    <article className={`flex flex-col gap-4 rounded-lg border bg-surface p-5 ${popular ? "border-accent shadow-[0_0_0_1px_var(--color-accent)]" : "border-line"}`}>
      <header className="flex items-center gap-2">
        <h3 className="text-lg font-semibold">{plan.label}</h3>
        <span className="rounded border border-line px-1.5 py-0.5 font-mono text-[10px] uppercase tracking-widest text-muted">
          {KIND_LABEL[plan.kind ?? "store"] ?? "Store"}
        </span>
        {popular && <span className="ml-auto rounded bg-accent px-1.5 py-0.5 font-mono text-[10px] uppercase tracking-widest text-black">Popular</span>}
      </header>
      <div>
        <div className="text-3xl font-bold">{planPrice(plan.price_cents)}</div>
        {!free && <div className="text-xs text-muted">/month</div>}
      </div>
      <dl className="flex flex-col gap-1.5 text-sm">
        {planRows(plan).map(([k, v]) => (
          <div key={k} className="flex justify-between gap-2 border-b border-line/50 pb-1">
            <dt className="text-muted">{k}</dt>
            <dd className="font-mono">{v}</dd>
          </div>
        ))}
      </dl>
      <div className="mt-auto">
        {signedIn ? (
          <Link to="/app/billing" className="block rounded-md bg-accent px-3 py-2 text-center text-sm font-semibold text-black">
            {free ? "Switch to this plan" : "Choose plan"}
          </Link>
        ) : (
          <Link to="/signup" className="block rounded-md border border-line px-3 py-2 text-center text-sm hover:bg-surface-2">
            Sign up
          </Link>
        )}
      </div>
    </article>
  );
}

export function PlanGrid({ plans, signedIn = false }: { plans: PublicPlan[] | undefined; signedIn?: boolean }) {
  if (plans === undefined) {
    return (
      <div className="grid gap-4 md:grid-cols-2">
        {[0, 1].map((i) => (
          <div key={i} className="h-80 animate-pulse rounded-lg border border-line bg-surface" />
        ))}
      </div>
    );
  }
  if (plans.length === 0) return <p className="text-muted">Plans coming soon.</p>;
  const pop = popularIndex(plans.length);
  return (
    <div className="grid gap-4 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
      {plans.map((p, i) => (
        <PlanCard key={p.name} plan={p} popular={i === pop} signedIn={signedIn} />
      ))}
    </div>
  );
}
