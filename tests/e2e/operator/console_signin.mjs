// The console's operator sign-in in Chromium, as the operator scripts/dev
// seeds (same CLI command) meets it: password sign-in into the operator area,
// then with two-factor switched on the code field appears and the code
// signs in. Screenshots (desktop and phone width) go to $VOSTREL_ARTEFACTS.
// Needs the scripts/test services (VOSTREL_ADMIN_DATABASE_URL, VOSTREL_REDIS_URL).
import { execFileSync, spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const env = process.env;
const src = path.resolve(env.VOSTREL_SOURCE_DIR ?? ".");
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "build/test/bin");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "operator-console-artefacts");
fs.mkdirSync(artefacts, { recursive: true });
const { chromium } = await import(path.join(src, "webui/node_modules/playwright-core/index.mjs"));
// Bounds stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE).
const { scaled } = await import(path.join(src, "webui/tests/browser/support.mjs"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, ms, cond) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${scaled(ms) / 1000} s: ${what}`);
    await sleep(200);
  }
}
// A port reserved machine-wide, as every test's are (scripts/port).
function freePort() {
  return Number(execFileSync(fileURLToPath(new URL("../../../scripts/port", import.meta.url)), { encoding: "utf8" }));
}
const b64url = (buf) => Buffer.from(buf).toString("base64url");
// RFC 6238 code of the current 30-second step.
function totp(secret) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/=+$/, "").toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30)));
  const h = crypto.createHmac("sha1", key).update(counter).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, "0");
}

const admin = env.VOSTREL_ADMIN_DATABASE_URL;
if (!admin || !env.VOSTREL_REDIS_URL) {
  console.log("skipped: no test services (run through scripts/test)");
  process.exit(0);
}
// A database of its own on the test cluster.
const dbName = `vostrel_opconsole_${process.pid}`;
const withDB = (url) => { const u = new URL(url); u.pathname = `/${dbName}`; return u.toString(); };
const psql = (url, sql) => spawnSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql], { encoding: "utf8" });
let r = psql(admin, `CREATE DATABASE ${dbName}`);
if (r.status !== 0) throw new Error(r.stderr);

const work = fs.mkdtempSync("/tmp/vostrel-opconsole-");
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const { privateKey, publicKey } = crypto.generateKeyPairSync("ed25519");
const seed = privateKey.export({ format: "der", type: "pkcs8" }).subarray(-32);
const pub = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
const apiEnv = {
  ...env,
  VOSTREL_HTTP_ADDR: `127.0.0.1:${port}`,
  VOSTREL_DATABASE_URL: withDB(env.VOSTREL_DATABASE_URL),
  VOSTREL_ADMIN_DATABASE_URL: withDB(admin),
  VOSTREL_JWT_SECRET: b64url(crypto.randomBytes(48)),
  VOSTREL_PLAYBACK_KEY: b64url(Buffer.concat([seed, pub])),
  VOSTREL_SECRET_KEY: b64url(crypto.randomBytes(32)),
  VOSTREL_STORAGE_LOCAL_ROOT: `${work}/storage`,
  VOSTREL_UPLOAD_TMP_DIR: `${work}/uploads`,
  VOSTREL_COOKIE_SECURE: "false",
};
const log = fs.openSync(`${artefacts}/api.log`, "w");
const api = spawn(`${bin}/vostrel-api`, [], { env: apiEnv, stdio: ["ignore", log, log] });
let browser;
let failed = false;
try {
  await until("vostrel-api", 120000, async () => (await fetch(`${base}/healthz`).catch(() => null))?.ok);
  const email = "operator@vostrel.test", password = "dev operator password";
  r = spawnSync(`${bin}/vostrel-cli`, ["platform-admin", "create", `--email=${email}`, `--password=${password}`,
    "--name=Dev Operator", `--db-url=${withDB(admin)}`], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`seeding the operator: ${r.stdout}${r.stderr}`);

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const signIn = async (page, code) => {
    await page.goto(`${base}/platform/dashboard`);
    await page.waitForURL(/\/platform\/login/);
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
    if (code !== undefined) {
      await page.getByLabel("2FA code").waitFor();
      await page.screenshot({ path: `${artefacts}/code-${page.viewportSize().width}.png`, fullPage: true });
      await page.getByLabel("2FA code").fill(code());
      await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
    }
    await page.waitForURL(/\/platform\/dashboard/, { timeout: 15000 });
    // The operator area's frame, past the guard's check.
    await page.locator('nav[aria-label="Platform"]').waitFor({ state: "attached", timeout: 15000 });
    await page.waitForLoadState("networkidle");
  };

  // Password only: the seeded operator's first sign-in.
  const desk = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  desk.setDefaultTimeout(scaled(30000));
  const page = await desk.newPage();
  await page.goto(`${base}/platform/login`);
  await page.getByLabel("Email").waitFor();
  await page.screenshot({ path: `${artefacts}/login-1280.png`, fullPage: true });
  await signIn(page);
  await page.screenshot({ path: `${artefacts}/signed-in-1280.png`, fullPage: true });

  // Two-factor on, through the operator's own routes in that session.
  const csrf = (await desk.cookies()).find((c) => c.name === "vl_csrf").value;
  const enrol = await page.request.post(`${base}/v1/platform/me/totp/enroll`, { headers: { "X-CSRF-Token": csrf }, data: {} });
  if (!enrol.ok()) throw new Error(`enrol: ${enrol.status()} ${await enrol.text()}`);
  const { secret } = await enrol.json();
  const step = Math.floor(Date.now() / 30_000);
  const confirm = await page.request.post(`${base}/v1/platform/me/totp/confirm`, { headers: { "X-CSRF-Token": csrf }, data: { code: totp(secret) } });
  if (!confirm.ok()) throw new Error(`confirm: ${confirm.status()} ${await confirm.text()}`);
  // A code is good once: the sign-in below uses the next period's.
  while (Math.floor(Date.now() / 30_000) <= step) await new Promise((r) => setTimeout(r, 200));

  // A fresh browser at phone width: the code field appears and the code signs in.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 } });
  phone.setDefaultTimeout(scaled(30000));
  const p2 = await phone.newPage();
  await signIn(p2, () => totp(secret));
  await p2.screenshot({ path: `${artefacts}/signed-in-390.png`, fullPage: true });
  const me = await p2.request.get(`${base}/v1/platform/me/totp`);
  if ((await me.json()).enabled !== true) throw new Error("two-factor not on after sign-in");
  console.log(`ok: operator sign-in with and without two-factor; screenshots in ${artefacts}`);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (browser) await browser.close();
  api.kill("SIGTERM");
  await new Promise((res) => api.once("exit", res));
  psql(admin, `DROP DATABASE IF EXISTS ${dbName}`);
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
