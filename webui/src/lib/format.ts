// Byte, rate, time and plan figures shown across the console. Bytes are
// counted in powers of 1024 everywhere, so they carry the binary units
// (KiB, MiB, ...), as the operator's plan editor does.

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || Number.isNaN(n) || n < 0) return "-";
  if (n === 0) return "0 B";
  let u = 0;
  let v = n;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${UNITS[u]}`;
}

const IEC = ["KiB", "MiB", "GiB", "TiB"];

// Upload rows: "<n> B" below 1 KiB, else one decimal up to TiB.
export function formatRowSize(n: number): string {
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < IEC.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${IEC[u]}`;
}

export function formatRate(bytesPerSec: number): string {
  if (!Number.isFinite(bytesPerSec) || bytesPerSec <= 0) return "-";
  return `${formatRowSize(bytesPerSec)}/s`;
}

export function formatRemaining(sec: number): string {
  if (!Number.isFinite(sec) || sec <= 0) return "-";
  const s = Math.round(sec);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function formatPanelSize(n: number): string {
  if (!(n > 0)) return "0 B";
  return formatRowSize(n);
}

const GB = 1024 ** 3;
const TB = 1024 ** 4;

export function planBytes(n: number | null | undefined): string {
  const v = Number(n ?? 0);
  if (!(v > 0)) return "Unlimited";
  if (v % TB === 0) return `${v / TB} TiB`;
  if (v >= TB) return `${(v / TB).toFixed(1)} TiB`;
  if (v % GB === 0) return `${v / GB} GiB`;
  if (v >= GB) return `${(v / GB).toFixed(1)} GiB`;
  return `${Math.round(v / 1024 ** 2)} MiB`;
}

export function planHours(seconds: number | null | undefined): string {
  const v = Number(seconds ?? 0);
  if (!(v > 0)) return "Unlimited";
  return `${Math.round(v / 3600)} h`;
}

export function planExpiry(days: number | null | undefined): string {
  const v = Number(days ?? 0);
  if (!(v > 0)) return "Never";
  return `${v} days`;
}

// US dollars from cents: "Free", "$20", "$19.99".
export function planPrice(cents: number | null | undefined): string {
  const c = Number(cents ?? 0);
  if (!(c > 0)) return "Free";
  const d = c / 100;
  return Number.isInteger(d) ? `$${d}` : `$${d.toFixed(2)}`;
}
