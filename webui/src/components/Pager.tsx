export function Pager({
  page,
  hasPrev,
  hasNext,
  onPrev,
  onNext,
  rows,
  pageSize,
}: {
  page: number;
  hasPrev: boolean;
  hasNext: boolean;
  onPrev: () => void;
  onNext: () => void;
  rows: number;
  pageSize: number;
}) {
  if (!hasPrev && !hasNext) return null;
  const first = rows === 0 ? 0 : page * pageSize + 1;
  const last = page * pageSize + rows;
  return (
    <div className="flex items-center justify-end gap-3 text-sm">
      <span className="font-mono text-xs text-muted">
        {first}–{last} · page {page + 1}
      </span>
      <button type="button" disabled={!hasPrev} onClick={onPrev} className="rounded border border-line px-2 py-1 disabled:opacity-40">
        ‹ Prev
      </button>
      <button type="button" disabled={!hasNext} onClick={onNext} className="rounded border border-line px-2 py-1 disabled:opacity-40">
        Next ›
      </button>
    </div>
  );
}

export default Pager;
