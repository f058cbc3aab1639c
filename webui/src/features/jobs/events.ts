// The job progress stream. The server ends every answer after its write
// time-out, and an expired session ends it with 401, so a dropped stream is
// opened again after a growing pause; before each reopening the page reloads
// its rows (through the transport, which refreshes the session), and the new
// stream starts with the current state of every recent job.

export interface JobEvent {
  job_id: string;
  progress: number;
  status: string;
}

export const FINISHED = new Set(["completed", "failed", "canceled"]);
export const isFinished = (status: string | undefined) => status !== undefined && FINISHED.has(status);

export function parseJobEvent(data: unknown): JobEvent | null {
  if (typeof data !== "string") return null;
  let v: { job_id?: unknown; progress?: unknown; status?: unknown } | null;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || typeof v.job_id !== "string" || v.job_id === "") return null;
  const progress = Number(v.progress);
  return { job_id: v.job_id, progress: Number.isFinite(progress) ? progress : 0, status: typeof v.status === "string" ? v.status : "" };
}

// 1 s, 2 s, 4 s … at most 30 s.
export function backoffDelay(attempt: number, baseMs = 1000, maxMs = 30_000): number {
  return Math.min(maxMs, baseMs * 2 ** Math.max(0, Math.min(attempt, 16)));
}

export interface SourceLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface StreamOptions {
  url: string;
  open: (url: string) => SourceLike;
  onEvent: (e: JobEvent) => void;
  // Runs before every reopening; its failure does not stop the reopening.
  onReconnect?: () => Promise<unknown> | void;
  setTimer?: (f: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

export class JobEventStream {
  private source: SourceLike | null = null;
  private timer: unknown = null;
  private attempt = 0;
  private stopped = true;
  private readonly o: Required<Omit<StreamOptions, "onReconnect">> & Pick<StreamOptions, "onReconnect">;

  constructor(o: StreamOptions) {
    this.o = {
      setTimer: (f, ms) => setTimeout(f, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      ...o,
    };
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.attempt = 0;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.o.clearTimer(this.timer);
    this.timer = null;
    this.drop();
  }

  // Pause before the next reopening, for tests and diagnostics.
  get pendingAttempt(): number {
    return this.attempt;
  }

  private drop(): void {
    const s = this.source;
    this.source = null;
    if (!s) return;
    s.onopen = s.onmessage = s.onerror = null;
    s.close();
  }

  private connect(): void {
    if (this.stopped) return;
    let s: SourceLike;
    try {
      s = this.o.open(this.o.url);
    } catch {
      this.retry();
      return;
    }
    this.source = s;
    s.onopen = () => {
      this.attempt = 0;
    };
    s.onmessage = (ev) => {
      this.attempt = 0;
      const e = parseJobEvent(ev.data);
      if (e) this.o.onEvent(e);
    };
    s.onerror = () => {
      if (this.source !== s) return;
      this.drop();
      this.retry();
    };
  }

  private retry(): void {
    if (this.stopped) return;
    const ms = backoffDelay(this.attempt++);
    this.timer = this.o.setTimer(async () => {
      this.timer = null;
      if (this.stopped) return;
      try {
        await this.o.onReconnect?.();
      } catch {
        // the stream itself tells whether the session still works
      }
      this.connect();
    }, ms);
  }
}
