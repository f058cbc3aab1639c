// Pieces the operator pages share: headers, load errors, switches, fields,
// bar charts and the action runner that toasts.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Button } from "./kit";
import { useToast } from "./toast";
import { failureText } from "../lib/failure";
import { copyText } from "../lib/clipboard";

export function Head({ title, sub, children }: { title: string; sub?: ReactNode; children?: ReactNode }) {
  return (
    <header className="flex flex-wrap items-end justify-between gap-3">
      <div>
        <h1 className="text-2xl font-bold">{title}</h1>
        {sub !== undefined && <p className="font-mono text-xs text-muted">{sub}</p>}
      </div>
      {children && <div className="flex flex-wrap items-center gap-2">{children}</div>}
    </header>
  );
}

export function Page({ children }: { children: ReactNode }) {
  return <div className="flex flex-col gap-5">{children}</div>;
}

export function LoadError({ error, onRetry }: { error: string | undefined; onRetry?: () => void }) {
  if (!error) return null;
  return (
    <div role="alert" className="flex items-center gap-3 text-sm text-fail">
      ✗ {error}
      {onRetry && (
        <Button variant="ghost" onClick={onRetry}>
          Retry
        </Button>
      )}
    </div>
  );
}

export function Loading() {
  return (
    <p role="status" className="font-mono text-sm text-muted">
      Loading…
    </p>
  );
}

export function Note({ children }: { children: ReactNode }) {
  return <p className="text-sm text-muted">{children}</p>;
}

// Runs one write at a time: a second call while one runs is ignored.
export function useAction() {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = async <T,>(fn: () => Promise<T>, ok: string | ((r: T) => string) | null, fallback: string): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      const r = await fn();
      if (ok !== null) toast({ kind: "ok", message: typeof ok === "function" ? ok(r) : ok });
      return r;
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, fallback) });
      return undefined;
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, run, toast };
}

export function Badge({ tone = "muted", children, title }: { tone?: Tone; children: ReactNode; title?: string }) {
  return (
    <span title={title} className={`inline-block rounded border px-1.5 py-0.5 font-mono text-[11px] ${TONE[tone]}`}>
      {children}
    </span>
  );
}

export type Tone = "ok" | "warn" | "fail" | "accent" | "muted";
export const TONE: Record<Tone, string> = {
  ok: "border-ok/50 text-ok",
  warn: "border-warn/50 text-warn",
  fail: "border-fail/50 text-fail",
  accent: "border-accent/50 text-accent",
  muted: "border-line text-muted",
};
export const TEXT: Record<Tone, string> = { ok: "text-ok", warn: "text-warn", fail: "text-fail", accent: "text-accent", muted: "text-muted" };

export function SelectField({
  label,
  value,
  onChange,
  options,
  hideLabel = false,
  disabled,
  placeholder,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  options: [string, string][];
  hideLabel?: boolean;
  disabled?: boolean;
  placeholder?: string;
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className={hideLabel ? "sr-only" : "text-xs font-medium uppercase tracking-wider text-muted"}>
        {label}
      </label>
      <select
        id={id}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
        className="rounded-md border border-line bg-bg px-2 py-2 text-sm text-fg outline-none focus:border-accent disabled:opacity-50"
      >
        {placeholder !== undefined && !options.some(([v]) => v === value) && (
          <option value={value} disabled>
            {placeholder}
          </option>
        )}
        {options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

export function Field({
  label,
  value,
  onChange,
  type = "text",
  placeholder,
  hint,
  disabled,
  min,
  step,
  autoComplete,
  rows,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  type?: string;
  placeholder?: string;
  hint?: ReactNode;
  disabled?: boolean;
  min?: number;
  step?: string;
  autoComplete?: string;
  rows?: number;
}) {
  const id = useId();
  const cls = "rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg outline-none focus:border-accent disabled:opacity-50";
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium uppercase tracking-wider text-muted">
        {label}
      </label>
      {rows ? (
        <textarea id={id} rows={rows} value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} className={cls} />
      ) : (
        <input
          id={id}
          type={type}
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          min={min}
          step={step}
          autoComplete={autoComplete}
          onChange={(e) => onChange(e.target.value)}
          className={cls}
        />
      )}
      {hint && <span className="text-xs text-muted">{hint}</span>}
    </div>
  );
}

export function Check({ label, checked, onChange, disabled }: { label: ReactNode; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className="flex items-center gap-2 text-sm">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} className="accent-[#9fe737]" />
      {label}
    </label>
  );
}

// A platform switch: title, text, a state badge and the button that flips it.
export function LocalSwitch({
  title,
  text,
  enabled,
  saving,
  onFlip,
}: {
  title: string;
  text: string;
  enabled: boolean;
  saving: boolean;
  onFlip: () => void;
}) {
  return (
    <section className="flex flex-wrap items-center justify-between gap-3 rounded-lg border border-line bg-surface p-4">
      <div className="max-w-2xl">
        <h2 className="font-semibold">{title}</h2>
        <p className="text-sm text-muted">{text}</p>
      </div>
      <div className="flex items-center gap-3">
        <Badge tone={enabled ? "ok" : "muted"}>{enabled ? "Enabled" : "Disabled"}</Badge>
        <Button variant={enabled ? "danger" : "primary"} disabled={saving} onClick={onFlip}>
          {saving ? "Saving…" : enabled ? "Disable" : "Enable"}
        </Button>
      </div>
    </section>
  );
}

export function CopyBox({ label, value, copied = "Copied" }: { label: string; value: string; copied?: string }) {
  const [done, setDone] = useState(false);
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center justify-between">
        <span className="font-mono text-xs text-muted">{label}</span>
        <button
          type="button"
          className="rounded border border-line px-2 py-0.5 text-xs"
          onClick={async () => {
            if (await copyText(value)) {
              setDone(true);
              setTimeout(() => setDone(false), 2000);
            }
          }}
        >
          {done ? copied : "Copy"}
        </button>
      </div>
      <pre tabIndex={0} aria-label={label} className="max-h-40 overflow-auto whitespace-pre-wrap break-all rounded border border-line bg-bg p-2 font-mono text-xs select-all">
        {value}
      </pre>
    </div>
  );
}

// Bars of a series: height max(3, value / largest) per cent.
export function barHeight(v: number, max: number): number {
  return max > 0 ? Math.max(3, Math.round((v / max) * 100)) : 3;
}

export function Bars({ points, label }: { points: { key: string; value: number; tip: string }[]; label: string }) {
  const max = Math.max(0, ...points.map((p) => p.value));
  return (
    <div role="img" aria-label={label} className="flex h-28 items-end gap-0.5">
      {points.map((p, i) => (
        <div key={i} title={p.tip} className="flex-1 rounded-t bg-accent/80" style={{ height: `${barHeight(p.value, max)}%` }} />
      ))}
    </div>
  );
}

export function BarList({ rows, empty, fmt }: { rows: { key: string; value: number }[] | undefined; empty: string; fmt: (n: number) => string }) {
  const list = rows ?? [];
  if (list.length === 0) return <p className="text-sm text-muted">{empty}</p>;
  const max = Math.max(0, ...list.map((r) => r.value));
  return (
    <ul className="flex flex-col gap-1.5">
      {list.map((r) => (
        <li key={r.key} className="grid grid-cols-[7rem_1fr_3.5rem] items-center gap-2 text-sm">
          <span className="truncate" title={r.key}>
            {r.key}
          </span>
          <span className="h-2 rounded bg-surface-2">
            <span className="block h-2 rounded bg-accent" style={{ width: `${max > 0 ? Math.max(2, Math.round((r.value / max) * 100)) : 0}%` }} />
          </span>
          <span className="text-right font-mono text-xs">{fmt(r.value)}</span>
        </li>
      ))}
    </ul>
  );
}

export function Stat({ label, value, sub }: { label: string; value: ReactNode; sub?: ReactNode }) {
  return (
    <div className="rounded-lg border border-line bg-surface p-4">
      <div className="font-mono text-xs uppercase tracking-widest text-muted">{label}</div>
      <div className="mt-1 text-2xl font-bold">{value}</div>
      {sub && <div className="text-xs text-muted">{sub}</div>}
    </div>
  );
}

export function WindowSelect({ value, onChange, options }: { value: number; onChange: (n: number) => void; options: [number, string][] }) {
  return <SelectField label="Window" value={String(value)} onChange={(v) => onChange(Number(v))} options={options.map(([n, l]) => [String(n), l])} />;
}

// The local switch of a node page: shown as enabled until its state is known.
export function useLocalSwitch(get: () => Promise<{ enabled?: boolean } | null | undefined>, set: (v: boolean) => Promise<unknown>, toasts: [string, string], fallback: string) {
  const [enabled, setEnabled] = useState(true);
  const { busy, run } = useAction();
  useEffect(() => {
    get().then(
      (r) => setEnabled(r?.enabled !== false),
      () => undefined,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const flip = async () => {
    if (busy) return;
    const next = !enabled;
    if ((await run(() => set(next), next ? toasts[0] : toasts[1], fallback)) !== undefined) setEnabled(next);
  };
  return { enabled, busy, flip };
}

