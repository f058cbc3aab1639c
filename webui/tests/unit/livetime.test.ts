import { describe, expect, it } from "vitest";
import { endedLiveLabel, sessionTimeBefore } from "../../src/player/livetime";

describe("an ended live session's clock", () => {
  it.each([
    ["a window a minute in", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:25\n#EXTINF:2.000000,\nv0_000025.ts\n#EXTINF:2.000000,\nv0_000026.ts\n#EXTINF:1.200000,\nv0_000027.ts\n", 50],
    ["the session's first segments", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n", 0],
    ["one segment", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:4.0,\na.ts\n", 12],
    ["a master playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv0.m3u8\n", null],
  ])("%s", (_, playlist, want) => expect(sessionTimeBefore(playlist)).toBe(want));

  it.each([
    // A minute's session watched to its end: the window was [50, 60] of it, the timeline started at 40.
    [20, 20, 40, "1:00 / 1:00"],
    [15, 20, 40, "0:55 / 1:00"],
    [3599, 3600, 0, "0:59:59 / 1:00:00"],
    [-1, 10, 0, "0:00 / 0:10"],
  ])("at %f of a timeline ending at %f, %f s in: %s", (position, end, before, want) => expect(endedLiveLabel(position, end, before)).toBe(want));
});
