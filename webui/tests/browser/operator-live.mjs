// The operator console against the real vostrel-api: the built console is
// served here with /v1 passed through to the API (one origin, so the session
// cookies and the CSRF header work as in production). Signs in, turns
// two-factor on and signs in again with a code, provisions a tenant, changes
// its plan, reads the audit log and sends a notice. Needs the scripts/test
// services and $VOSTREL_TEST_BIN holding vostrel-api and vostrel-cli.
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { CHROMIUM_ARGS, freePort, playbackKey, requireServices, stopProcess, testDatabase, totp, waitHealthy } from "./support.mjs";

const env = process.env;
requireServices(env);
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "build/bin");
const dist = path.resolve(env.VOSTREL_WEBUI_DIST ?? "dist");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "browser-artefacts/operator-live");
fs.mkdirSync(artefacts, { recursive: true });
const db = testDatabase(env, "vostrel_opconsole");
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const PAGES = ["dashboard", "reports", "tenants", "users", "audit", "profiles", "storage", "workers", "edges", "plans", "payments", "patreon", "billing", "comms", "support", "notifications", "dmca", "security", "about", "changelog", "system", "updates"];

function serve(apiBase) {
  const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2" };
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/v1/")) {
      const up = http.request(new URL(req.url, apiBase), { method: req.method, headers: { ...req.headers, host: new URL(apiBase).host } }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
      });
      up.on("error", () => (res.writeHead(502), res.end()));
      req.pipe(up);
      return;
    }
    const p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let f = path.join(dist, p);
    if (!f.startsWith(dist) || !fs.existsSync(f) || fs.statSync(f).isDirectory()) f = path.join(dist, "index.html");
    res.writeHead(200, { "Content-Type": types[path.extname(f)] ?? "application/octet-stream" });
    fs.createReadStream(f).pipe(res);
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

let api;
let browser;
let server;
let failed = false;
const tmp = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "opconsole-"));
try {
  db.admin(`CREATE DATABASE "${db.name}"`);
  const port = await freePort();
  const apiBase = `http://127.0.0.1:${port}`;
  const log = fs.openSync(path.join(artefacts, "vostrel-api.log"), "w");
  api = spawn(path.join(bin, "vostrel-api"), [], {
    env: {
      PATH: env.PATH,
      VOSTREL_HTTP_ADDR: `127.0.0.1:${port}`,
      VOSTREL_DATABASE_URL: db.withDb(env.VOSTREL_DATABASE_URL),
      VOSTREL_ADMIN_DATABASE_URL: db.withDb(env.VOSTREL_ADMIN_DATABASE_URL),
      VOSTREL_REDIS_URL: env.VOSTREL_REDIS_URL,
      VOSTREL_JWT_SECRET: crypto.randomBytes(32).toString("hex"),
      VOSTREL_PLAYBACK_KEY: playbackKey(),
      VOSTREL_SECRET_KEY: crypto.randomBytes(32).toString("base64url"),
      VOSTREL_STORAGE_LOCAL_ROOT: path.join(tmp, "storage"),
      VOSTREL_UPLOAD_TMP_DIR: path.join(tmp, "uploads"),
      VOSTREL_COOKIE_SECURE: "false",
      ASAN_OPTIONS: env.ASAN_OPTIONS ?? "detect_leaks=0",
    },
    stdio: ["ignore", log, log],
  });
  await waitHealthy(apiBase, api, "vostrel-api");
  const email = "operator@vostrel.test";
  const password = "operator console password";
  const seeded = spawnSync(path.join(bin, "vostrel-cli"), ["platform-admin", "create", `--email=${email}`, `--password=${password}`, "--name=Console Operator", `--db-url=${db.withDb(env.VOSTREL_ADMIN_DATABASE_URL)}`], { encoding: "utf8" });
  if (seeded.status !== 0) throw new Error(`seeding the operator: ${seeded.stdout}${seeded.stderr}`);

  server = await serve(apiBase);
  const base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS });
  const shot = (page, name) => page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });
  const signIn = async (page, code) => {
    await page.goto(`${base}/platform/dashboard`);
    await page.waitForURL(/\/platform\/login$/);
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
    if (code) {
      await page.getByLabel("2FA code").fill(code());
      await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
    }
    await page.waitForURL(/\/platform\/dashboard$/);
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
  };

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await signIn(page);
  await shot(page, "dashboard");

  // Two-factor on from the Security page, with the secret the page shows.
  await page.goto(`${base}/platform/security`);
  await page.getByRole("button", { name: "Enable 2FA" }).click();
  const manual = await page.getByText(/Manual key/).textContent();
  const secret = manual.replace(/.*Manual key:\s*/, "").trim();
  await page.getByLabel(/6-digit code/).fill(totp(secret));
  await page.getByRole("button", { name: "Verify & enable" }).click();
  await page.getByText("Two-factor authentication enabled").waitFor();
  await shot(page, "security");

  // A fresh browser signs in with the code.
  const ctx2 = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p2 = await ctx2.newPage();
  await signIn(p2, () => totp(secret));

  // Provision a tenant (the console has no form for it), then change its plan.
  const csrf = (await ctx2.cookies()).find((c) => c.name === "vl_csrf")?.value ?? "";
  const made = await p2.request.post(`${base}/v1/platform/tenants`, { headers: { "X-CSRF-Token": csrf }, data: { name: "Live Tenant", slug: "live-tenant", owner_email: "owner@live.test" } });
  if (!made.ok()) throw new Error(`provision: ${made.status()} ${await made.text()}`);
  await p2.goto(`${base}/platform/tenants`);
  await p2.getByRole("link", { name: "Live Tenant" }).click();
  await p2.getByRole("heading", { name: "Live Tenant" }).waitFor();
  await p2.getByLabel("Plan", { exact: true }).selectOption("custom");
  await p2.getByLabel("Egress (bytes)").fill("1073741824");
  await p2.getByRole("button", { name: "Save plan" }).click();
  await p2.getByText("plan updated").waitFor();
  await p2.getByText("Current plan custom").waitFor();
  await shot(p2, "tenant");

  // The operator's own actions include the plan change.
  await p2.goto(`${base}/platform/audit`);
  await p2.getByRole("tab", { name: "My platform actions" }).click();
  await p2.getByText(/Your own super-admin actions · [1-9]/).waitFor();
  await shot(p2, "audit");

  // A notice for everyone.
  await p2.goto(`${base}/platform/notifications`);
  await p2.getByRole("button", { name: "New notice" }).click();
  await p2.getByLabel("Title").fill("Scheduled maintenance");
  await p2.getByLabel("Body").fill("Tonight at **02:00**");
  await p2.getByRole("button", { name: "Create" }).click();
  await p2.getByText("notice created").waitFor();
  await p2.getByRole("cell", { name: "Scheduled maintenance" }).waitFor();
  await shot(p2, "notices");
  const pub = await (await fetch(`${apiBase}/v1/public/notifications`)).text();
  if (!pub.includes("Scheduled maintenance")) throw new Error(`public notices lack the new one: ${pub.slice(0, 200)}`);
  // Every page on the real answers: a screenshot and no serious axe finding.
  const findings = [];
  for (const name of PAGES) {
    await p2.goto(`${base}/platform/${name}`);
    await p2.waitForLoadState("networkidle");
    await shot(p2, `page-${name}`);
    await p2.evaluate(axeSource);
    const v = await p2.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations.filter((x) => x.impact === "serious" || x.impact === "critical").map((x) => x.id));
    for (const x of v) findings.push(`${name}: ${x}`);
    if (await p2.getByText("Something went wrong").count()) findings.push(`${name}: error page`);
  }
  if (findings.length) throw new Error(findings.join("\n"));
  console.log(`ok: operator console against vostrel-api; screenshots in ${artefacts}`);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (browser) await browser.close();
  if (server) server.close();
  if (api) await stopProcess(api);
  try {
    db.admin(`DROP DATABASE IF EXISTS "${db.name}"`);
  } catch {
    // the cluster goes away with the test services
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
