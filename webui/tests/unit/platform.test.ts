// Rules of the operator pages: selection, filters, plan options, rungs,
// times, prices and the sidebar's open groups.
import { describe, expect, it } from "vitest";
import {
  addCurrency,
  bulkTargets,
  deviceLabel,
  durationForm,
  filterTenants,
  heartbeatStale,
  invalidPrice,
  nodeOnline,
  nodeSeen,
  planHoursForm,
  planOptions,
  relTime,
  renditionSummary,
  rungForSend,
  newRung,
  tierMapFromRows,
  toggleCodec,
  type TenantRow,
} from "../../src/platform/logic";
import { initialOpen } from "../../src/platform/nav";
import { scopeObject } from "../../src/platform/storage/StoragePage";
import { clampDifficulty, clampRatio } from "../../src/platform/system/SystemPage";
import { moved } from "../../src/platform/about/AboutPage";
import { hostLine } from "../../src/platform/edges/EdgesPage";

const T: TenantRow[] = [
  { id: "a", name: "Acme", slug: "acme", plan: null, status: "active", ip_bound: true },
  { id: "b", name: "Beta", slug: "beta", plan: "pro", status: "suspended", ip_bound: false },
  { id: "c", name: "Cobalt", slug: "co", plan: "pro", status: "active", ip_bound: false },
];
const none = { search: "", plan: "", status: "", binding: "" };

describe("tenant list", () => {
  it("filters in the browser, a missing plan reading as free", () => {
    const ids = (f: Partial<typeof none>) => filterTenants(T, { ...none, ...f }).map((t) => t.id);
    expect(ids({ plan: "free" })).toEqual(["a"]);
    expect(ids({ search: "  CO " })).toEqual(["c"]);
    expect(ids({ status: "active", binding: "unbound" })).toEqual(["c"]);
    expect(ids({ binding: "bound" })).toEqual(["a"]);
  });

  it("bulk binding sends only the selected tenants the filters show", () => {
    const sel = new Set(["a", "b", "c"]);
    const shown = filterTenants(T, { ...none, plan: "pro" });
    expect(bulkTargets(sel, shown)).toEqual(["b", "c"]);
    expect(bulkTargets(new Set(["a"]), shown)).toEqual([]);
  });

  it("offers Free first when the catalogue lacks it, no archived plans, Custom last", () => {
    expect(planOptions([{ name: "pro", label: "Pro" }, { name: "old", archived: true }, { name: "team" }])).toEqual([
      ["free", "Free"],
      ["pro", "Pro"],
      ["team", "team"],
      ["custom", "Custom"],
    ]);
  });
});

describe("profiles and plans", () => {
  it("keeps codecs ordered and never empty", () => {
    expect(toggleCodec(["h264"], "h264")).toEqual(["h264"]);
    expect(toggleCodec(["av1"], "h264")).toEqual(["h264", "av1"]);
    expect(toggleCodec([], "av1")).toEqual(["h264", "av1"]);
  });

  it("sends a rung without its key and with a video rate", () => {
    const r = { ...newRung(), name: "720p", quality_mode: "bitrate", video_bitrate: " ", max_bitrate: "3000k" };
    const sent = rungForSend(r);
    expect(sent).not.toHaveProperty("key");
    expect(sent.video_bitrate).toBe("3000k");
    expect(sent.crf).toEqual({ h264: 21, av1: 30 });
    expect(rungForSend({ ...r, max_bitrate: "" }).video_bitrate).toBe("2500k");
  });

  it("summarises ladders and prints transcode hours", () => {
    expect(renditionSummary({ renditions: [{ height: 1080 }, { height: 360 }] })).toBe("360p · 1080p");
    expect(renditionSummary({ kind: "passthrough" })).toBe("Passthrough (copy)");
    expect([5400, 7200, 0].map(planHoursForm)).toEqual(["1.5 h", "2 h", "∞"]);
    expect([0, 59, 61, 3661].map(durationForm)).toEqual(["0s", "59s", "1m", "1h 1m"]);
  });
});

describe("times and labels", () => {
  const now = Date.parse("2026-12-16T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it("rounds node times and judges online at two minutes", () => {
    expect(nodeOnline(ago(119), now)).toBe(true);
    expect(nodeOnline(ago(121), now)).toBe(false);
    expect(nodeSeen(ago(180), now)).toBe("3m ago");
    expect(nodeSeen(ago(90 * 60), now)).toBe("2h ago");
    expect(nodeSeen(undefined, now)).toBe("never");
  });
  it("floors user times and marks stale heartbeats after 30 s", () => {
    expect(relTime(undefined, now)).toBe("never");
    expect(relTime("garbage", now)).toBe("-");
    expect(relTime(ago(7200 + 59), now)).toBe("2h ago");
    expect(heartbeatStale(ago(30), now)).toBe(false);
    expect(heartbeatStale(ago(31), now)).toBe(true);
  });
  it("labels devices, first match winning", () => {
    const cases: [string, string][] = [
      ["Mozilla/5.0 (Windows) Chrome/120 Safari Edg/120", "Edge"],
      ["Mozilla/5.0 (iPhone) Safari", "iOS"],
      ["curl/8.5", "API/bot"],
      ["", "-"],
      ["Lynx", "Other"],
    ];
    for (const [ua, want] of cases) expect(deviceLabel(ua)).toBe(want);
  });
});

describe("payments and Patreon", () => {
  it("adds currencies once each, upper-cased and positive", () => {
    expect(addCurrency({}, "pro", "pkr", "850")).toEqual({ prices: { PKR: 850 } });
    expect(addCurrency({ PKR: 1 }, "pro", "pkr", "850").error).toBe("PKR already set for pro");
    expect(addCurrency({}, "pro", "pk", "1").error).toBe("currency must be a 3-letter code");
    expect(addCurrency({}, "pro", "usd", "1.5").error).toBe("amount must be a positive integer");
    expect(invalidPrice({ pro: { USD: 100, PKR: 0 } })).toBe("invalid amount for pro/PKR");
  });
  it("builds the tier map, skipping empty tiers and letting a later row win", () => {
    expect(tierMapFromRows([{ tier: " 1 ", plan: "a" }, { tier: "", plan: "b" }, { tier: "1", plan: "c" }], "pro")).toEqual({ "1": "c", default: "pro" });
  });
});

describe("node pages and system switches", () => {
  it("builds the migration scope only when complete", () => {
    const s = { kind: "asset", asset: " x ", tenant: "", src: "", dst: "n2" };
    expect(scopeObject(s)).toEqual({ asset_id: "x", dst_node: "n2" });
    expect(scopeObject({ ...s, dst: "" })).toBeNull();
    expect(scopeObject({ ...s, kind: "tenant", tenant: "t" })).toBeNull();
    expect(scopeObject({ ...s, kind: "node", src: "n1" })).toEqual({ node_id: "n1", dst_node: "n2" });
  });
  it("words the balancer host line", () => {
    expect(hostLine(["a"])).toBe("1 registered edge (each proxied on :8081): a");
    expect(hostLine(["a", "b"])).toContain("2 registered edges");
  });
  it("clamps the abuse settings and swaps sections", () => {
    expect(clampDifficulty("40")).toBe(28);
    expect(clampDifficulty("")).toBe(1);
    expect(clampRatio("")).toBe(1);
    expect(moved(["a", "b", "c"], 1, 1)).toEqual(["a", "c", "b"]);
    expect(moved(["a", "b"], 0, -1)).toBeNull();
  });
  it("opens stored groups and the current one", () => {
    const open = (s: unknown, p: string) => Object.entries(initialOpen(s, p)).filter(([, v]) => v).map(([k]) => k);
    expect(open(null, "/platform/users")).toEqual(["tenants"]);
    expect(open({ billing: true }, "/platform/tenants/x")).toEqual(["tenants", "billing"]);
    expect(open("not json", "/platform/dashboard")).toEqual(["overview"]);
  });
});
