import { describe, expect, it } from "vitest";
import { formatBytes, formatRate, formatRemaining, formatRowSize, planBytes, planExpiry, planHours, planPrice } from "../../src/lib/format";
import { planRows, popularIndex, type PublicPlan } from "../../src/pages/public/PlanGrid";
import { folderDescendants, folderOptions } from "../../src/lib/folders";
import { uploadFigures, pullName } from "../../src/components/upload";
import { renewalDelay, watchedDelta, UUID_RE } from "../../src/player/renewal";
import { loginTarget, digitsOnly } from "../../src/pages/auth/LoginPage";

const GB = 1024 ** 3;

describe("formatBytes", () => {
  it.each([
    [-1, "-"],
    [undefined, "-"],
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [102400, "100 KiB"],
    [120 * 1024 ** 2, "120 MiB"],
    [1024 ** 5 * 3, "3.0 PiB"],
  ])("%s → %s", (n, want) => expect(formatBytes(n as number)).toBe(want));
});

describe("upload figures", () => {
  it.each([
    [100, "100 B"],
    [1536, "1.5 KiB"],
    [5 * 1024 ** 3, "5.0 GiB"],
  ])("row size %i → %s", (n, want) => expect(formatRowSize(n)).toBe(want));
  it("rate, remaining time and the first 0.2 s", () => {
    expect(formatRate(0)).toBe("-");
    expect(formatRate(Infinity)).toBe("-");
    expect(formatRate(2048)).toBe("2.0 KiB/s");
    expect(formatRemaining(NaN)).toBe("-");
    expect(formatRemaining(59.4)).toBe("59s");
    expect(formatRemaining(125)).toBe("2m 5s");
    expect(uploadFigures(10, 1000, 150)).toEqual({ rate: 0, remaining: 0 });
    expect(uploadFigures(50, 1000, 1000)).toEqual({ rate: 500, remaining: 1 });
  });
  it("pulled files are named by the last non-empty path segment", () => {
    expect(pullName("https://example.com/a/clip.mp4")).toBe("clip.mp4");
    expect(pullName("https://example.com/videos/dir/")).toBe("dir");
    expect(pullName("https://example.com")).toBe("https://example.com");
    expect(pullName("not a url")).toBe("not a url");
  });
});

describe("plan figures", () => {
  it.each([
    [10 * GB, "10 GiB"],
    [1.5 * GB, "1.5 GiB"],
    [2 * 1024 ** 4, "2 TiB"],
    [1.25 * 1024 ** 4, "1.3 TiB"],
    [500 * 1024 ** 2, "500 MiB"],
    [0, "Unlimited"],
  ])("bytes %d → %s", (n, want) => expect(planBytes(n)).toBe(want));
  it("prices, hours and expiry", () => {
    expect(planPrice(1999)).toBe("$19.99");
    expect(planPrice(2000)).toBe("$20");
    expect(planPrice(0)).toBe("Free");
    expect(planHours(5400)).toBe("2 h");
    expect(planHours(0)).toBe("Unlimited");
    expect(planExpiry(0)).toBe("Never");
    expect(planExpiry(30)).toBe("30 days");
  });
  it("the popular card and the rows per kind", () => {
    expect([2, 3, 4].map(popularIndex)).toEqual([-1, 1, 2]);
    const plan = { kind: "combo", storage_bytes: GB, egress_bytes: GB, transcode_seconds: 3600 } as PublicPlan;
    const labels = planRows(plan).map(([k]) => k);
    expect(labels).toEqual(["Storage", "Transfer / mo", "Max file size", "File expiry", "Hotlinking", "Grab", "Transcode / mo"]);
    expect(planRows({ ...plan, kind: "stream" }).map(([k]) => k)).toEqual(["Transcode / mo", "Transfer / mo", "Storage"]);
    expect(planRows({ ...plan, kind: undefined }).length).toBe(6);
  });
});

describe("folders", () => {
  const fs = [
    { id: "b", name: "Beta" },
    { id: "a", name: "Alpha" },
    { id: "c", name: "Child", parent_id: "a" },
    { id: "d", name: "Deep", parent_id: "c" },
  ];
  it("options are depth first with paths", () => {
    expect(folderOptions(fs)).toEqual([
      { value: "", label: "- root -" },
      { value: "a", label: "Alpha" },
      { value: "c", label: "Alpha › Child" },
      { value: "d", label: "Alpha › Child › Deep" },
      { value: "b", label: "Beta" },
    ]);
    expect(folderDescendants(fs, "a")).toEqual(["a", "c", "d"]);
  });
});

describe("player timing and watch rules", () => {
  const now = 1_000_000_000_000;
  it.each([
    [30, 5000],
    [10 * 3600, 21_600_000],
    [120, 60_000],
  ])("expiry %i s ahead renews after %i ms", (ahead, want) => expect(renewalDelay(now / 1000 + ahead, now)).toBe(want));
  it("seeks and paused time never count as watching", () => {
    expect(watchedDelta(10, 10.25, false)).toBe(0.25);
    expect(watchedDelta(10, 40, false)).toBe(0);
    expect(watchedDelta(10, 10.25, true)).toBe(0);
    expect(watchedDelta(10, 5, false)).toBe(0);
  });
  it("ids are not share links", () => {
    expect(UUID_RE.test("0F8FAD5B-D9CB-469F-A165-70867728950E")).toBe(true);
    expect(UUID_RE.test("my-video")).toBe(false);
  });
  it("sign-in follows only dashboard targets and codes keep six digits", () => {
    expect(loginTarget("/app/jobs")).toBe("/app/jobs");
    expect(loginTarget("/platform")).toBe("/app");
    expect(loginTarget("https://evil.example/app")).toBe("/app");
    expect(loginTarget(null)).toBe("/app");
    expect(digitsOnly("12a3-4567")).toBe("123456");
  });
});
