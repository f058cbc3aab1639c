// Sign-ins under attack: past the attempts allowed for devices an account
// never signed in from, the API answers "challenge_required" with a
// proof-of-work challenge. The browser solves it (the file store's solver,
// one source for every page) and sends the sign-in again with the solution.
import { canSolve, solveChallenge } from "../../../src/filestore/browser/pow.js";
import { ApiError } from "./transport";

// A solved challenge as the sign-in routes take it.
export interface SignInProof {
  challenge: string;
  counter: number;
}

// What the sign-in pages show while the browser works on a challenge.
export const CHALLENGE_NOTE =
  "There have been many failed sign-in attempts on this account, so your browser is running a short security check before signing you in. This can take a few seconds.";

const UNSUPPORTED = "Your browser does not support the security check.";

function challengeOf(err: unknown): { nonce: string; difficulty: number } | null {
  if (!(err instanceof ApiError) || err.code !== "challenge_required") return null;
  const c = (err.data as { challenge?: { nonce?: unknown; difficulty?: unknown } } | undefined)?.challenge;
  if (!c || typeof c.nonce !== "string" || typeof c.difficulty !== "number") return null;
  return { nonce: c.nonce, difficulty: c.difficulty };
}

// Runs the sign-in, and while the API asks for a challenge, solves the one it
// sent and runs it again with the solution (a few rounds at most: each
// solution is taken once, and a changed address needs a new one). solving is
// told when the browser starts and stops working on one.
export async function signInWithChallenge(attempt: (proof?: SignInProof) => Promise<void>, solving: (on: boolean) => void): Promise<void> {
  let proof: SignInProof | undefined;
  for (let round = 0; ; round++) {
    try {
      await attempt(proof);
      return;
    } catch (err) {
      const c = challengeOf(err);
      if (!c || round >= 3) throw err;
      if (!canSolve()) throw new Error(UNSUPPORTED);
      solving(true);
      try {
        proof = { challenge: c.nonce, counter: await solveChallenge(c.nonce, c.difficulty) };
      } finally {
        solving(false);
      }
    }
  }
}
