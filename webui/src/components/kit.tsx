import { useEffect, useId, useRef, type ReactNode, type ButtonHTMLAttributes } from "react";
import { AnimatePresence, m } from "motion/react";
import { renderMarkdown } from "../lib/markdown";

type Variant = "primary" | "ghost" | "danger";
const VARIANT: Record<Variant, string> = {
  primary: "bg-accent text-black hover:bg-accent/90",
  ghost: "border border-line text-fg hover:bg-surface-2",
  danger: "bg-[#b91c2c] text-white hover:bg-[#a01825]",
};

export function Button({
  variant = "primary",
  type = "button",
  className = "",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return (
    <button
      type={type}
      className={`inline-flex items-center justify-center gap-2 rounded-md px-3 py-1.5 text-sm font-semibold tracking-wide transition disabled:cursor-not-allowed disabled:opacity-50 ${VARIANT[variant]} ${className}`}
      {...rest}
    />
  );
}

export function Panel({ title, children, className = "" }: { title?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={`rounded-lg border border-line bg-surface ${className}`}>
      {title !== undefined && <header className="border-b border-line px-4 py-2 font-mono text-xs uppercase tracking-widest text-muted">{title}</header>}
      <div className="p-4">{children}</div>
    </section>
  );
}

export function TextField({
  label,
  type = "text",
  value,
  onChange,
  placeholder,
  autoComplete,
  required,
  inputMode,
}: {
  label: string;
  type?: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  autoComplete?: string;
  required?: boolean;
  inputMode?: "numeric" | "text" | "tel" | "email";
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs font-medium uppercase tracking-wider text-muted">
        {label}
        {required ? "*" : ""}
      </label>
      <input
        id={id}
        type={type}
        value={value}
        placeholder={placeholder}
        autoComplete={autoComplete}
        required={required}
        inputMode={inputMode}
        onChange={(e) => onChange(e.target.value)}
        className="rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg outline-none focus:border-accent"
      />
    </div>
  );
}

const DOT: Record<string, string> = {
  ok: "bg-ok",
  ready: "bg-ok",
  running: "bg-accent animate-pulse",
  failed: "bg-fail",
  idle: "bg-muted",
  queued: "bg-muted",
};

export function StatusDot({ status, title }: { status: string; title?: string }) {
  return <span title={title || status} className={`inline-block h-2 w-2 rounded-full ${DOT[status] ?? "bg-muted"}`} />;
}

export function ProgressBar({
  percent,
  running = false,
  size = "md",
  hideLabel = false,
  indeterminate = false,
  label = "Progress",
}: {
  percent: number;
  running?: boolean;
  size?: "sm" | "md";
  hideLabel?: boolean;
  indeterminate?: boolean;
  label?: string;
}) {
  const pct = Math.round(Math.min(100, Math.max(0, Number(percent) || 0)));
  const striped = running && pct > 0 && pct < 100;
  return (
    <div className="flex items-center gap-2">
      <div
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : pct}
        className={`relative flex-1 overflow-hidden rounded-full bg-surface-2 ${size === "sm" ? "h-1.5" : "h-2.5"}`}
      >
        {indeterminate ? (
          <div className="vl-indeterminate absolute inset-y-0 w-1/3 rounded-full bg-accent" />
        ) : (
          <div className={`h-full rounded-full bg-accent transition-[width] ${striped ? "vl-stripes" : ""}`} style={{ width: `${pct}%` }} />
        )}
      </div>
      {!hideLabel && !indeterminate && <span className="w-10 text-right font-mono text-xs text-muted">{pct}%</span>}
    </div>
  );
}

// The word-mark: a play-chevron and the name, drawn as vector shapes.
export function Logo({ height = 28, decorative = false, className = "" }: { height?: number; decorative?: boolean; className?: string }) {
  const width = (height * 838) / 403;
  return (
    <svg
      viewBox="6 7 838 403"
      width={width}
      height={height}
      className={className}
      role={decorative ? undefined : "img"}
      aria-label={decorative ? undefined : "Vostrel"}
      aria-hidden={decorative ? true : undefined}
    >
      <path fill="#9fe737" d="M10 60h70l55 190 55-190h70L170 400h-70z" />
      <text x="262" y="392" fill="currentColor" fontFamily="Inter Variable, Inter, sans-serif" fontWeight="800" fontSize="215" letterSpacing="-8">
        ostrel
      </text>
    </svg>
  );
}

export function Markdown({ source, className = "" }: { source: string | null | undefined; className?: string }) {
  return <div className={`vl-markdown ${className}`} dangerouslySetInnerHTML={{ __html: renderMarkdown(source) }} />;
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A dialog takes the focus when it opens (its first field, else its first
// control), keeps Tab inside, closes on Escape and gives the focus back.
export function Modal({ open, onClose, title, children }: { open: boolean; onClose: () => void; title?: ReactNode; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const focusables = () => Array.from(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? []).filter((el) => !el.closest("[hidden]"));
    const t = setTimeout(() => {
      if (box.current && box.current.contains(document.activeElement)) return;
      const all = focusables();
      const field = all.find((el) => el.matches("input, textarea, select")) ?? all.find((el) => el.getAttribute("aria-label") !== "Close") ?? all[0];
      (field ?? box.current)?.focus();
    }, 0);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        close.current();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const all = focusables();
      if (all.length === 0) return;
      const first = all[0];
      const last = all[all.length - 1];
      if (e.shiftKey && (document.activeElement === first || !box.current.contains(document.activeElement))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !box.current.contains(document.activeElement))) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearTimeout(t);
      window.removeEventListener("keydown", onKey);
      if (before && document.contains(before)) before.focus();
    };
  }, [open]);
  return (
    <AnimatePresence>
      {open && (
        <m.div
          className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          onMouseDown={(e) => {
            if (e.target === e.currentTarget) onClose();
          }}
        >
          <m.div
            ref={box}
            role="dialog"
            aria-modal="true"
            aria-labelledby={title !== undefined ? titleId : undefined}
            tabIndex={-1}
            className="flex max-h-[90vh] w-full max-w-lg flex-col rounded-lg border border-line bg-surface shadow-2xl outline-none"
            initial={{ scale: 0.96, y: 8 }}
            animate={{ scale: 1, y: 0 }}
            exit={{ scale: 0.96, y: 8 }}
          >
            <header className="flex items-center justify-between border-b border-line px-4 py-3">
              <h2 id={titleId} className="font-semibold">
                {title}
              </h2>
              <button type="button" aria-label="Close" className="text-muted hover:text-fg" onClick={onClose}>
                ×
              </button>
            </header>
            <div className="overflow-y-auto p-4">{children}</div>
          </m.div>
        </m.div>
      )}
    </AnimatePresence>
  );
}

export function MaintenanceOverlay({ message }: { message: string }) {
  return (
    <div className="fixed inset-0 z-[100] flex flex-col items-center justify-center gap-3 bg-bg/95 p-8 text-center">
      <span className="rounded border border-warn px-2 py-0.5 font-mono text-xs uppercase tracking-widest text-warn">Maintenance</span>
      <h1 className="text-3xl font-bold">Under maintenance</h1>
      <p className="max-w-lg text-muted">{message}</p>
    </div>
  );
}

export function Status({ children }: { children: ReactNode }) {
  return (
    <div role="status" className="flex min-h-[40vh] items-center justify-center font-mono text-sm tracking-widest text-muted">
      {children}
    </div>
  );
}
