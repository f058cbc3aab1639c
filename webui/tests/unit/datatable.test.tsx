import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { DataTable, type Column } from "../../src/components/DataTable";
import { Pager } from "../../src/components/Pager";

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let host: HTMLDivElement | undefined;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
});

function mount(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}

const rows = [
  { name: "b", size: 9, note: null },
  { name: "a", size: 100, note: "x" },
  { name: "c", size: 20 },
];
const cols: Column<any>[] = [
  { key: "name", label: "Name" },
  { key: "size", label: "Size", sortable: true, render: (r) => `${r.size} items` },
  { key: "note", label: "Note" },
];

const column = (el: HTMLElement, i: number) => Array.from(el.querySelectorAll("tbody tr")).map((tr) => tr.children[i].textContent);

describe("DataTable", () => {
  it("cycles unsorted, ascending, descending, unsorted on the raw number", () => {
    const el = mount(<DataTable columns={cols} rows={rows} />);
    const head = el.querySelector("th:nth-child(2) button") as HTMLButtonElement;
    const th = el.querySelector("th:nth-child(2)")!;
    expect(column(el, 0)).toEqual(["b", "a", "c"]);
    expect(th.getAttribute("aria-sort")).toBe("none");
    act(() => head.click());
    // As text "100 items" would sort before "20 items"; by number it is last.
    expect(column(el, 1)).toEqual(["9 items", "20 items", "100 items"]);
    expect(th.getAttribute("aria-sort")).toBe("ascending");
    expect(head.textContent).toContain("▲");
    act(() => head.click());
    expect(column(el, 0)).toEqual(["a", "c", "b"]);
    expect(head.textContent).toContain("▼");
    act(() => head.click());
    expect(column(el, 0)).toEqual(["b", "a", "c"]);
    expect(head.textContent).toContain("↕");
  });

  it("columns without the flag never sort, absent fields show -", () => {
    const el = mount(<DataTable columns={cols} rows={rows} />);
    expect(el.querySelector("th:nth-child(1) button")).toBeNull();
    expect(el.querySelector("th:nth-child(1)")!.hasAttribute("aria-sort")).toBe(false);
    expect(column(el, 2)).toEqual(["-", "x", "-"]);
  });

  it("loading and empty states", () => {
    const el = mount(<DataTable columns={cols} rows={[]} loading />);
    expect(el.querySelector("tbody")!.textContent).toContain("LOADING");
    expect(el.querySelectorAll("tbody tr")).toHaveLength(4);
    act(() => root!.render(<DataTable columns={cols} rows={[]} emptyText="NO JOBS" />));
    expect(el.querySelector("tbody")!.textContent).toContain("NO JOBS");
  });

  it("the pager shows its range", () => {
    const noop = () => {};
    const el = mount(<Pager page={1} hasPrev hasNext={false} onPrev={noop} onNext={noop} rows={7} pageSize={25} />);
    expect(el.textContent).toContain("26–32 · page 2");
    act(() => root!.render(<Pager page={0} hasPrev={false} hasNext={false} onPrev={noop} onNext={noop} rows={3} pageSize={25} />));
    expect(el.textContent).toBe("");
  });
});
