import { describe, expect, it } from "vitest";
import { UploadRunner } from "../../src/lib/uploadqueue";

// A sender whose uploads finish when the test says so.
function gate() {
  const log: string[] = [];
  let active = 0;
  let most = 0;
  const waiting: { name: string; ok: () => void; fail: (m: string) => void }[] = [];
  const send = (name: string) =>
    new Promise<unknown>((resolve, reject) => {
      active++;
      most = Math.max(most, active);
      log.push(name);
      waiting.push({
        name,
        ok: () => {
          active--;
          resolve(name);
        },
        fail: (m) => {
          active--;
          reject(new Error(m));
        },
      });
    });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { send, log, waiting, most: () => most, tick };
}

describe("upload queue", () => {
  it("sends files one at a time in the order added; a file added meanwhile joins the end", async () => {
    const g = gate();
    const r = new UploadRunner<string>((f) => g.send(f));
    r.add(Array.from({ length: 10 }, (_, i) => `f${i}`));
    await g.tick();
    r.add(["late"]);
    for (let i = 0; i < 11; i++) {
      await g.tick();
      g.waiting.shift()!.ok();
    }
    await g.tick();
    expect(g.log).toEqual([...Array.from({ length: 10 }, (_, i) => `f${i}`), "late"]);
    expect(g.most()).toBe(1);
    expect(r.list().every((it) => it.status === "done")).toBe(true);
  });

  it("keeps a failure's message and puts a retried file at the end of the queue", async () => {
    const g = gate();
    const r = new UploadRunner<string>((f) => g.send(f));
    r.add(["a", "b", "c"]);
    await g.tick();
    g.waiting.shift()!.fail("file exceeds plan max_file_size");
    await g.tick();
    expect(r.list()[0]).toMatchObject({ file: "a", status: "error", error: "file exceeds plan max_file_size" });
    const a = r.list()[0].id;
    r.retry(a);
    expect(r.list().map((it) => it.file)).toEqual(["b", "c", "a"]);
    r.retry(a); // queued again already: nothing changes
    expect(r.list().map((it) => it.file)).toEqual(["b", "c", "a"]);
    for (let i = 0; i < 3; i++) {
      await g.tick();
      g.waiting.shift()!.ok();
    }
    await g.tick();
    expect(g.log).toEqual(["a", "b", "c", "a"]);
    expect(r.list().map((it) => it.status)).toEqual(["done", "done", "done"]);
  });
});
