// Figures and rules of the operator pages, kept apart from the components
// so they can be tested alone.

// The storage node of the API host itself carries this reserved label.
const PARENT_NODE_LABEL = "__parent__";

// A storage node's label as people read it.
export function storageNodeLabel(label: unknown): string {
  const l = String(label ?? "");
  return l === PARENT_NODE_LABEL ? "Parent server" : l;
}

export function compact(n: number | null | undefined): string {
  return new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 }).format(Number(n ?? 0));
}

function parse(s: unknown): number | null {
  if (s === undefined || s === null || s === "") return null;
  const t = new Date(String(s)).getTime();
  return Number.isNaN(t) ? null : t;
}

// Users and audit: floor-based, "never" without a value.
export function relTime(s: unknown, now = Date.now()): string {
  if (s === undefined || s === null || s === "") return "never";
  const t = parse(s);
  if (t === null) return "-";
  const sec = Math.max(0, Math.floor((now - t) / 1000));
  if (sec < 60) return `${sec}s ago`;
  if (sec < 3600) return `${Math.floor(sec / 60)}m ago`;
  if (sec < 86400) return `${Math.floor(sec / 3600)}h ago`;
  return `${Math.floor(sec / 86400)}d ago`;
}

// Workers and edges: rounded at each step.
export function nodeSeen(s: unknown, now = Date.now()): string {
  const t = parse(s);
  if (t === null) return "never";
  const sec = Math.max(0, Math.round((now - t) / 1000));
  if (sec < 60) return `${sec}s ago`;
  const m = Math.round(sec / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.round(h / 24)}d ago`;
}

export function nodeOnline(s: unknown, now = Date.now()): boolean {
  const t = parse(s);
  return t !== null && now - t < 120000;
}

// System page heartbeat: "<s>s ago" under a minute, then minutes, hours.
export function heartbeatAgo(s: unknown, now = Date.now()): string {
  const t = parse(s);
  if (t === null) return "-";
  const sec = Math.max(0, Math.floor((now - t) / 1000));
  if (sec < 60) return `${sec}s ago`;
  if (sec < 3600) return `${Math.floor(sec / 60)}m ago`;
  return `${Math.floor(sec / 3600)}h ago`;
}

export function heartbeatStale(s: unknown, now = Date.now()): boolean {
  const t = parse(s);
  return t === null || now - t > 30000;
}

export function ageForm(s: unknown, now = Date.now()): string {
  const t = parse(s);
  if (t === null) return "-";
  const sec = Math.max(0, Math.floor((now - t) / 1000));
  if (sec < 60) return `${sec}s`;
  if (sec < 3600) return `${Math.floor(sec / 60)}m`;
  if (sec < 86400) return `${Math.floor(sec / 3600)}h ${Math.floor((sec % 3600) / 60)}m`;
  return `${Math.floor(sec / 86400)}d ${Math.floor((sec % 86400) / 3600)}h`;
}

export function hostUptime(secs: number | null | undefined): string {
  const s = Number(secs ?? 0);
  if (!(s > 0)) return "-";
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

export function durationForm(secs: number | null | undefined): string {
  const s = Number(secs ?? 0);
  if (!(s > 0)) return "0s";
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${Math.floor(s)}s`;
}

export function deviceLabel(ua: string | null | undefined): string {
  const s = String(ua ?? "").toLowerCase();
  if (s === "") return "-";
  if (/iphone|ipad|ios/.test(s)) return "iOS";
  if (s.includes("android")) return "Android";
  if (s.includes("edg")) return "Edge";
  if (s.includes("chrome")) return "Chrome";
  if (s.includes("firefox")) return "Firefox";
  if (s.includes("safari")) return "Safari";
  if (/curl|go-http|python|bot/.test(s)) return "API/bot";
  return "Other";
}

export function meterTone(pct: number): "fail" | "warn" | "accent" {
  return pct >= 90 ? "fail" : pct >= 75 ? "warn" : "accent";
}

// Tenant list filtering, all in the browser.
export interface TenantRow {
  id: string;
  name: string;
  slug: string;
  plan?: string | null;
  status: string;
  ip_bound?: boolean;
  created_at?: string;
}
export interface TenantFilter {
  search: string;
  plan: string;
  status: string;
  binding: string;
}
export const planOf = (t: TenantRow) => t.plan || "free";
export function filterTenants(rows: TenantRow[], f: TenantFilter): TenantRow[] {
  const q = f.search.trim().toLowerCase();
  return rows.filter(
    (t) =>
      (q === "" || `${t.name} ${t.slug}`.toLowerCase().includes(q)) &&
      (f.plan === "" || planOf(t) === f.plan) &&
      (f.status === "" || t.status === f.status) &&
      (f.binding === "" || (f.binding === "bound" ? t.ip_bound === true : t.ip_bound === false)),
  );
}

// The bulk binding change acts on the selected tenants that the filters
// show, never on selected rows hidden by a filter.
export function bulkTargets(selected: Set<string>, shown: TenantRow[]): string[] {
  return shown.filter((t) => selected.has(t.id)).map((t) => t.id);
}

export function planOptions(plans: { name: string; label?: string; archived?: boolean }[] | undefined): [string, string][] {
  const out: [string, string][] = [];
  const list = plans ?? [];
  if (!list.some((p) => p.name === "free")) out.push(["free", "Free"]);
  for (const p of list) {
    if (p.archived || out.some(([n]) => n === p.name)) continue;
    out.push([p.name, p.label || p.name]);
  }
  out.push(["custom", "Custom"]);
  return out;
}

export function planHoursForm(seconds: number | null | undefined): string {
  const s = Number(seconds ?? 0);
  if (!(s > 0)) return "∞";
  return s % 3600 === 0 ? `${s / 3600} h` : `${(s / 3600).toFixed(1)} h`;
}

// Encoding profile rungs.
export interface Rung {
  key?: string;
  name: string;
  height: number;
  codecs: string[];
  quality_mode: string;
  crf: Record<string, number>;
  max_bitrate: string;
  video_bitrate: string;
  audio_bitrate: string;
}
export function newRung(): Rung {
  return {
    key: Math.random().toString(36).slice(2),
    name: "",
    height: 720,
    codecs: ["h264"],
    quality_mode: "crf",
    crf: { h264: 21, av1: 30 },
    max_bitrate: "5000k",
    video_bitrate: "2500k",
    audio_bitrate: "128k",
  };
}
export function toggleCodec(codecs: string[], codec: string): string[] {
  const cur = codecs.length ? codecs : ["h264"];
  const next = cur.includes(codec) ? cur.filter((c) => c !== codec) : [...cur, codec];
  const out = ["h264", "av1"].filter((c) => next.includes(c));
  return out.length ? out : ["h264"];
}
export function rungForSend(r: Rung): Omit<Rung, "key"> {
  const { key: _k, ...rest } = r;
  void _k;
  return {
    ...rest,
    codecs: rest.codecs.length ? rest.codecs : ["h264"],
    video_bitrate: (rest.video_bitrate ?? "").trim() || (rest.max_bitrate ?? "").trim() || "2500k",
  };
}
export function renditionSummary(p: { kind?: string; renditions?: { height: number }[] }): string {
  if (p.kind === "passthrough") return "Passthrough (copy)";
  const r = p.renditions ?? [];
  if (r.length === 0) return "No rungs defined";
  return [...r]
    .map((x) => Number(x.height))
    .sort((a, b) => a - b)
    .map((h) => `${h}p`)
    .join(" · ");
}

// Notices: a local date-and-time field from an instant, and back.
export function toLocalInput(s: unknown): string {
  const t = parse(s);
  if (t === null) return "";
  const d = new Date(t);
  const z = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${z(d.getMonth() + 1)}-${z(d.getDate())}T${z(d.getHours())}:${z(d.getMinutes())}`;
}
export function fromLocalInput(v: string): string | undefined {
  if (!v) return undefined;
  const t = new Date(v).getTime();
  return Number.isNaN(t) ? undefined : new Date(t).toISOString();
}

// Month label: short month and two-digit year, from "2026-03" or a date.
export function monthLabel(m: string): string {
  const d = new Date(/^\d{4}-\d{2}$/.test(m) ? `${m}-01T00:00:00` : m);
  return Number.isNaN(d.getTime()) ? m : d.toLocaleDateString(undefined, { month: "short", year: "2-digit" });
}

// Patreon: rows of the tier map and the map the page sends.
export function tierMapFromRows(rows: { tier: string; plan: string }[], def: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const t = r.tier.trim();
    if (t !== "") out[t] = r.plan;
  }
  if (def) out.default = def;
  return out;
}

// Payments: adding a currency to a plan's prices.
export function addCurrency(prices: Record<string, number>, plan: string, code: string, amount: string): { error?: string; prices?: Record<string, number> } {
  const c = code.trim().toUpperCase();
  if (c.length !== 3) return { error: "currency must be a 3-letter code" };
  const n = Number(amount);
  if (!Number.isInteger(n) || n <= 0 || amount.trim() === "") return { error: "amount must be a positive integer" };
  if (c in prices) return { error: `${c} already set for ${plan}` };
  return { prices: { ...prices, [c]: n } };
}
export function invalidPrice(all: Record<string, Record<string, number>>): string | undefined {
  for (const [plan, cur] of Object.entries(all)) {
    for (const [code, n] of Object.entries(cur)) if (!Number.isInteger(n) || n <= 0) return `invalid amount for ${plan}/${code}`;
  }
  return undefined;
}
