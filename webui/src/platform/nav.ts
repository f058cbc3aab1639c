// The operator navigation and which of its groups start open.

export interface NavEntry {
  path: string;
  label: string;
  glyph: string;
}
export interface NavGroup {
  id: string;
  label: string;
  entries: NavEntry[];
}

export const NAV_KEY = "vostrel.platformNav";

const e = (path: string, label: string, glyph: string): NavEntry => ({ path: `/platform/${path}`, label, glyph });

export const NAV: NavGroup[] = [
  { id: "overview", label: "Overview", entries: [e("dashboard", "Dashboard", "◳"), e("reports", "Reports", "⊞")] },
  { id: "tenants", label: "Tenants & Users", entries: [e("tenants", "Tenants", "◫"), e("users", "Users", "◍"), e("audit", "Audit", "▽")] },
  {
    id: "content",
    label: "Content & Encoding",
    entries: [e("profiles", "Profiles", "▦"), e("storage", "Storage", "▤"), e("workers", "Workers", "▩"), e("edges", "Edge/LB", "◙")],
  },
  { id: "billing", label: "Billing", entries: [e("plans", "Plans", "▣"), e("payments", "Payments", "◎"), e("patreon", "Patreon", "◈"), e("billing", "Billing", "▥")] },
  {
    id: "communication",
    label: "Communication",
    entries: [e("comms", "Comms", "◈"), e("support", "Support", "◐"), e("notifications", "Notices", "◆"), e("dmca", "DMCA", "◭")],
  },
  {
    id: "system",
    label: "System",
    entries: [e("security", "Security", "⊘"), e("about", "About", "❒"), e("changelog", "Changelog", "◷"), e("system", "System", "◉"), e("updates", "Updates", "◴")],
  },
];

export function currentGroup(pathname: string): string | undefined {
  return NAV.find((g) => g.entries.some((x) => pathname === x.path || pathname.startsWith(x.path + "/") || pathname.startsWith(x.path)))?.id;
}

// Stored state that is an object decides each group (true opens it); the
// current group opens as well.
export function initialOpen(stored: unknown, pathname: string): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  const obj = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  for (const g of NAV) out[g.id] = obj[g.id] === true;
  const cur = currentGroup(pathname);
  if (cur) out[cur] = true;
  return out;
}
