// Shared by the browser test programs: database set-up through psql, free
// ports, the playback key, bounded waits and the check list.
import { execFileSync, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

export const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

export function requireServices(env) {
  for (const k of ["VOSTREL_DATABASE_URL", "VOSTREL_ADMIN_DATABASE_URL", "VOSTREL_REDIS_URL"]) {
    if (!env[k]) {
      console.error(`${k} is not set (run through scripts/test)`);
      process.exit(1);
    }
  }
}

// A database of this program's own, named after its process.
export function testDatabase(env, prefix) {
  const name = `${prefix}_${process.pid}`;
  const withDb = (url) => {
    const u = new URL(url);
    u.pathname = "/" + name;
    return u.toString();
  };
  const run = (url, sql) => {
    const r = spawnSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-qAtc", sql], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`psql: ${r.stderr}`);
    return r.stdout.trim();
  };
  return {
    name,
    withDb,
    admin: (sql) => run(env.VOSTREL_ADMIN_DATABASE_URL, sql),
    sql: (sql) => run(withDb(env.VOSTREL_ADMIN_DATABASE_URL), sql),
  };
}

// A port reserved machine-wide, as every test's are (scripts/port).
export function freePort() {
  return Number(execFileSync(fileURLToPath(new URL("../../../scripts/port", import.meta.url)), { encoding: "utf8" }));
}

// libsodium's secret key form: seed followed by the public key.
export function playbackKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync("ed25519");
  const d = Buffer.from(privateKey.export({ format: "jwk" }).d, "base64url");
  const x = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  return Buffer.concat([d, x]).toString("base64url");
}

// A bound stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE,
// default 1; scripts/test raises it on a small or busy machine).
const timeScale = (() => {
  const s = Number(process.env.VOSTREL_TEST_TIME_SCALE);
  return Number.isFinite(s) && s >= 1 && s <= 100 ? s : 1;
})();
export const scaled = (ms) => Math.round(ms * timeScale);

// Waits until the page stands still: no finite animation running and every
// open dialog fully faded in and unscaled. Axe measures contrast on what is
// painted, so a dialog caught mid-fade reads as low contrast on a busy machine.
export async function settled(page) {
  await page.waitForFunction(
    () => {
      const moving = document.getAnimations().some((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity);
      if (moving) return false;
      for (const d of document.querySelectorAll('[role="dialog"]')) {
        for (let el = d; el; el = el.parentElement) {
          const s = getComputedStyle(el);
          if (s.opacity !== "1") return false;
          if (s.transform !== "none" && s.transform !== "matrix(1, 0, 0, 1, 0, 0)") return false;
        }
      }
      return true;
    },
    null,
    { timeout: scaled(10_000), polling: 50 },
  );
}

export async function until(cond, ms, what) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function waitHealthy(base, proc, what, ms = 60_000) {
  let exited = null;
  proc.on("exit", (code) => (exited = code));
  const deadline = Date.now() + scaled(ms);
  for (;;) {
    if (exited !== null) throw new Error(`${what} exited with ${exited}`);
    try {
      if ((await fetch(base + "/healthz")).ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`${what} did not become healthy`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export async function stopProcess(p) {
  if (!p || p.exitCode !== null) return;
  p.kill("SIGTERM");
  await new Promise((r) => {
    const t = setTimeout(() => {
      p.kill("SIGKILL");
      r();
    }, scaled(20_000));
    p.on("exit", () => {
      clearTimeout(t);
      r();
    });
  });
}

// The lockout attack on a sign-in: wrong passwords for the account from many
// addresses (the API trusts X-Forwarded-For from loopback), until it asks
// for challenges. Answers the last refusal's body.
export async function guessFromManyAddresses(url, email, prefix) {
  let last = null;
  for (let i = 1; i <= 12; i++) {
    const r = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Forwarded-For": `${prefix}.${i}` },
      body: JSON.stringify({ email, password: `guess-${i}` }),
    });
    last = { status: r.status, body: await r.json().catch(() => null) };
  }
  if (last.status !== 429 || last.body?.error !== "challenge_required" || !last.body?.challenge?.nonce)
    throw new Error(`the attack did not lead to challenges: ${JSON.stringify(last)}`);
  return last.body;
}

// Every text a status line (role="status") of the context's pages showed,
// however briefly, in window.__statusTexts.
export async function recordStatusTexts(context) {
  await context.addInitScript(() => {
    window.__statusTexts = [];
    const seen = (n) => {
      if (n.nodeType !== 1) return;
      for (const el of [n, ...n.querySelectorAll('[role="status"]')]) {
        if (el.getAttribute && el.getAttribute("role") === "status" && el.textContent) window.__statusTexts.push(el.textContent);
      }
    };
    new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach(seen))).observe(document, { childList: true, subtree: true });
    // A challenge solved before the page's next render would never show its
    // note: the solver's hashes wait (10 s at most) until the note is up.
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) return;
    const digest = subtle.digest.bind(subtle);
    const end = Date.now() + 10_000;
    const noted = async () => {
      while (!window.__statusTexts.some((t) => t.includes("security check")) && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
    };
    subtle.digest = async (...args) => {
      await noted();
      return digest(...args);
    };
  });
}

export function checker() {
  const results = [];
  async function check(name, fn) {
    try {
      await fn();
      results.push([name, null]);
      console.log(`ok    ${name}`);
    } catch (e) {
      results.push([name, e]);
      console.log(`FAIL  ${name}: ${e && e.message ? e.message : e}`);
    }
  }
  return { results, check };
}

export function expectEq(got, want, what) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// RFC 6238 code of a base32 secret (SHA-1, 30 s, six digits).
export function totp(secret, at = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/=+$/, "").toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error(`not base32: ${c}`);
    bits += v.toString(2).padStart(5, "0");
  }
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const h = crypto.createHmac("sha1", key).update(counter).digest();
  const o = h[h.length - 1] & 0xf;
  const n = ((h[o] & 0x7f) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3];
  return String(n % 1_000_000).padStart(6, "0");
}
