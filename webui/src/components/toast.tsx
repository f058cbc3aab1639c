import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { AnimatePresence, m } from "motion/react";

export type ToastKind = "ok" | "info" | "warn" | "fail";
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

type Show = (t: { kind: ToastKind; message: string }) => void;
const ToastContext = createContext<Show | null>(null);

const GLYPH: Record<ToastKind, string> = { ok: "✓", info: "›", warn: "!", fail: "✗" };
const TONE: Record<ToastKind, string> = {
  ok: "border-ok/60 text-ok",
  info: "border-accent/60 text-accent",
  warn: "border-warn/60 text-warn",
  fail: "border-fail/60 text-fail",
};

export const TOAST_MS = 4000;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const remove = useCallback((id: number) => setToasts((l) => l.filter((t) => t.id !== id)), []);
  const show = useCallback<Show>(
    ({ kind, message }) => {
      const id = next.current++;
      setToasts((l) => [...l, { id, kind, message }]);
      setTimeout(() => remove(id), TOAST_MS);
    },
    [remove],
  );
  // Toasts never take a click meant for the page: clicks go through them, and
  // they fade while the pointer is over them so the control under it shows.
  // Only their "×" takes clicks (and keeps them from what lies beneath), and
  // the stack stays clear while the pointer is on one.
  const stack = useRef<HTMLDivElement>(null);
  const any = toasts.length > 0;
  useEffect(() => {
    if (!any) return;
    const move = (e: PointerEvent) => {
      const el = stack.current;
      if (!el) return;
      const over = Array.from(el.children).some((c) => {
        const r = c.getBoundingClientRect();
        return e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
      });
      const onDismiss = e.target instanceof Element && el.contains(e.target) && !!e.target.closest("[data-dismiss]");
      el.dataset.under = over && !onDismiss ? "1" : "";
    };
    document.addEventListener("pointermove", move, { passive: true });
    return () => {
      document.removeEventListener("pointermove", move);
      if (stack.current) stack.current.dataset.under = "";
    };
  }, [any]);
  return (
    <ToastContext.Provider value={show}>
      {children}
      <div
        ref={stack}
        className="pointer-events-none fixed top-4 right-4 left-4 z-[60] ml-auto flex max-w-80 flex-col gap-2 transition-opacity data-[under=1]:opacity-10 sm:left-auto sm:w-80"
        aria-live="polite"
      >
        <AnimatePresence>
          {toasts.map((t) => (
            <m.div
              key={t.id}
              role="status"
              data-kind={t.kind}
              initial={{ opacity: 0, x: 24 }}
              animate={{ opacity: 1, x: 0 }}
              exit={{ opacity: 0, x: 24 }}
              className={`flex items-start gap-2 rounded-md border bg-surface-2 px-3 py-2 text-sm shadow-lg ${TONE[t.kind]}`}
            >
              <span className="font-mono">{GLYPH[t.kind]}</span>
              <span className="min-w-0 flex-1 break-words text-fg">{t.message}</span>
              <button type="button" aria-label="Dismiss" data-dismiss className="pointer-events-auto -m-1 p-1 leading-none text-muted hover:text-fg" onClick={() => remove(t.id)}>
                ×
              </button>
            </m.div>
          ))}
        </AnimatePresence>
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): Show {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error("useToast must be used within a ToastProvider");
  return ctx;
}
