import { afterEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Select } from "../../src/components/Select";

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let host: HTMLDivElement | undefined;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
});

const chosen: string[] = [];
function Harness() {
  const [v, setV] = useState("b");
  return (
    <Select
      ariaLabel="pick"
      value={v}
      onChange={(x) => {
        chosen.push(x);
        setV(x);
      }}
      options={[
        { value: "a", label: "Alpha" },
        { value: "b", label: "Beta" },
        { value: "c", label: "Gamma", hint: "3 rungs" },
      ]}
    />
  );
}

const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));

describe("Select", () => {
  it("opens on the chosen option, moves without wrapping, chooses with Enter and closes with Escape", () => {
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root!.render(<Harness />));
    const button = host.querySelector("button")!;
    const active = () => document.getElementById(button.getAttribute("aria-activedescendant") ?? "")?.textContent;

    key(button, "ArrowDown");
    expect(host.querySelector('[role="listbox"]')).not.toBeNull();
    expect(active()).toContain("Beta");
    key(button, "ArrowDown");
    key(button, "ArrowDown");
    expect(active()).toContain("Gamma");
    key(button, "Home");
    key(button, "ArrowUp");
    expect(active()).toContain("Alpha");
    key(button, "End");
    key(button, "Enter");
    expect(chosen).toEqual(["c"]);
    expect(host.querySelector('[role="listbox"]')).toBeNull();
    expect(button.textContent).toContain("Gamma");

    key(button, " ");
    expect(host.querySelector('[role="option"][aria-selected="true"]')?.textContent).toContain("✓");
    key(button, "Escape");
    expect(host.querySelector('[role="listbox"]')).toBeNull();
    expect(chosen).toEqual(["c"]);
  });
});
