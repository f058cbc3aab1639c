import { describe, expect, it } from "vitest";
import { barHeights, codecLabel, embedSnippet, renditionLabel, retentionTip, transcodeBlocked, watchDuration, watchLink } from "../../src/features/assets/format";
import { codeDigits, codeReady, passwordProblem } from "../../src/features/account/code";
import { manageable } from "../../src/features/account/api";
import { ingestURLs, keyCount, publishURLs } from "../../src/features/live/LivePage";
import { deliveryState, toggleEvent } from "../../src/features/webhooks/api";
import { authorOf } from "../../src/features/support/ChatThread";
import { shouldChime } from "../../src/features/support/chime";
import { withoutAsset } from "../../src/features/takedowns/TakedownsPage";

describe("asset page figures", () => {
  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [7384, "2h 3m"],
    [null, "0s"],
  ])("watch time %s is %s", (s, want) => {
    expect(watchDuration(s as number | null)).toBe(want);
  });

  it("labels codecs and retention bars", () => {
    expect(["h264", "av1", "vp9", undefined].map((c) => codecLabel(c))).toEqual(["H.264", "AV1", "vp9", ""]);
    // A rung named after its height is not named twice.
    expect(
      [
        { name: "180p", height: 180, codec: "h264" },
        { name: "hq", height: 720, codec: "av1" },
        { name: "720p", height: 720 },
        { name: "audio" },
      ].map(renditionLabel),
    ).toEqual(["180p · H.264", "hq · 720p · AV1", "720p", "audio"]);
    expect(retentionTip(3, 12)).toBe("30–40%: 12 sessions");
    expect(barHeights([0, 5, 10])).toEqual([0, 50, 100]);
    expect(barHeights([0, 0])).toEqual([0, 0]);
  });

  it("gives a watch link only for a slug, since the watch page refuses ids", () => {
    expect(watchLink("https://v.example", "")).toBeNull();
    expect(watchLink("https://v.example", undefined)).toBeNull();
    expect(watchLink("https://v.example", "  ")).toBeNull();
    expect(watchLink("https://v.example", "my-video")).toBe("https://v.example/watch/my-video");
    expect(watchLink("https://v.example", "a/../b")).toBe("https://v.example/watch/a%2F..%2Fb");
  });

  it("writes the six-line responsive embed", () => {
    const lines = embedSnippet("https://v.example/watch/x").split("\n");
    expect(lines).toHaveLength(6);
    expect(lines[1]).toBe('  <iframe src="https://v.example/watch/x"');
    expect(lines[3]).toBe('    allow="autoplay; fullscreen; picture-in-picture; encrypted-media"');
    expect(lines[4]).toBe("    allowfullscreen></iframe>");
  });

  it("blocks a transcode only without streaming", () => {
    expect(transcodeBlocked(false)).toMatch(/not enabled for your tenant/);
    expect(transcodeBlocked(true)).toBeNull();
  });
});

describe("account settings", () => {
  it("keeps only six digits in the code field", () => {
    expect(codeDigits("12a3 4-5b678")).toBe("123456");
    expect(codeReady("12345")).toBe(false);
    expect(codeReady("123456")).toBe(true);
  });

  it("checks a new password before asking the server", () => {
    expect(passwordProblem("1234567", "1234567")).toBe("New password must be at least 8 characters");
    expect(passwordProblem("12345678", "12345679")).toBe("Passwords do not match");
    expect(passwordProblem("12345678", "12345678")).toBeNull();
  });

  it("lets only the owner manage rows that are neither theirs nor an owner's", () => {
    const m = (id: string, role: string) => ({ id, role, email: "", name: "", status: "active" });
    expect(manageable(true, "me", m("u2", "member"))).toBe(true);
    expect(manageable(true, "me", m("me", "owner"))).toBe(false);
    expect(manageable(true, "me", m("u3", "owner"))).toBe(false);
    expect(manageable(false, "me", m("u2", "viewer"))).toBe(false);
  });
});

describe("live, webhooks, support and takedowns", () => {
  it("counts keys and names the ingest addresses on the ports the server listens on", () => {
    expect([0, 1, 2].map(keyCount)).toEqual(["0 stream keys", "1 stream key", "2 stream keys"]);
    const urls = ingestURLs("studio.example", { rtmp_port: 1935, srt_port: 9000 });
    expect(urls).toEqual({ rtmp: "rtmp://studio.example:1935/live", srt: "srt://studio.example:9000" });
    expect(publishURLs(urls, "live_abc")).toEqual({
      rtmp: "rtmp://studio.example:1935/live/live_abc",
      srt: "srt://studio.example:9000?streamid=publish:live_abc",
    });
    // Only the ingests the server runs, and a placeholder host without one.
    expect(ingestURLs("", { rtmp_port: 18503, srt_port: null })).toEqual({ rtmp: "rtmp://your-host:18503/live", srt: undefined });
    expect(ingestURLs("h", undefined)).toEqual({ rtmp: undefined, srt: undefined });
  });

  it("keeps events in the order checked", () => {
    let l: string[] = [];
    for (const n of ["job.failed", "job.completed", "job.failed", "live.ended"]) l = toggleEvent(l, n);
    expect(l).toEqual(["job.completed", "live.ended"]);
  });

  it.each([
    [{ status: "delivered", attempts: 1, last_status: 204, last_error: "" }, { dot: "ok", word: "delivered", detail: "HTTP 204" }],
    [{ status: "pending", attempts: 0, last_status: 0, last_error: "" }, { dot: "running", word: "pending", detail: "" }],
    [{ status: "failed", attempts: 2, last_status: 500, last_error: "status 500" }, { dot: "queued", word: "failed, retrying", detail: "HTTP 500 · status 500" }],
    [{ status: "dead", attempts: 1, last_status: 0, last_error: "webhook inactive" }, { dot: "failed", word: "failed", detail: "webhook inactive" }],
  ])("shows delivery %j in words", (d, want) => {
    expect(deliveryState(d)).toEqual(want);
  });

  it("chimes only when operator replies grow after the first load", () => {
    expect([shouldChime(null, 3), shouldChime(2, 3), shouldChime(3, 3), shouldChime(3, 1)]).toEqual([false, true, false, false]);
    expect(authorOf({ id: "", sender: "admin", body: "", created_at: "", author_name: "Op" })).toBe("Support");
    expect(authorOf({ id: "", sender: "tenant", body: "", created_at: "", author_email: "a@b" })).toBe("a@b");
    expect(authorOf({ id: "", sender: "tenant", body: "", created_at: "" })).toBe("Tenant");
  });

  it("drops every takedown of a deleted asset", () => {
    const t = (asset_id: string) => ({ asset_id, asset_name: "", reason: "", status: "active", created_at: "" });
    expect(withoutAsset([t("a"), t("b"), t("a")], "a").map((x) => x.asset_id)).toEqual(["b"]);
  });
});
