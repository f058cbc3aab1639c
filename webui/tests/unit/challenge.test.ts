import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { sha256, solveChallenge } from "../../../src/filestore/browser/pow.js";
import { signInWithChallenge, type SignInProof } from "../../src/lib/challenge";
import { ApiError } from "../../src/lib/transport";

const zeroBits = (hex: string) => {
  let n = 0;
  for (const ch of hex) {
    const v = parseInt(ch, 16);
    if (v === 0) {
      n += 4;
      continue;
    }
    return n + Math.clz32(v) - 28;
  }
  return n;
};
const digestHex = (text: string) => createHash("sha256").update(text).digest("hex");
const asked = (nonce: string, difficulty = 8) => new ApiError(429, "x", "challenge_required", { error: "challenge_required", challenge: { nonce, difficulty } });

describe("the challenge solver", () => {
  it("hashes in script as SHA-256 does, across block edges", () => {
    for (const n of [0, 3, 55, 56, 63, 64, 65, 119, 120, 300]) {
      const text = "v".repeat(n);
      expect(Buffer.from(sha256(new TextEncoder().encode(text))).toString("hex"), `${n} bytes`).toBe(digestHex(text));
    }
  });

  it("finds the first counter with enough leading zero bits", async () => {
    const nonce = "bm9uY2V8dGVzdA.c2ln";
    const c = await solveChallenge(nonce, 10);
    expect(zeroBits(digestHex(`${nonce}|${c}`))).toBeGreaterThanOrEqual(10);
    for (let i = 0; i < c; i++) expect(zeroBits(digestHex(`${nonce}|${i}`))).toBeLessThan(10);
  });
});

describe("a sign-in under attack", () => {
  it("solves the challenge it is handed and sends the sign-in again with it", async () => {
    const sent: (SignInProof | undefined)[] = [];
    const solving = vi.fn();
    await signInWithChallenge(async (proof) => {
      sent.push(proof);
      if (sent.length < 3) throw asked(`n${sent.length}`);
    }, solving);
    expect(sent.map((p) => p?.challenge)).toEqual([undefined, "n1", "n2"]);
    for (const p of sent.slice(1)) expect(zeroBits(digestHex(`${p!.challenge}|${p!.counter}`))).toBeGreaterThanOrEqual(8);
    expect(solving.mock.calls).toEqual([[true], [false], [true], [false]]);
  });

  it("passes other refusals on, and gives up on a challenge that never takes", async () => {
    const wrong = new ApiError(401, "The email address or password is not right.", "invalid credentials");
    await expect(signInWithChallenge(() => Promise.reject(wrong), () => {})).rejects.toBe(wrong);
    let tries = 0;
    await expect(
      signInWithChallenge(async () => {
        tries++;
        throw asked("again", 1);
      }, () => {}),
    ).rejects.toMatchObject({ code: "challenge_required" });
    expect(tries).toBe(4);
    // A refusal without a challenge to solve is not solved.
    const bare = new ApiError(429, "x", "challenge_required");
    await expect(signInWithChallenge(() => Promise.reject(bare), () => {})).rejects.toBe(bare);
  });
});
