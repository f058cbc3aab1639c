import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";

export interface SelectOption {
  value: string;
  label: string;
  hint?: string;
}

// A button that opens a list box: arrows, Home and End move the highlight,
// Enter or Space choose, Escape closes; a press outside closes.
export function Select({
  value,
  onChange,
  options,
  label,
  placeholder = "Select…",
  disabled = false,
  size = "md",
  ariaLabel,
  fullWidth,
}: {
  value: string;
  onChange: (v: string) => void;
  options: SelectOption[];
  label?: string;
  placeholder?: string;
  disabled?: boolean;
  size?: "md" | "sm";
  ariaLabel?: string;
  fullWidth?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const id = useId();
  const wide = fullWidth ?? size !== "sm";
  const chosen = options.findIndex((o) => o.value === value);
  const current = chosen >= 0 ? options[chosen] : undefined;

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>(`[data-index="${hi}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, hi]);

  const openList = () => {
    setHi(chosen >= 0 ? chosen : 0);
    setOpen(true);
  };
  const choose = (i: number) => {
    const o = options[i];
    setOpen(false);
    button.current?.focus();
    if (o) onChange(o.value);
  };

  const onKey = (e: KeyboardEvent) => {
    if (disabled) return;
    if (!open) {
      if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") {
        e.preventDefault();
        openList();
      }
      return;
    }
    const last = options.length - 1;
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        setHi((h) => Math.min(last, h + 1));
        break;
      case "ArrowUp":
        e.preventDefault();
        setHi((h) => Math.max(0, h - 1));
        break;
      case "Home":
        e.preventDefault();
        setHi(0);
        break;
      case "End":
        e.preventDefault();
        setHi(Math.max(0, last));
        break;
      case "Enter":
      case " ":
        e.preventDefault();
        choose(hi);
        break;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        break;
      case "Tab":
        setOpen(false);
        break;
    }
  };

  const pad = size === "sm" ? "px-2 py-1 text-xs" : "px-3 py-2 text-sm";
  return (
    <div ref={box} className={`relative flex flex-col gap-1 ${wide ? "w-full" : "w-fit"}`}>
      {ariaLabel && (
        <span id={`${id}-name`} hidden>
          {ariaLabel}
        </span>
      )}
      {label && (
        <span id={`${id}-label`} className="text-xs font-medium uppercase tracking-wider text-muted">
          {label}
        </span>
      )}
      <button
        ref={button}
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? `${id}-list` : undefined}
        aria-activedescendant={open ? `${id}-opt-${hi}` : undefined}
        aria-labelledby={ariaLabel ? `${id}-name ${id}-button` : label ? `${id}-label ${id}-button` : undefined}
        id={`${id}-button`}
        onClick={() => !disabled && (open ? setOpen(false) : openList())}
        onKeyDown={onKey}
        className={`flex min-w-0 items-center justify-between gap-2 rounded-md border border-line bg-bg text-left text-fg outline-none focus:border-accent disabled:cursor-not-allowed disabled:opacity-50 ${pad} ${wide ? "w-full" : ""}`}
      >
        <span className="truncate">
          {current ? (
            <>
              {current.label}
              {current.hint && <span className="ml-2 text-muted">{current.hint}</span>}
            </>
          ) : (
            <span className="text-muted">{placeholder}</span>
          )}
        </span>
        <span aria-hidden="true" className="text-muted">
          ▾
        </span>
      </button>
      {open && (
        <ul
          ref={list}
          id={`${id}-list`}
          role="listbox"
          aria-label={ariaLabel ?? label}
          className="absolute top-full z-40 mt-1 max-h-64 min-w-full overflow-y-auto rounded-md border border-line bg-surface-2 py-1 shadow-xl"
        >
          {options.map((o, i) => (
            <li
              key={o.value + i}
              id={`${id}-opt-${i}`}
              data-index={i}
              role="option"
              aria-selected={o.value === value}
              onMouseEnter={() => setHi(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(i);
              }}
              className={`flex cursor-pointer items-center justify-between gap-3 whitespace-nowrap ${pad} ${i === hi ? "bg-line text-fg" : "text-fg"}`}
            >
              <span>
                {o.label}
                {o.hint && <span className="ml-2 text-muted">{o.hint}</span>}
              </span>
              <span aria-hidden="true" className="text-accent">
                {o.value === value ? "✓" : ""}
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export default Select;
