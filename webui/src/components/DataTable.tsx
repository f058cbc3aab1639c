import { useMemo, useState, type ReactNode } from "react";
import { flexRender, getCoreRowModel, getSortedRowModel, useReactTable, type ColumnDef, type SortingState } from "@tanstack/react-table";
import { nextSort, type SortDir } from "../lib/sort";

export interface Column<T> {
  key: string;
  label: ReactNode;
  sortable?: boolean;
  align?: "left" | "right" | "center";
  width?: string;
  render?: (row: T) => ReactNode;
}

const ALIGN = { left: "text-left", right: "text-right", center: "text-center" };

// Raw values compare as numbers when both are numbers, else as text.
function compareRaw(a: unknown, b: unknown): number {
  if (a === b) return 0;
  if (a === undefined || a === null) return -1;
  if (b === undefined || b === null) return 1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  if (typeof a === "boolean" && typeof b === "boolean") return Number(a) - Number(b);
  return String(a).localeCompare(String(b));
}

const field = (r: object, key: string): unknown => (r as Record<string, unknown>)[key];

export function DataTable<T extends object>({
  columns,
  rows,
  onRowClick,
  loading = false,
  emptyText = "NO DATA",
}: {
  columns: Column<T>[];
  rows: T[] | undefined;
  onRowClick?: (row: T) => void;
  loading?: boolean;
  emptyText?: string;
}) {
  const [sorting, setSorting] = useState<SortingState>([]);
  const defs = useMemo<ColumnDef<T>[]>(
    () =>
      columns.map((c) => ({
        id: c.key,
        accessorFn: (r: T) => field(r, c.key),
        header: () => c.label,
        enableSorting: !!c.sortable,
        sortingFn: (a, b) => compareRaw(field(a.original, c.key), field(b.original, c.key)),
        cell: (info) => {
          const r = info.row.original;
          if (c.render) return c.render(r);
          const v = field(r, c.key);
          return v === undefined || v === null ? "-" : String(v);
        },
      })),
    [columns],
  );
  const table = useReactTable({
    data: rows ?? [],
    columns: defs,
    state: { sorting },
    onSortingChange: setSorting,
    getCoreRowModel: getCoreRowModel(),
    getSortedRowModel: getSortedRowModel(),
    manualSorting: false,
    enableMultiSort: false,
  });
  const dirOf = (id: string): SortDir => {
    const s = sorting.find((x) => x.id === id);
    return s ? (s.desc ? "desc" : "asc") : null;
  };
  const cycle = (id: string) => {
    const d = nextSort(dirOf(id));
    setSorting(d === null ? [] : [{ id, desc: d === "desc" }]);
  };
  const span = columns.length;
  return (
    <div className="relative overflow-x-auto rounded-lg border border-line">
      <table className="w-full border-collapse text-sm">
        <colgroup>
          {columns.map((c) => (
            <col key={c.key} style={c.width ? { width: c.width } : undefined} />
          ))}
        </colgroup>
        <thead className="bg-surface-2 font-mono text-xs uppercase tracking-wider text-muted">
          <tr>
            {columns.map((c) => {
              const d = dirOf(c.key);
              const aria = d === "asc" ? "ascending" : d === "desc" ? "descending" : "none";
              return (
                <th key={c.key} scope="col" aria-sort={c.sortable ? aria : undefined} className={`px-3 py-2 font-medium ${ALIGN[c.align ?? "left"]}`}>
                  {c.sortable ? (
                    <button type="button" className="inline-flex items-center gap-1 uppercase hover:text-fg" onClick={() => cycle(c.key)}>
                      {c.label}
                      <span className={d ? "text-accent" : "opacity-40"}>{d === "asc" ? "▲" : d === "desc" ? "▼" : "↕"}</span>
                    </button>
                  ) : (
                    c.label
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {loading ? (
            <>
              <tr>
                <td colSpan={span} className="px-3 py-2 font-mono text-xs tracking-widest text-muted">
                  <span className="mr-2 inline-block h-2 w-2 animate-pulse rounded-full bg-accent" />
                  LOADING
                </td>
              </tr>
              {[0, 1, 2].map((i) => (
                <tr key={i} className="border-t border-line">
                  {columns.map((c, j) => (
                    <td key={c.key} className="px-3 py-2.5">
                      <div className="h-2.5 rounded bg-surface-2" style={{ width: j === 0 ? "60%" : "40%" }} />
                    </td>
                  ))}
                </tr>
              ))}
            </>
          ) : table.getRowModel().rows.length === 0 ? (
            <tr>
              <td colSpan={span} className="px-3 py-6 text-center font-mono text-xs tracking-widest text-muted">
                <span className="mr-2 inline-block h-2 w-2 rounded-full bg-muted" />
                {emptyText}
              </td>
            </tr>
          ) : (
            table.getRowModel().rows.map((row) => (
              <tr
                key={row.id}
                className={`border-t border-line ${onRowClick ? "cursor-pointer hover:bg-surface-2" : ""}`}
                onClick={onRowClick ? () => onRowClick(row.original) : undefined}
              >
                {row.getVisibleCells().map((cell, j) => (
                  <td key={cell.id} className={`whitespace-nowrap px-3 py-2 ${ALIGN[columns[j].align ?? "left"]}`}>
                    {flexRender(cell.column.columnDef.cell, cell.getContext())}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}

export default DataTable;
