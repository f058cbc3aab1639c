// Figures of the billing page.
const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

// "0 B" for nothing; else the largest unit (powers of 1024) not above the value.
export function billingBytes(n: number): string {
  if (!(n > 0)) return "0 B";
  let u = 0;
  let v = n;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${Math.floor(v)} B` : `${v.toFixed(1)} ${UNITS[u]}`;
}

export function billingSeconds(s: number): string {
  if (!(s > 0)) return "0s";
  const t = Math.floor(s);
  if (t >= 3600) return `${Math.floor(t / 3600)}h ${Math.floor((t % 3600) / 60)}m`;
  if (t >= 60) return `${Math.floor(t / 60)}m ${t % 60}s`;
  return `${t}s`;
}

// Jan 5, 2026
export function usDate(s: string | undefined | null): string {
  const t = s ? Date.parse(s) : NaN;
  if (Number.isNaN(t)) return "";
  return new Date(t).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

export function localDate(s: string | undefined | null): string {
  const t = s ? Date.parse(s) : NaN;
  return Number.isNaN(t) ? "" : new Date(t).toLocaleDateString();
}

// The share of a limit: null for unlimited (0 or less).
export function meterShare(used: number, limit: number): { pct: number; tone: "fail" | "warn" | "accent" } | null {
  if (!(limit > 0)) return null;
  const pct = Math.min(100, Math.round((used / limit) * 100));
  return { pct, tone: pct >= 90 ? "fail" : pct >= 75 ? "warn" : "accent" };
}

export function barHeight(total: number, largest: number): number {
  return Math.max(4, (total / Math.max(1, largest)) * 100);
}

export const PATREON_OUTCOMES: Record<string, { kind: "ok" | "fail"; message: string }> = {
  linked: { kind: "ok", message: "Patreon connected" },
  account_in_use: { kind: "fail", message: "This Patreon account is already linked to another workspace." },
  denied: { kind: "fail", message: "Patreon authorization was declined." },
  invalid: { kind: "fail", message: "The link request was invalid or expired — please try again." },
  unavailable: { kind: "fail", message: "Patreon is not configured on this platform." },
};
export const patreonOutcome = (code: string) => PATREON_OUTCOMES[code] ?? { kind: "fail" as const, message: `Patreon link failed (${code})` };

interface Invoice {
  status: string;
  paid_at?: string;
  created_at?: string;
}
// The start of the plan: the subscription's creation, else the first paid invoice's payment or creation.
export function planStart(sub: { created_at?: string } | undefined, invoices: Invoice[]): string | undefined {
  if (sub?.created_at) return sub.created_at;
  const paid = invoices.find((i) => i.status === "paid");
  return paid ? paid.paid_at || paid.created_at : undefined;
}
