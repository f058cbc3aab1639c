export type SortDir = "asc" | "desc" | null;

// Header clicks cycle: unsorted, ascending, descending, unsorted.
export function nextSort(d: SortDir): SortDir {
  return d === null ? "asc" : d === "asc" ? "desc" : null;
}
