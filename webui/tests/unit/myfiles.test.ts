import { describe, expect, it } from "vitest";
import { bbcodeLink, filterItems, glyph, markdownLink, shareBody, utcDate, type LibraryItem } from "../../src/features/myfiles/logic";
import { expiredSize } from "../../src/features/expired/ExpiredPage";

const item = (id: string, name: string, folder_id?: string, extra: Partial<LibraryItem> = {}): LibraryItem => ({ id, name, asset_type: "store", folder_id, ...extra });

describe("my files filtering", () => {
  const folders = [
    { id: "a", name: "A", parent_id: null },
    { id: "b", name: "B", parent_id: "a" },
    { id: "c", name: "C", parent_id: null },
  ];
  const items = [item("1", "Holiday.mp4"), item("2", "notes.txt", "a"), item("3", "deep.png", "b"), item("4", "other", "c")];
  it.each([
    ["", "", ["1", "2", "3", "4"]],
    ["root", "", ["1"]],
    ["a", "", ["2", "3"]], // a folder keeps its descendants' items
    ["b", "", ["3"]],
    ["", "HOLIDAY", ["1"]], // search ignores case
    ["a", "holiday", []],
    ["", "   ", ["1", "2", "3", "4"]],
  ])("selection %j, search %j", (sel, search, want) => {
    expect(filterItems(items, folders, sel, search).map((i) => i.id)).toEqual(want);
  });
});

describe("share save body", () => {
  const base = { hotlink_enabled: true, grab_enabled: false };
  it("keeps an existing password when the field is blank", () => {
    expect(shareBody({ ...base, has_password: true }, "  ", "")).toEqual({ ...base, max_downloads: null });
  });
  it("replaces it when a new one is typed, trimmed", () => {
    expect(shareBody({ ...base, has_password: true }, " s3cret ", "10")).toEqual({ ...base, password: "s3cret", max_downloads: 10 });
  });
  it("sends an empty password for a file without one (no password stays none)", () => {
    expect(shareBody({ ...base, has_password: false }, "", " ")).toEqual({ ...base, password: "", max_downloads: null });
  });
});

describe("small formatters", () => {
  it("copies names unchanged inside the link texts", () => {
    expect(markdownLink("my clip [v2]", "https://x/f/1")).toBe("[my clip [v2]](https://x/f/1)");
    expect(bbcodeLink("a b", "https://x/f/1")).toBe("[url=https://x/f/1]a b[/url]");
  });
  it("dates in UTC, '-' when unreadable", () => {
    expect(utcDate("2026-01-02T23:30:00-05:00")).toBe("2026-01-03");
    expect(utcDate("soon")).toBe("-");
    expect(utcDate(undefined)).toBe("-");
  });
  it("picks glyphs by kind", () => {
    expect(glyph({ ...item("1", "x"), asset_type: "stream" })).toBe("▶");
    expect(glyph(item("1", "x", undefined, { content_type: "IMAGE/PNG" }))).toBe("▥");
    expect(glyph(item("1", "x", undefined, { content_type: "audio/mpeg" }))).toBe("◎");
    expect(glyph(item("1", "x"))).toBe("▦");
  });
  it("sizes expired files", () => {
    expect(expiredSize(0)).toBe("0 B");
    expect(expiredSize(-5)).toBe("0 B");
    expect(expiredSize(1536)).toBe("1.5 KiB");
  });
});
