// A live stream's timeline starts at the first segment the player read, so
// once the stream ends the player's own label counts only the window its
// playlist still held ("0:10 / 0:10" at the end of a minute). The session's
// clock is the media sequence of that first segment times the segment
// length: live segments are cut at a fixed length.

// Seconds of the session before the first segment of this media playlist,
// or null when the text is not a media playlist.
export function sessionTimeBefore(playlist: string): number | null {
  const durations = [...playlist.matchAll(/^#EXTINF:([0-9.]+)/gm)].map((m) => Number(m[1])).filter((d) => Number.isFinite(d) && d > 0);
  if (!durations.length) return null;
  const seq = /^#EXT-X-MEDIA-SEQUENCE:(\d+)/m.exec(playlist);
  const first = seq ? Number(seq[1]) : 0;
  // The last segment of a window may be cut short; the others have the length.
  const whole = durations.length > 1 ? durations.slice(0, -1) : durations;
  return first * (whole.reduce((a, b) => a + b, 0) / whole.length);
}

// "m:ss", or "h:mm:ss" when the length reaches an hour, as the player writes times.
export function clock(seconds: number, hours: boolean): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return hours ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${Math.floor(s / 60)}:${ss}`;
}

// The label of an ended live session: the position and the length in the session's own time.
export function endedLiveLabel(position: number, rangeEnd: number, before: number): string {
  const end = rangeEnd + before;
  const at = Math.min(Math.max(0, position + before), end);
  const hours = end >= 3600;
  return `${clock(at, hours)} / ${clock(end, hours)}`;
}
