import { describe, expect, it } from "vitest";
import { backoffDelay, JobEventStream, parseJobEvent, type SourceLike } from "../../src/features/jobs/events";
import { actionsOf, applyEvent, newlyFinished, progressOf } from "../../src/features/jobs/status";

class FakeSource implements SourceLike {
  onopen: SourceLike["onopen"] = null;
  onmessage: SourceLike["onmessage"] = null;
  onerror: SourceLike["onerror"] = null;
  closed = false;
  close() {
    this.closed = true;
  }
  send(data: unknown) {
    this.onmessage?.({ data });
  }
}

// A stream over fake sources and a hand-driven clock.
function harness() {
  const sources: FakeSource[] = [];
  const timers: { f: () => void; ms: number; done: boolean }[] = [];
  const events: string[] = [];
  const log: string[] = [];
  const stream = new JobEventStream({
    url: "/v1/jobs/events",
    open: () => {
      log.push("open");
      const s = new FakeSource();
      sources.push(s);
      return s;
    },
    onEvent: (e) => events.push(`${e.job_id}:${e.status}:${e.progress}`),
    onReconnect: async () => {
      log.push("resume");
    },
    setTimer: (f, ms) => {
      const t = { f, ms, done: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { done: boolean }).done = true;
    },
  });
  const fire = async () => {
    const t = timers.find((x) => !x.done);
    if (!t) throw new Error("no timer pending");
    t.done = true;
    t.f();
    await new Promise((r) => setTimeout(r, 0));
  };
  const pending = () => timers.filter((t) => !t.done).map((t) => t.ms);
  return { stream, sources, events, log, fire, pending, last: () => sources[sources.length - 1] };
}

describe("job event stream", () => {
  it("reopens a dropped stream after a growing pause, resuming first, and resets the pause once data flows", async () => {
    const h = harness();
    h.stream.start();
    h.last().send(JSON.stringify({ job_id: "j1", progress: 10, status: "running" }));
    h.last().onerror?.({});
    expect(h.sources[0].closed).toBe(true);
    expect(h.pending()).toEqual([1000]);
    await h.fire();
    expect(h.log).toEqual(["open", "resume", "open"]);

    // Two failures in a row without data: 2 s, then 4 s.
    h.last().onerror?.({});
    expect(h.pending()).toEqual([2000]);
    await h.fire();
    h.last().onerror?.({});
    expect(h.pending()).toEqual([4000]);
    await h.fire();

    // The new stream's first messages carry the current state; the pause starts over.
    h.last().send(JSON.stringify({ job_id: "j1", progress: 100, status: "completed" }));
    h.last().onerror?.({});
    expect(h.pending()).toEqual([1000]);
    expect(h.events).toEqual(["j1:running:10", "j1:completed:100"]);
  });

  it("stops for good: no reopening after stop, and a late error of a replaced source is ignored", async () => {
    const h = harness();
    h.stream.start();
    const first = h.last();
    first.onerror?.({});
    h.stream.stop();
    expect(h.pending()).toEqual([]);
    expect(h.sources).toHaveLength(1);

    h.stream.start();
    expect(h.sources).toHaveLength(2);
    first.onerror?.({}); // detached: its handlers were dropped
    expect(h.pending()).toEqual([]);
    h.stream.stop();
    expect(h.last().closed).toBe(true);
  });

  it("caps the pause at 30 s", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map((n) => backoffDelay(n))).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it.each([
    ['{"job_id":"a","progress":5,"status":"running"}', { job_id: "a", progress: 5, status: "running" }],
    ['{"job_id":"a","progress":"x"}', { job_id: "a", progress: 0, status: "" }],
    ['{"progress":5}', null],
    ['{"job_id":""}', null],
    ["not json", null],
    ["null", null],
  ])("parses %s", (data, want) => {
    expect(parseJobEvent(data)).toEqual(want);
  });
});

describe("job rows with live status", () => {
  const job = { id: "j", status: "running", progress: 40 };
  it.each([
    ["completed", 70, { percent: 100, running: false }],
    ["failed", 70, { percent: 40, running: false }],
    ["canceled", 70, { percent: 40, running: false }],
    ["running", 70, { percent: 70, running: true }],
  ])("a live %s at %i draws the bar", (status, progress, want) => {
    expect(progressOf(job, { status, progress })).toEqual(want);
  });

  it("offers cancel until the job ends and retry only after a failure or cancel", () => {
    expect(["queued", "running", "completed", "failed", "canceled"].map((s) => actionsOf(s))).toEqual([
      { cancel: true, retry: false },
      { cancel: true, retry: false },
      { cancel: false, retry: false },
      { cancel: false, retry: true },
      { cancel: false, retry: true },
    ]);
  });

  it("reports a job as newly finished once: also one that finished before the stream opened", () => {
    let map = applyEvent({}, { job_id: "old", progress: 100, status: "completed" });
    map = applyEvent(map, { job_id: "new", progress: 3, status: "running" });
    expect(newlyFinished(map, {})).toEqual(["old"]);
    const seen = { old: "completed", new: "running" };
    expect(newlyFinished(map, seen)).toEqual([]);
    map = applyEvent(map, { job_id: "new", progress: 100, status: "completed" });
    expect(newlyFinished(map, seen)).toEqual(["new"]);
  });
});
