// The operator console against the real vostrel-api: the built console is
// served here with /v1 passed through to the API (one origin, so the session
// cookies and the CSRF header work as in production). Signs in, turns
// two-factor on and, while someone guesses the password from many
// addresses, signs in again from a new browser with a code and the security
// check the page solves, provisions a tenant, changes
// its plan and its allowed profiles, registers a worker and an edge and
// takes their installers, takes an asset down and restores it, reads the
// audit log and sends a notice. Needs the scripts/test services and
// $VOSTREL_TEST_BIN holding vostrel-api and vostrel-cli. With
// $VOSTREL_KEYED_DIR (left by webui_release_key) it serves that console,
// built with a release key, checks the installers embed the key and installs
// the downloaded worker installer from the release there.
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { CHROMIUM_ARGS, expectEq, freePort, guessFromManyAddresses, playbackKey, recordStatusTexts, requireServices, scaled, settled, stopProcess, testDatabase, totp, until, waitHealthy } from "./support.mjs";
import { scratchRoot } from "../scratch-root.mjs";

const env = process.env;
requireServices(env);
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "build/bin");
const keyed = env.VOSTREL_KEYED_DIR ? path.resolve(env.VOSTREL_KEYED_DIR) : "";
const dist = keyed ? path.join(keyed, "build/webui/dist") : path.resolve(env.VOSTREL_WEBUI_DIST ?? "dist");
const releaseKey = keyed ? fs.readFileSync(path.join(keyed, "release.pub"), "utf8").trim() : "";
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

// Serious and critical axe findings of the page as it stands, gathered.
const findings = [];
async function axeCheck(page, name) {
  await page.evaluate(axeSource);
  await settled(page);
  const v = await page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ["violations"] })).violations
      .filter((x) => x.impact === "serious" || x.impact === "critical")
      .map((x) => `${x.id} (${x.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")})`),
  );
  for (const x of v) findings.push(`${name}: ${x}`);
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
      await page.getByLabel("2FA code").fill(code(), { timeout: scaled(90_000) });
      await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
    }
    await page.waitForURL(/\/platform\/dashboard$/, { timeout: scaled(90_000) });
    await page.getByRole("heading", { name: "Dashboard" }).waitFor();
  };

  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  ctx.setDefaultTimeout(scaled(30_000));
  const page = await ctx.newPage();
  await signIn(page);
  await shot(page, "dashboard");

  // Two-factor on from the Security page, with the secret the page shows.
  await page.goto(`${base}/platform/security`);
  await page.getByRole("button", { name: "Enable 2FA" }).click();
  const manual = await page.getByText(/Manual key/).textContent();
  const secret = manual.replace(/.*Manual key:\s*/, "").trim();
  const step = Math.floor(Date.now() / 30_000);
  await page.getByLabel(/6-digit code/).fill(totp(secret));
  await page.getByRole("button", { name: "Verify & enable" }).click();
  await page.getByText("Two-factor authentication enabled").waitFor();
  await shot(page, "security");

  // Someone guesses the operator's password from many addresses: a device
  // the operator never signed in from is now asked for a security check.
  await guessFromManyAddresses(`${apiBase}/v1/platform/auth/login`, email, "198.51.100");

  // A fresh browser signs in with the code, passing the check for the
  // password and again for the code (each solution is taken once).
  const ctx2 = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  ctx2.setDefaultTimeout(scaled(30_000));
  await recordStatusTexts(ctx2);
  const p2 = await ctx2.newPage();
  const logins = [];
  p2.on("response", async (r) => {
    if (r.url().endsWith("/v1/platform/auth/login")) logins.push(`${r.status()} ${(await r.json().catch(() => ({}))).error ?? ""}`.trim());
  });
  // A code is good once: sign in with the next period's code.
  await until(() => Math.floor(Date.now() / 30_000) > step, 31_000, "clock did not move");
  await signIn(p2, () => totp(secret));
  await until(() => logins.length === 4, 5000, `sign-in answers: ${logins}`);
  expectEq(logins.join(", "), "429 challenge_required, 401 totp_required, 429 challenge_required, 200", "sign-in answers");
  const notes = await p2.evaluate(() => window.__statusTexts ?? []);
  if (!notes.some((t) => t.includes("your browser is running a short security check"))) throw new Error(`no note of the check: ${JSON.stringify(notes)}`);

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
  const tenantId = (await made.json()).tenant_id;
  const opApi = async (method, url, data) => {
    const r = await p2.request.fetch(`${base}${url}`, { method, headers: { "X-CSRF-Token": csrf }, data });
    if (!r.ok()) throw new Error(`${method} ${url}: ${r.status()} ${await r.text()}`);
    return r.json();
  };

  // Allowed profiles: two published profiles, one ticked for the tenant.
  const ladder = (name) => ({ name, kind: "ladder", renditions: [{ name: "hd", height: 720, video_bitrate: "1400k", audio_bitrate: "128k" }] });
  const hd = await opApi("POST", "/v1/platform/profiles", ladder("HD ladder"));
  await opApi("POST", "/v1/platform/profiles", ladder("Mobile ladder"));
  const allowedNow = async () => (await opApi("GET", `/v1/platform/tenants/${tenantId}/allowed-profiles`)).profile_ids;
  await p2.reload();
  const hdBox = p2.getByRole("checkbox", { name: "HD ladder" });
  const mobileBox = p2.getByRole("checkbox", { name: "Mobile ladder" });
  await p2.getByText("Currently unrestricted (all profiles allowed).").waitFor();
  await hdBox.click();
  await p2.getByText("Currently unrestricted (all profiles allowed).").waitFor({ state: "detached" });
  await until(async () => JSON.stringify(await allowedNow()) === JSON.stringify([hd.id]), 10_000, "the API does not hold the ticked profile");
  await p2.reload();
  await p2.getByRole("heading", { name: "Live Tenant" }).waitFor();
  await until(async () => (await hdBox.isChecked()) && !(await mobileBox.isChecked()), 10_000, "the ticked profile is not shown after reload");
  await shot(p2, "tenant-profiles");
  await hdBox.click();
  await p2.getByText("Currently unrestricted (all profiles allowed).").waitFor();
  await until(async () => (await allowedNow()).length === 0, 10_000, "the API still restricts the tenant");

  // The release key the installers must embed, as the PEM openssl reads.
  const keyPem = releaseKey
    ? crypto.createPublicKey({ key: Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(releaseKey, "base64")]), format: "der", type: "spki" }).export({ type: "spki", format: "pem" }).trim()
    : "";
  const checkKey = (text, what) => {
    if (!keyPem) return;
    if (!text.replace(/\r\n/g, "\n").includes(keyPem)) throw new Error(`${what} lacks the release key`);
    if (text.startsWith("#!/bin/sh") && text.includes("generated without the release signing key")) throw new Error(`${what} says it has no release key`);
  };
  const download = async (button) => {
    const [d] = await Promise.all([p2.waitForEvent("download"), button.click()]);
    return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), "utf8") };
  };
  await ctx2.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const copied = async (dialog) => {
    await dialog.getByRole("button", { name: "Copy", exact: true }).click();
    await dialog.getByRole("button", { name: "Copied", exact: true }).waitFor();
    return p2.evaluate(() => navigator.clipboard.readText());
  };
  const shq = (v) => `'${v.replace(/'/g, `'\\''`)}'`;

  // A worker: its one-time token, copied, and the installers that carry it.
  await p2.goto(`${base}/platform/workers`);
  await p2.getByRole("button", { name: "Register worker" }).click();
  await p2.getByLabel("Label").fill(`GPU "EU" #1`);
  await p2.getByRole("dialog").getByRole("button", { name: "Register worker" }).click();
  const wDialog = p2.getByRole("dialog", { name: "Worker registered" });
  await wDialog.waitFor();
  const wToken = (await wDialog.getByLabel("Broker token").textContent()).trim();
  if (wToken.length < 16) throw new Error(`worker token: ${wToken}`);
  expectEq(await copied(wDialog), wToken, "copied broker token");
  // A keyed console's installers verify: no word that they cannot.
  expectEq(await wDialog.getByText("built without a release signing key").count(), keyed ? 0 : 1, "notice of a console without the release key");
  await axeCheck(p2, "workers-registered");
  await shot(p2, "worker-registered");
  const wSh = await download(wDialog.getByRole("button", { name: "Download Linux installer" }));
  expectEq(wSh.name, "install-worker-gpu-eu-1.sh", "worker installer name");
  for (const line of [`TOKEN=${shq(wToken)}`, `DEFAULT_BROKER_URL=${shq(base)}`, `# Vostrel worker installer - GPU "EU" #1`]) {
    if (!wSh.text.split("\n").includes(line)) throw new Error(`worker installer lacks the line ${line}`);
  }
  checkKey(wSh.text, "worker installer");
  const wPs = await download(wDialog.getByRole("button", { name: "Download Windows installer" }));
  expectEq(wPs.name, "install-worker-gpu-eu-1.ps1", "Windows installer name");
  if (!wPs.text.includes(`$BrokerToken = '${wToken.replace(/'/g, "''")}'\r\n`)) throw new Error("Windows installer lacks the token");
  checkKey(wPs.text, "Windows installer");
  await wDialog.getByRole("button", { name: "Done" }).click();
  await p2.getByRole("cell", { name: `GPU "EU" #1` }).waitFor();
  const workers = (await opApi("GET", "/v1/platform/workers")).workers;
  if (!workers.some((w) => w.label === `GPU "EU" #1`)) throw new Error(`the API lacks the worker: ${JSON.stringify(workers)}`);
  if (keyed) {
    // The downloaded installer, run in a scratch root against the release
    // signed with the key: verifies and installs the worker and the packager.
    const s = scratchRoot({}, { served: path.join(keyed, "release") });
    try {
      const r = await s.run(wSh.text, { VOSTREL_BROKER_URL: "https://api.test" });
      expectEq(r.status, 0, `downloaded worker installer: ${r.stdout}${r.stderr}`);
      if (!s.read("etc/vostrel-worker/vostrel-worker.env").includes(`VOSTREL_BROKER_TOKEN=${wToken}\n`)) throw new Error("the installed worker lacks its token");
      if (!s.exists("usr/local/bin/vostrel-worker") || !s.exists("usr/local/bin/packager")) throw new Error("the worker or the packager was not installed");
    } finally {
      s.done();
    }
  }

  // An edge: token, edge-broker URL, playback key and base URL in its installer.
  await p2.goto(`${base}/platform/edges`);
  await p2.getByRole("button", { name: "Register edge" }).first().click();
  await p2.getByLabel("Label").fill("edge-eu-1");
  await p2.getByRole("dialog").getByRole("button", { name: "Register edge" }).click();
  const eDialog = p2.getByRole("dialog", { name: "Edge registered" });
  await eDialog.waitFor();
  const eToken = (await eDialog.getByLabel("Edge token").textContent()).trim();
  expectEq(await copied(eDialog), eToken, "copied edge token");
  await eDialog.getByLabel("Edge public base URL").fill("https://edge-1.vostrel.test");
  await axeCheck(p2, "edges-registered");
  await shot(p2, "edge-registered");
  const eSh = await download(eDialog.getByRole("button", { name: "Download Linux installer" }));
  expectEq(eSh.name, "install-edge-edge-eu-1.sh", "edge installer name");
  const playKey = (await opApi("GET", "/v1/platform/playback-pubkey")).public_key;
  if (!playKey) throw new Error("no playback public key");
  for (const line of [`TOKEN=${shq(eToken)}`, `DEFAULT_BROKER_URL=${shq(base)}`, `PLAYBACK_PUBLIC_KEY=${shq(playKey)}`, `DEFAULT_EDGE_BASE_URL=${shq("https://edge-1.vostrel.test")}`]) {
    if (!eSh.text.split("\n").includes(line)) throw new Error(`edge installer lacks the line ${line}`);
  }
  checkKey(eSh.text, "edge installer");
  await eDialog.getByRole("button", { name: "Done" }).click();
  const edges = (await opApi("GET", "/v1/platform/edges")).edges;
  if (!edges.some((e) => e.label === "edge-eu-1")) throw new Error(`the API lacks the edge: ${JSON.stringify(edges)}`);

  // A takedown and its revert: public playback follows.
  const assetId = crypto.randomUUID();
  db.sql(
    `INSERT INTO assets (id, tenant_id, name, slug) VALUES ('${assetId}', '${tenantId}', 'Disputed clip', 'disputed-clip');` +
      `INSERT INTO stream_videos (asset_id, tenant_id, status, source_key) VALUES ('${assetId}', '${tenantId}', 'ready', 'src/clip.mp4')`,
  );
  const play = async () => {
    const r = await fetch(`${apiBase}/v1/public/watch/disputed-clip/playback`, { method: "POST" });
    return { status: r.status, body: await r.json() };
  };
  expectEq((await play()).status, 200, "playback before the takedown");
  await p2.goto(`${base}/platform/dmca`);
  await p2.getByRole("button", { name: "File takedown" }).first().click();
  await p2.getByLabel("Tenant ID").fill(tenantId);
  await p2.getByLabel("Asset ID").fill(assetId);
  await p2.getByLabel("Complainant (optional)").fill("Rights Holder Ltd");
  await p2.getByLabel("Reason / notice details").fill("Notice 42: the clip copies our film.");
  await p2.getByRole("button", { name: "Take down + notify owner" }).click();
  await p2.getByText(`"Disputed clip" taken down; owner notified`).waitFor();
  await p2.getByRole("cell", { name: "Taken down" }).waitFor();
  const down = await play();
  expectEq(down.status, 403, "playback while taken down");
  expectEq(down.body.error, "asset is disabled", "refusal while taken down");
  await shot(p2, "dmca-down");
  await p2.reload();
  await p2.getByRole("cell", { name: "Taken down" }).waitFor();
  await p2.getByRole("button", { name: "Revert" }).click();
  await p2.getByRole("dialog", { name: "Revert takedown?" }).getByRole("button", { name: "Revert" }).click();
  await p2.getByText("takedown reverted; asset restored").waitFor();
  await p2.getByRole("cell", { name: "Reverted" }).waitFor();
  expectEq((await play()).status, 200, "playback after the restore");
  await shot(p2, "dmca-restored");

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
  for (const name of PAGES) {
    await p2.goto(`${base}/platform/${name}`);
    await p2.waitForLoadState("networkidle");
    await shot(p2, `page-${name}`);
    await axeCheck(p2, name);
    if (await p2.getByText("Something went wrong").count()) findings.push(`${name}: error page`);
  }
  await p2.goto(`${base}/platform/tenants/${tenantId}`);
  await p2.getByRole("heading", { name: "Live Tenant" }).waitFor();
  await p2.waitForLoadState("networkidle");
  await shot(p2, "page-tenant-detail");
  await axeCheck(p2, "tenant-detail");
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
