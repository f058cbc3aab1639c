import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { Button, Modal } from "./kit";

export interface ConfirmOptions {
  title?: string;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}
export interface PromptOptions {
  title?: string;
  message?: ReactNode;
  defaultValue?: string;
  placeholder?: string;
  confirmLabel?: string;
  cancelLabel?: string;
}

type Request =
  | { kind: "confirm"; opts: ConfirmOptions; resolve: (v: boolean) => void }
  | { kind: "prompt"; opts: PromptOptions; resolve: (v: string | undefined) => void };

interface Ctx {
  confirm: (o: ConfirmOptions) => Promise<boolean>;
  prompt: (o: PromptOptions) => Promise<string | undefined>;
}
const DialogContext = createContext<Ctx | null>(null);

export function DialogProvider({ children }: { children: ReactNode }) {
  const [req, setReq] = useState<Request | null>(null);
  const current = useRef<Request | null>(null);

  // A new request while one is open answers the old one as cancelled.
  const open = useCallback((r: Request) => {
    const old = current.current;
    if (old) old.kind === "confirm" ? old.resolve(false) : old.resolve(undefined);
    current.current = r;
    setReq(r);
  }, []);
  const close = useCallback((answer: boolean | string | undefined) => {
    const r = current.current;
    current.current = null;
    setReq(null);
    if (!r) return;
    if (r.kind === "confirm") r.resolve(answer === true);
    else r.resolve(typeof answer === "string" ? answer : undefined);
  }, []);

  const ctx: Ctx = {
    confirm: (opts) => new Promise<boolean>((resolve) => open({ kind: "confirm", opts, resolve })),
    prompt: (opts) => new Promise<string | undefined>((resolve) => open({ kind: "prompt", opts, resolve })),
  };

  return (
    <DialogContext.Provider value={ctx}>
      {children}
      <Modal
        open={req !== null}
        onClose={() => close(undefined)}
        title={req ? req.opts.title ?? (req.kind === "confirm" ? "Confirm" : "Enter value") : ""}
      >
        {req?.kind === "confirm" && <ConfirmBody opts={req.opts} onAnswer={close} />}
        {req?.kind === "prompt" && <PromptBody opts={req.opts} onAnswer={close} />}
      </Modal>
    </DialogContext.Provider>
  );
}

function ConfirmBody({ opts, onAnswer }: { opts: ConfirmOptions; onAnswer: (v: boolean) => void }) {
  return (
    <div className="flex flex-col gap-4">
      {opts.message !== undefined && <div className="text-sm text-muted">{opts.message}</div>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={() => onAnswer(false)}>
          {opts.cancelLabel ?? "Cancel"}
        </Button>
        <Button variant={opts.danger ? "danger" : "primary"} onClick={() => onAnswer(true)}>
          {opts.confirmLabel ?? "Confirm"}
        </Button>
      </div>
    </div>
  );
}

function PromptBody({ opts, onAnswer }: { opts: PromptOptions; onAnswer: (v: string | undefined) => void }) {
  const [value, setValue] = useState(opts.defaultValue ?? "");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const t = setTimeout(() => input.current?.select(), 30);
    return () => clearTimeout(t);
  }, []);
  return (
    <form
      className="flex flex-col gap-4"
      onSubmit={(e) => {
        e.preventDefault();
        onAnswer(value);
      }}
    >
      {opts.message !== undefined && <div className="text-sm text-muted">{opts.message}</div>}
      <input
        ref={input}
        autoFocus
        value={value}
        placeholder={opts.placeholder}
        onChange={(e) => setValue(e.target.value)}
        className="rounded-md border border-line bg-bg px-3 py-2 text-sm outline-none focus:border-accent"
      />
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={() => onAnswer(undefined)}>
          {opts.cancelLabel ?? "Cancel"}
        </Button>
        <Button type="submit">{opts.confirmLabel ?? "OK"}</Button>
      </div>
    </form>
  );
}

export function useConfirm(): (o: ConfirmOptions) => Promise<boolean> {
  const ctx = useContext(DialogContext);
  if (ctx) return ctx.confirm;
  return async (o) => window.confirm(typeof o.message === "string" ? o.message : "Are you sure?");
}

export function usePrompt(): (o: PromptOptions) => Promise<string | undefined> {
  const ctx = useContext(DialogContext);
  if (ctx) return ctx.prompt;
  return async (o) => window.prompt(o.title ?? "", o.defaultValue ?? "") ?? undefined;
}
