import { beforeEach, describe, expect, it, vi } from "vitest";

const answers = vi.hoisted(() => ({ profiles: undefined as unknown, presets: undefined as unknown }));
vi.mock("../../src/lib/api", () => ({
  api: {
    listProfiles: () => (answers.profiles instanceof Error ? Promise.reject(answers.profiles) : Promise.resolve(answers.profiles)),
    listPresets: () => (answers.presets instanceof Error ? Promise.reject(answers.presets) : Promise.resolve(answers.presets)),
  },
}));
import { NO_PROFILE_ADVICE, PASSTHROUGH_ADVICE, transcodeChoices } from "../../src/features/assets/api";

const ladder = { id: "p1", name: "small", kind: "ladder", renditions: [{}, {}] };
const passthrough = { id: "p2", name: "copy", kind: "passthrough", renditions: [] };
const presets = [{ id: "default", label: "Default" }, { id: "fast" }];

describe("transcode choices on the asset page", () => {
  beforeEach(() => {
    answers.presets = presets;
  });
  const presetChoices = [
    { value: "default", label: "Default", kind: "preset" },
    { value: "fast", label: "fast", kind: "preset" },
  ];
  it.each([
    ["ladder profiles", [ladder, passthrough], { choices: [{ value: "p1", label: "small", hint: "2 rungs", kind: "profile" }] }],
    ["no profile at all: the presets", [], { choices: presetChoices }],
    ["a failed list: the presets", new Error("list failed"), { choices: presetChoices }],
    ["passthrough only: nothing to choose, and why", [passthrough], { choices: [], advice: PASSTHROUGH_ADVICE }],
    ["profiles of no known kind: nothing to choose, and why", [{ id: "p3", name: "odd", kind: "other" }], { choices: [], advice: NO_PROFILE_ADVICE }],
  ])("%s", async (_, profiles, want) => {
    answers.profiles = profiles;
    expect(await transcodeChoices()).toEqual(want);
  });
  it("falls back to the default preset when neither list answers", async () => {
    answers.profiles = new Error("x");
    answers.presets = new Error("y");
    expect(await transcodeChoices()).toEqual({ choices: [{ value: "default", label: "Default", kind: "preset" }] });
  });
});
