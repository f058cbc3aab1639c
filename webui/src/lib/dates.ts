// Dates as the tenant pages show them, in the browser's locale.

function parse(s: unknown): Date | null {
  if (s === undefined || s === null || s === "") return null;
  const d = new Date(String(s));
  return Number.isNaN(d.getTime()) ? null : d;
}

// "Dec 16, 2026, 09:30" (numeric year, abbreviated month, two-digit day).
export function dateTime(s: unknown, seconds = false): string {
  const d = parse(s);
  if (!d) return "-";
  return d.toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    ...(seconds ? { second: "2-digit" } : {}),
  });
}

// "Dec 16, 09:30": no year.
export function shortDateTime(s: unknown): string {
  const d = parse(s);
  if (!d) return "-";
  return d.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

export function dateOnly(s: unknown): string {
  const d = parse(s);
  return d ? d.toLocaleDateString() : "";
}
