// When to fetch a fresh signed URL: 60 s before it expires, never sooner
// than 5 s nor later than 6 h from now.
export const MIN_RENEW_MS = 5000;
export const MAX_RENEW_MS = 21_600_000;

export function renewalDelay(expiresAtSec: number, nowMs: number): number {
  const d = (expiresAtSec - 60) * 1000 - nowMs;
  return Math.min(MAX_RENEW_MS, Math.max(MIN_RENEW_MS, d));
}

// Watch time grows only with small forward steps while playing, so seeks
// never count as watching.
export function watchedDelta(prev: number, cur: number, paused: boolean): number {
  const d = cur - prev;
  return d > 0 && d < 2 && !paused ? d : 0;
}

export const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
