// The upload queue: files go up one at a time in the order added; a failed
// file keeps its message until "Retry" puts it back at the end.

export type ItemStatus = "queued" | "uploading" | "done" | "error";

export interface QueueItem<F = File> {
  id: number;
  file: F;
  status: ItemStatus;
  pct: number;
  error: string;
  result?: unknown;
}

export type Sender<F> = (file: F, onProgress: (pct: number) => void, id: number) => Promise<unknown>;

export class UploadRunner<F = File> {
  private items: QueueItem<F>[] = [];
  private running = false;
  private nextId = 1;
  private listeners = new Set<(items: QueueItem<F>[]) => void>();

  constructor(
    private readonly send: Sender<F>,
    private readonly onDone?: (item: QueueItem<F>) => void,
  ) {}

  subscribe(f: (items: QueueItem<F>[]) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  list(): QueueItem<F>[] {
    return this.items;
  }

  add(files: F[]): void {
    if (files.length === 0) return;
    this.items = [...this.items, ...files.map((file) => ({ id: this.nextId++, file, status: "queued" as const, pct: 0, error: "" }))];
    this.emit();
    void this.run();
  }

  retry(id: number): void {
    const it = this.items.find((x) => x.id === id);
    if (!it || it.status !== "error") return;
    this.items = [...this.items.filter((x) => x.id !== id), { ...it, status: "queued", pct: 0, error: "" }];
    this.emit();
    void this.run();
  }

  // Resolves once the queue has nothing left to send.
  async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (;;) {
        const item = this.items.find((it) => it.status === "queued");
        if (!item) break;
        this.update(item.id, { status: "uploading", pct: 0, error: "" });
        try {
          const result = await this.send(item.file, (pct) => this.update(item.id, { pct }), item.id);
          this.update(item.id, { status: "done", pct: 100, result });
          const done = this.items.find((x) => x.id === item.id);
          if (done) this.onDone?.(done);
        } catch (e) {
          const msg = e && typeof e === "object" && "message" in e && (e as Error).message ? String((e as Error).message) : "upload failed";
          this.update(item.id, { status: "error", error: msg });
        }
      }
    } finally {
      this.running = false;
    }
  }

  private update(id: number, patch: Partial<QueueItem<F>>): void {
    this.items = this.items.map((it) => (it.id === id ? { ...it, ...patch } : it));
    this.emit();
  }

  private emit(): void {
    for (const f of this.listeners) f(this.items);
  }
}
