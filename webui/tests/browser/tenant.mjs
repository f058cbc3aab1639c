// A tenant owner in Chromium against the real vostrel-api, vostrel-worker
// and vostrel-edge: sign in, create webhooks to a local receiver (one that
// takes deliveries, one that refuses them), upload a clip on the upload page
// into the file store (one multipart request, never the resumable route),
// copy and open its landing link, share it and read its download analytics
// on its page, transcode it from there and follow the job to done on the jobs
// page, rename the asset, add a subtitle, play it (also by its public watch
// link, whose beacons name the asset's id), paste the embed code into a page
// on another site and play it to its end, see it refused there once the embed
// settings do not name the site, see the deliveries with their
// outcome, enrol two-factor from the QR
// code's secret and sign in with a code, and open the audit page. Then every
// tenant page is walked as a tenant of each capability mix (video only,
// storage only, both) at desktop and phone size: a screenshot each, no
// console error, no failed request the page does not expect, no sideways
// overflow, no raw error code on screen, and (both) no serious or critical
// accessibility finding.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { createRequire } from "node:module";
import http from "node:http";
import { CHROMIUM_ARGS, checker, expectEq, freePort, playbackKey, requireServices, scaled, settled, stopProcess, testDatabase, totp, until, waitHealthy } from "./support.mjs";

const env = process.env;
const binDir = env.VOSTREL_TEST_BIN ?? "build/bin";
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "browser-artefacts", "tenant");
const chromiumPath = env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium";
fs.mkdirSync(artefacts, { recursive: true });
requireServices(env);
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const db = testDatabase(env, "vostrel_tenant_browser");
const { results, check: checkOnly } = checker();
let onFailure = async () => {};
let failures = 0;
// A failed check leaves a screenshot of the page it failed on.
const check = (name, fn) =>
  checkOnly(name, async () => {
    try {
      await fn();
    } catch (e) {
      await onFailure(`failed-${++failures}`);
      throw e;
    }
  });

// A Redis database of this program's own, handed out as the C++ tests do, so
// no other test's worker takes this test's jobs.
function ownRedisURL() {
  const r = spawnSync("redis-cli", ["-u", env.VOSTREL_REDIS_URL, "INCR", "vostrel:test:next-db"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`redis-cli: ${r.stderr}`);
  const n = 1 + ((Number(r.stdout.trim()) - 1) % 199);
  const u = new URL(env.VOSTREL_REDIS_URL);
  u.pathname = "/" + n;
  spawnSync("redis-cli", ["-u", u.toString(), "FLUSHDB"]);
  return u.toString();
}

const procs = [];
const servers = [];
let browser;
const tmp = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "webui-tenant-"));
try {
  db.admin(`CREATE DATABASE "${db.name}"`);
  const apiPort = await freePort();
  const edgePort = await freePort();
  const base = `http://127.0.0.1:${apiPort}`;
  const edge = `http://127.0.0.1:${edgePort}`;
  const redis = ownRedisURL();

  // The webhook receiver: /hooks/ok takes deliveries, /hooks/down refuses them.
  const received = [];
  const receiver = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      received.push({ path: req.url, event: req.headers["x-vostrel-event"], body });
      res.writeHead(req.url === "/hooks/ok" ? 204 : 500).end();
    });
  });
  await new Promise((r) => receiver.listen(0, "127.0.0.1", r));
  servers.push(receiver);
  const hooks = `http://127.0.0.1:${receiver.address().port}/hooks`;

  const clip = path.join(tmp, "clip.mp4");
  const made = spawnSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip]);
  if (made.status !== 0) throw new Error(`ffmpeg: ${made.stderr}`);
  const vtt = path.join(tmp, "en.vtt");
  fs.writeFileSync(vtt, "WEBVTT\n\n00:00:00.000 --> 00:00:03.000\nHello from the console test\n");

  const common = {
    PATH: env.PATH,
    VOSTREL_DATABASE_URL: db.withDb(env.VOSTREL_DATABASE_URL),
    VOSTREL_REDIS_URL: redis,
    VOSTREL_JWT_SECRET: crypto.randomBytes(32).toString("hex"),
    VOSTREL_PLAYBACK_KEY: playbackKey(),
    VOSTREL_SECRET_KEY: crypto.randomBytes(32).toString("base64url"),
    VOSTREL_STORAGE_LOCAL_ROOT: path.join(tmp, "storage"),
    VOSTREL_PACKAGER_BIN: path.join(binDir, "packager"),
    VOSTREL_EDGE_BASE_URL: edge,
    VOSTREL_LOG_FORMAT: "json",
    ASAN_OPTIONS: env.ASAN_OPTIONS ?? "detect_leaks=0",
    LSAN_OPTIONS: env.LSAN_OPTIONS ?? "",
  };
  const start = (name, extra) => {
    const log = fs.openSync(path.join(artefacts, `${name}.log`), "w");
    const p = spawn(path.join(binDir, name), [], { env: { ...common, ...extra }, stdio: ["ignore", log, log] });
    procs.push(p);
    return p;
  };
  const api = start("vostrel-api", {
    VOSTREL_HTTP_ADDR: `127.0.0.1:${apiPort}`,
    VOSTREL_ADMIN_DATABASE_URL: db.withDb(env.VOSTREL_ADMIN_DATABASE_URL),
    VOSTREL_APP_BASE_URL: base,
    VOSTREL_UPLOAD_TMP_DIR: path.join(tmp, "uploads"),
  });
  await waitHealthy(base, api, "vostrel-api");
  start("vostrel-worker", { VOSTREL_WEBHOOK_ALLOW_LOOPBACK: "true" });
  const edgeProc = start("vostrel-edge", { VOSTREL_EDGE_ADDR: `127.0.0.1:${edgePort}`, VOSTREL_EDGE_CORS_ORIGIN: "*" });
  await waitHealthy(edge, edgeProc, "vostrel-edge", 30_000);

  // Tenants sign up; the operator's part (capabilities, for the owner with
  // everything a small ladder as the tenant's default profile) is set in the
  // database. The tenant's own profile is not one the profile list offers, so
  // its transcodes go through the built-in presets.
  db.sql(
    `INSERT INTO platform_settings (key, value) VALUES ('platform.require_email_verification', '{"enabled":false}'), ` +
      `('platform.public_signup', '{"enabled":true}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value`,
  );
  const password = "correct horse battery";
  async function signUp(label, caps) {
    const email = `${label}-${process.pid}@example.com`;
    const r = await fetch(base + "/v1/auth/signup", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: `Console ${label}`, slug: "", email, password, whatsapp: "447700900123" }),
    });
    if (!r.ok) throw new Error(`signup ${label}: ${r.status} ${await r.text()}`);
    const id = db.sql(`SELECT tenant_id FROM users WHERE email = '${email}'`);
    db.sql(`SET app.current_tenant = '${id}'; UPDATE tenants SET capabilities = '${JSON.stringify(caps)}' WHERE id = '${id}'`);
    return { email, id };
  }
  const everything = { store: true, stream: true, webhooks: true, live: true, rendition_downloads: true, autotranscode: false };
  const owner = await signUp("owner", everything);
  const email = owner.email;
  const tenant = owner.id;
  const ladder = JSON.stringify([{ name: "180p", height: 180, codecs: ["h264"], quality_mode: "crf", crf: { h264: 32 }, video_bitrate: "", audio_bitrate: "64k" }]);
  const asTenant = `SET app.current_tenant = '${tenant}'; `;
  const profile = db.sql(asTenant + `INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, per_title) VALUES ('${tenant}', 'small', 'ladder', '${ladder}', false) RETURNING id`);
  db.sql(asTenant + `UPDATE tenants SET default_profile_id = '${profile}' WHERE id = '${tenant}'; INSERT INTO tenant_allowed_codecs (tenant_id, codec) VALUES ('${tenant}', 'h264')`);
  const videoOnly = await signUp("video", { store: false, stream: true });
  const storageOnly = await signUp("storage", { store: true, stream: false });

  browser = await chromium.launch({ executablePath: chromiumPath, args: CHROMIUM_ARGS });

  // A signed-in tab of one tenant, watched for console errors, failed
  // requests and answers of 400 and above.
  async function tenantTab(who) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    context.setDefaultTimeout(scaled(30_000));
    const page = await context.newPage();
    const tab = { context, page, requests: [], problems: [], expected: [] };
    page.on("request", (r) => tab.requests.push({ method: r.method(), url: r.url() }));
    page.on("console", (m) => {
      // A failed load is judged by its request below.
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) tab.problems.push(`console error on ${page.url()}: ${m.text()}`);
    });
    page.on("pageerror", (e) => tab.problems.push(`page error on ${page.url()}: ${e.message}`));
    const judge = (what, url) => {
      const u = new URL(url);
      if (u.origin !== base) return;
      if (tab.expected.some((re) => re.test(`${what} ${u.pathname}`))) return;
      tab.problems.push(`${what} ${u.pathname}${u.search} on ${new URL(page.url()).pathname}`);
    };
    page.on("requestfailed", (r) => {
      // A page left while its calls run cancels them; an image or media
      // request the player aborts is not a failure either.
      const why = r.failure()?.errorText ?? "";
      if (why === "net::ERR_ABORTED") return;
      judge(`failed (${why})`, r.url());
    });
    page.on("response", (r) => {
      if (r.status() >= 400) judge(String(r.status()), r.url());
    });
    await signInAs(page, who.email);
    return tab;
  }

  async function signInAs(page, address, code) {
    await page.goto(base + "/login", { waitUntil: "load" });
    await page.getByLabel("Email").fill(address);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "AUTHENTICATE" }).click();
    if (code) {
      await page.getByText("Enter the 6-digit code from your authenticator app.").waitFor({ timeout: scaled(10_000) });
      await page.getByLabel("2FA code").fill(code());
      await page.getByRole("button", { name: "AUTHENTICATE" }).click();
    }
    await page.waitForURL((u) => u.pathname === "/app", { timeout: scaled(10_000) });
    await page.locator("main h1, main p").first().waitFor({ timeout: scaled(10_000) });
  }

  const main = await tenantTab(owner).catch((e) => {
    throw new Error(`the owner's sign-in: ${e.message}`);
  });
  const { context, page, requests } = main;
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) }).catch(() => {});
  onFailure = shot;
  const go = async (p, tab = main) => {
    await tab.page.goto(base + p, { waitUntil: "load" });
    await tab.page.waitForLoadState("networkidle", { timeout: scaled(5000) }).catch(() => {});
  };
  const toast = (text, p = page) => p.locator('[role="status"][data-kind]').filter({ hasText: text }).first().waitFor({ timeout: scaled(10_000) });
  const apiGet = (p) => page.evaluate(async (u) => (await fetch(u, { credentials: "include" })).json(), p);

  await check("the owner lands on the upload page with the store's usage", async () => {
    await page.getByRole("heading", { name: "Upload" }).waitFor({ timeout: scaled(10_000) });
    // The free plan's 5 GiB, once the store's overview has answered.
    await page.getByText("0 B / 5.0 GiB").waitFor({ timeout: scaled(10_000) });
  });

  await check("webhooks are created and each secret shown once", async () => {
    await go("/app/webhooks");
    await page.getByText("NO WEBHOOKS").waitFor({ timeout: scaled(10_000) });
    // Keyboard only: the dialog takes the focus, Tab stays inside, Escape gives it back.
    const add = page.getByRole("button", { name: "Add Webhook" });
    await add.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await until(() => page.evaluate(() => document.activeElement?.getAttribute("type") === "url"), 2000, "the URL field did not take the focus");
    await page.keyboard.type(`${hooks}/ok`);
    for (let i = 0; i < 16; i++) await page.keyboard.press("Tab");
    if (!(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')))) throw new Error("Tab left the dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await until(() => add.evaluate((el) => el === document.activeElement), 2000, "the focus did not come back");
    for (const [url, total] of [
      [`${hooks}/ok`, "1 total"],
      [`${hooks}/down`, "2 total"],
    ]) {
      await add.click();
      await page.getByLabel("Endpoint URL").fill(url);
      await page.getByLabel("job.running").press("Space");
      await page.getByLabel("job.completed").check();
      await page.getByLabel("Endpoint URL").press("Enter");
      const secret = (await page.getByTestId("webhook-secret").textContent()).trim();
      expectEq(secret.length, 43, "secret length");
      if (total === "1 total") await shot("webhook-secret");
      await page.getByRole("button", { name: "Done" }).click();
      await page.getByTestId("webhook-secret").waitFor({ state: "detached", timeout: scaled(5000) });
      await page.getByText(total).waitFor({ timeout: scaled(10_000) });
      if (await page.getByText(secret).count()) throw new Error("the secret is still on the page");
    }
    await page.getByText("job.running, job.completed").first().waitFor();
    await page.getByText("NO DELIVERIES YET").waitFor();
  });

  let assetId = "";
  let embedCode = "";
  await check("a clip uploads on the upload page as one multipart request, and its landing link is copied and opened", async () => {
    await go("/app");
    const before = requests.length;
    await page.getByTestId("upload-input").setInputFiles(clip);
    const row = page.getByRole("list", { name: "Upload queue" }).getByRole("listitem").first();
    const open = row.getByRole("link", { name: "Open" });
    await open.waitFor({ timeout: scaled(60_000) });
    const href = await open.getAttribute("href");
    if (!/^\/f\/[0-9a-f-]{36}$/.test(href)) throw new Error(`Open goes to ${href}`);
    expectEq(await open.getAttribute("target"), "_blank", "Open's target");
    assetId = href.slice(3);
    const sent = requests.slice(before).filter((r) => new URL(r.url).pathname.startsWith("/v1/"));
    const uploads = sent.filter((r) => r.method === "POST" && new URL(r.url).pathname === "/v1/store/files");
    expectEq(uploads.length, 1, "multipart uploads");
    if (sent.some((r) => new URL(r.url).pathname.startsWith("/v1/uploads"))) throw new Error("the resumable route was used");
    await row.getByRole("button", { name: "Copy link" }).click();
    await toast("link copied");
    expectEq(await page.evaluate(() => navigator.clipboard.readText()), `${base}/f/${assetId}`, "copied link");
    // The panel's usage figures follow the upload.
    await until(async () => !(await page.getByText("0 B / 5.0 GiB").count()), 10_000, "the store usage did not change");
    const landing = await context.newPage();
    try {
      const answer = await landing.goto(base + href);
      expectEq(answer.status(), 200, "landing page");
      await landing.getByText("clip.mp4").first().waitFor({ timeout: scaled(10_000) });
    } finally {
      await landing.close();
    }
    await shot("upload-done");
  });

  await check("the file's page shares it, counts its downloads and offers its transcode", async () => {
    if (!assetId) throw new Error("no asset");
    await go(`/app/assets/${assetId}`);
    await page.getByRole("heading", { name: "clip.mp4" }).waitFor({ timeout: scaled(10_000) });
    await page.getByText("DOWNLOAD ANALYTICS · LAST 30 DAYS").waitFor();
    await page.getByText("no downloads yet — analytics appear here once this file is downloaded.").waitFor({ timeout: scaled(10_000) });
    await page.getByRole("button", { name: "Share" }).click();
    const dialog = page.getByRole("dialog", { name: "Share - clip.mp4" });
    await dialog.getByText(`${base}/f/${assetId}`).first().waitFor({ timeout: scaled(10_000) });
    await shot("asset-share");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    // A download through the link the page's "Download" opens, then the panel counts it.
    const dl = await page.evaluate(async (id) => {
      const r = await (await fetch(`/v1/store/files/${id}/download-url`, { credentials: "include" })).json();
      return (await fetch(r.url)).status;
    }, assetId);
    expectEq(dl, 200, "download");
    await until(
      async () => {
        await go(`/app/assets/${assetId}`);
        return (await page.getByText("Transferred").count()) > 0;
      },
      20_000,
      "the download was not counted",
    );
    await page.getByText("Daily downloads").waitFor();
    const seven = page.waitForRequest((r) => r.url().endsWith(`/v1/assets/${assetId}/store-analytics?days=7`));
    await page.getByRole("button", { name: "time window" }).click();
    await page.getByRole("option", { name: "7 days" }).click();
    await seven;
    await page.getByText("DOWNLOAD ANALYTICS · LAST 7 DAYS").waitFor();
    await page.getByText("TRANSCODE").first().waitFor();
    await page.getByText("Transcode this file into an adaptive-bitrate stream.").waitFor();
    await shot("asset-store-file");
  });

  await check("its transcode starts from the file's page and the jobs page follows it to done", async () => {
    if (!assetId) throw new Error("no asset");
    await go(`/app/assets/${assetId}`);
    const panel = page.locator("section").filter({ hasText: "Transcode this file into an adaptive-bitrate stream." });
    await panel.getByRole("button", { name: "Transcode", exact: true }).click();
    await toast("transcode queued");
    await go("/app/jobs");
    const row = page.locator("tbody tr").first();
    await row.waitFor({ timeout: scaled(10_000) });
    const seen = new Set();
    await until(
      async () => {
        const v = await row.locator('[role="progressbar"]').getAttribute("aria-valuenow").catch(() => null);
        if (v !== null) seen.add(Number(v));
        return (await row.textContent()).includes("completed");
      },
      180_000,
      "the job did not complete",
    );
    await shot("jobs-done");
    if (!requests.some((r) => new URL(r.url).pathname === "/v1/jobs/events")) throw new Error("no event stream was opened");
    expectEq(await row.locator('[role="progressbar"]').getAttribute("aria-valuenow"), "100", "final progress");
    if (await row.getByRole("button", { name: "Cancel" }).count()) throw new Error("a finished job still offers Cancel");
    const asset = row.getByRole("link", { name: "clip.mp4" });
    expectEq(await asset.getAttribute("href"), `/app/assets/${encodeURIComponent(assetId)}`, "the job's asset link");
    console.log(`      progress values seen: ${[...seen].sort((a, b) => a - b).join(" ")}`);
  });

  await check("the asset page renames the asset, adds a subtitle, plays it and offers a new transcode", async () => {
    await go(`/app/assets/${assetId}`);
    await page.getByRole("heading", { name: "clip.mp4" }).waitFor({ timeout: scaled(10_000) });
    // Transcoded through the presets: the page offers them again, not a dead end.
    const again = page.getByRole("button", { name: "Transcode", exact: true });
    await until(() => again.isEnabled(), 10_000, "Transcode is disabled on a transcoded asset");
    if (await page.getByText("Contact your admin to get transcode profiles enabled.").count()) throw new Error("the dead-end advice is shown");
    await again.click();
    await page.getByRole("dialog", { name: "Re-transcode asset" }).getByRole("button", { name: "Cancel" }).click();

    await page.getByRole("button", { name: "Rename" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator("input").fill("Console clip");
    await dialog.getByRole("button", { name: "Save" }).click();
    await toast("asset renamed");
    await page.getByRole("heading", { name: "Console clip" }).waitFor({ timeout: scaled(10_000) });

    await page.getByLabel("label (optional)").first().fill("English");
    await page.locator('input[type="file"][accept=".vtt,text/vtt"]').setInputFiles(vtt);
    await page.getByRole("button", { name: "add track" }).first().click();
    await toast("subtitle added (en)");
    await page.getByText("en · English").waitFor({ timeout: scaled(10_000) });

    const video = page.locator("video").first();
    await video.waitFor({ state: "attached", timeout: scaled(20_000) });
    await until(
      () =>
        video.evaluate((v) => {
          v.muted = true;
          if (v.paused) v.play().catch(() => {});
          return v.currentTime > 1;
        }),
      30_000,
      "the video did not play",
    );
    await shot("asset-playing");
  });

  await check("the embed code and the standalone player link use the slug, and the watch page plays it; the toast leaves the control under it to the pointer", async () => {
    await page.evaluate(() => {
      const b = document.createElement("button");
      b.id = "under-toast";
      b.textContent = "under";
      b.style.cssText = "position:fixed;top:28px;right:48px;z-index:55";
      b.onclick = () => (b.dataset.clicked = "1");
      document.body.appendChild(b);
    });
    await page.getByRole("button", { name: "Auto-generate" }).click();
    await toast("slug regenerated");
    const box = await page.locator('[role="status"][data-kind]').first().boundingBox();
    const under = await page.locator("#under-toast").boundingBox();
    if (!box || !under || under.y + under.height / 2 < box.y || under.x + under.width / 2 < box.x) throw new Error("the test button is not under the toast");
    await page.locator("#under-toast").click({ timeout: scaled(3000) });
    expectEq(await page.locator("#under-toast").getAttribute("data-clicked"), "1", "the click under the toast");
    // Its "×" takes the click itself (the click once fell through to "Sign out") and the toast goes at once.
    await page.evaluate(() => delete document.getElementById("under-toast").dataset.clicked);
    const shown = await page.locator('[role="status"][data-kind]').count();
    await page.locator('[role="status"][data-kind]').first().getByRole("button", { name: "Dismiss" }).click({ timeout: scaled(3000) });
    await until(async () => (await page.locator('[role="status"][data-kind]').count()) < shown, 1500, "the dismissed toast is still shown");
    expectEq(await page.locator("#under-toast").getAttribute("data-clicked"), null, "a click on the toast's dismiss button went through");
    if (!page.url().includes("/app/assets/")) throw new Error(`the dismiss click left the page: ${page.url()}`);
    const slug = (await page.locator("#asset-slug").inputValue()).trim();
    const standalone = page.getByRole("link", { name: "open standalone player ↗" });
    await until(async () => (await standalone.getAttribute("href")) === `${base}/watch/${slug}`, 10_000, "the embed link does not carry the new slug");
    const link = `${base}/watch/${slug}`;
    if (!(await page.locator("pre").filter({ hasText: `src="${link}"` }).count())) throw new Error("the embed code does not carry the new slug");
    const watch = await context.newPage();
    try {
      const answer = watch.waitForResponse((r) => new URL(r.url()).pathname === `/v1/public/watch/${slug}/playback`, { timeout: scaled(20_000) });
      // The signed-in viewer's play is reported under the asset's id, not the slug (every 15 s).
      const beacon = watch.waitForRequest((r) => new URL(r.url()).pathname === "/v1/data/beacon", { timeout: scaled(40_000) });
      await watch.goto(link);
      expectEq((await answer).status(), 200, "public playback");
      await watch.locator("video").first().waitFor({ state: "attached", timeout: scaled(10_000) });
      expectEq((await beacon).postDataJSON().asset_id, assetId, "the beacon's asset");
      await until(async () => (await apiGet(`/v1/assets/${assetId}/analytics?days=1`)).views >= 1, 20_000, "the play was not recorded");
    } finally {
      await watch.close();
    }
    embedCode = await page.locator("pre").filter({ hasText: `src="${link}"` }).textContent();
  });

  // The console's embed code on another site: a page of its own on another
  // host name, the watch page in its iframe, the stream from the edge.
  await check("the embed code pasted into another site's page plays to its end, and not without encrypted-media", async () => {
    if (!embedCode.includes('allow="autoplay; fullscreen; picture-in-picture; encrypted-media"')) throw new Error(`embed code: ${embedCode}`);
    const pages = { "/": embedCode, "/without": embedCode.replace("; encrypted-media", "") };
    const site = http.createServer((req, res) => {
      res.writeHead(pages[req.url] ? 200 : 404, { "Content-Type": "text/html" });
      res.end(`<!doctype html><html><body style="width:640px">${pages[req.url] ?? ""}</body></html>`);
    });
    await new Promise((r) => site.listen(0, "127.0.0.1", r));
    const siteOrigin = `http://localhost:${site.address().port}`;
    const embedder = await context.newPage();
    try {
      const framed = embedder.waitForResponse((r) => new URL(r.url()).pathname.startsWith("/watch/"), { timeout: scaled(20_000) });
      await embedder.goto(siteOrigin + "/");
      expectEq((await framed).headers()["permissions-policy"], "encrypted-media=(self), autoplay=(self), fullscreen=(self), picture-in-picture=(self)", "the watch page's permissions");
      const frame = () => embedder.frames().find((f) => f.url().includes("/watch/"));
      await until(() => !!frame(), 10_000, "no watch frame");
      await until(
        () =>
          frame().evaluate(() => {
            const v = document.querySelector("video");
            if (!v) return false;
            v.muted = true;
            if (v.paused && !v.ended) v.play().catch(() => {});
            return v.ended;
          }),
        60_000,
        "the embedded video did not reach its end",
      );
      await embedder.screenshot({ path: path.join(artefacts, "embed-ended.png") }).catch(() => {});

      // Without the permission the frame cannot decrypt: the player says so.
      await embedder.goto(siteOrigin + "/without");
      await until(() => !!frame(), 10_000, "no watch frame");
      await until(
        async () => ((await frame().locator('[role="alert"]').textContent({ timeout: scaled(1000) }).catch(() => "")) ?? "").includes("playback error (code 6001)"),
        30_000,
        "a frame without encrypted-media did not fail with 6001",
      );
    } finally {
      await embedder.close();
      site.close();
    }
  });

  // The embed settings hold in the browser: the watch page names the pages
  // that may frame it, and Chromium refuses any other.
  await check("the embed code plays on a site the embed settings allow and is refused elsewhere; the console's own preview still plays", async () => {
    const site = http.createServer((req, res) => {
      res.writeHead(req.url === "/" ? 200 : 404, { "Content-Type": "text/html" });
      res.end(`<!doctype html><html><body style="width:640px">${req.url === "/" ? embedCode : ""}</body></html>`);
    });
    // Another loopback address: another origin than the console's and the edge's.
    await new Promise((r) => site.listen(0, "127.0.0.2", r));
    const siteOrigin = `http://127.0.0.2:${site.address().port}`;
    const setEmbed = async (enabled, domains) => {
      await go("/app/account-settings");
      await page.getByRole("tab", { name: "Embed & Domain" }).click({ timeout: scaled(15_000) });
      const toggle = page.locator("#allow-embedding-switch");
      await toggle.waitFor({ timeout: scaled(10_000) });
      // The form takes input once the saved settings are in.
      await until(() => toggle.isEnabled(), 15_000, "the embed settings did not load");
      const panel = page.locator("div.flex.flex-col.gap-3").filter({ has: toggle });
      if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
      await panel.getByLabel("Allowed embed domains").fill(domains);
      if (!enabled) await toggle.click();
      expectEq(await toggle.getAttribute("aria-pressed"), String(enabled), "the embedding switch");
      await panel.getByRole("button", { name: "Save" }).click();
      await toast("embed settings saved");
    };
    const playing = (frame) =>
      frame.evaluate(() => {
        const v = document.querySelector("video");
        if (!v) return false;
        v.muted = true;
        if (v.paused && !v.ended) v.play().catch(() => {});
        return v.currentTime > 1 || v.ended;
      });
    const embedder = await context.newPage();
    // The site's page with the embed code: the watch page's framing policy, once the browser has decided.
    // The policies the watch page is served with (the header comes twice, the
    // page's own and the embed settings'), read from the server itself: what
    // the browser reports for a frame it refused is not always the answer.
    const watchLink = /src="([^"]+)"/.exec(embedCode)[1];
    const embed = async () => {
      const res = await fetch(watchLink, { headers: { Referer: siteOrigin + "/" } });
      await res.arrayBuffer();
      const csp = res.headers.get("content-security-policy") ?? "";
      await embedder.goto(siteOrigin + "/");
      return csp;
    };
    const watchFrame = () => embedder.frames().find((f) => f !== embedder.mainFrame() && f.url().includes("/watch/"));
    const refused = async (what, policy) => {
      const csp = await embed();
      if (!csp.includes(policy)) throw new Error(`${what}: the watch page's policy is ${csp}`);
      await until(() => embedder.frames().some((f) => f.url().startsWith("chrome-error:")), 10_000, `${what}: the browser framed the watch page`);
      if (watchFrame()) throw new Error(`${what}: the watch page loaded in the frame`);
    };
    try {
      await setEmbed(true, "127.0.0.2");
      const csp = await embed();
      if (!csp.includes("frame-ancestors 'self' 127.0.0.2:*")) throw new Error(`allowed: the watch page's policy is ${csp}`);
      await until(() => !!watchFrame(), 10_000, "no watch frame on an allowed site");
      await until(() => playing(watchFrame()), 60_000, "the embed code did not play on an allowed site");

      await setEmbed(true, "example.com");
      await refused("a list without the site", "frame-ancestors 'self' example.com:* *.example.com:*");
      await setEmbed(false, "");
      await refused("embedding off", "frame-ancestors 'self'");

      // The console itself: the asset page's player, and the watch page in a frame of the console's own origin.
      await go(`/app/assets/${assetId}`);
      const video = page.locator("video").first();
      await video.waitFor({ state: "attached", timeout: scaled(20_000) });
      await until(() => video.evaluate((v) => { v.muted = true; if (v.paused) v.play().catch(() => {}); return v.currentTime > 1; }), 30_000, "the console's preview did not play with embedding off");
      const link = /src="([^"]+)"/.exec(embedCode)[1];
      await page.evaluate((src) => {
        const f = document.createElement("iframe");
        f.id = "own-frame";
        f.src = src;
        f.allow = "autoplay; fullscreen; picture-in-picture; encrypted-media";
        f.style.cssText = "width:640px;height:360px";
        document.body.appendChild(f);
      }, link);
      const own = () => page.frames().find((f) => f !== page.mainFrame() && f.url() === link);
      await until(() => !!own(), 10_000, "no frame of the console's own origin");
      await until(() => playing(own()), 60_000, "the watch page did not play in a frame of the console's own origin");
      await shot("embed-own-origin");
    } finally {
      await embedder.close();
      site.close();
      await setEmbed(true, "").catch(() => {});
    }
  });

  await check("the deliveries show each endpoint's outcome: delivered, and failed with retries", async () => {
    await until(() => received.some((r) => r.path === "/hooks/ok" && r.event === "job.completed"), 60_000, "the receiver got no job.completed");
    await go("/app/webhooks");
    const deliveries = page.locator("section").filter({ hasText: "Recent deliveries" });
    const row = (url, status) => deliveries.locator("tbody tr", { hasText: "job.completed" }).filter({ hasText: url }).filter({ hasText: status });
    await until(
      async () => {
        if ((await row(`${hooks}/ok`, "delivered").count()) && (await row(`${hooks}/down`, "failed").count())) return true;
        await deliveries.getByRole("button", { name: "Refresh" }).click();
        await page.waitForTimeout(500);
        return false;
      },
      60_000,
      "no delivered and failed job.completed deliveries",
    );
    await shot("webhook-deliveries");
  });

  await check("two-factor enrolment reads the QR code's secret and the next sign-in asks for a code; a wrong code is told as such", async () => {
    await go("/app/account-settings");
    await page.getByRole("button", { name: "Enable 2FA" }).click();
    const secret = (await page.getByTestId("totp-secret").textContent()).trim();
    if (!(await page.locator('svg[data-testid="totp-qr"] path').count())) throw new Error("no QR code drawn");
    await page.getByTestId("totp-qr").scrollIntoViewIfNeeded();
    await shot("totp-enrol");
    const good = totp(secret);
    await page.getByLabel("6-digit code").fill(good === "000000" ? "111111" : "000000");
    await page.getByRole("button", { name: "Verify & enable" }).click();
    await toast("That code didn't match");
    const step = Math.floor(Date.now() / 30_000);
    await page.getByLabel("6-digit code").fill(totp(secret));
    await page.getByRole("button", { name: "Verify & enable" }).click();
    await toast("Two-factor authentication enabled");
    await page.getByText("● 2FA is ON").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL((u) => u.pathname === "/login", { timeout: scaled(10_000) });
    // A code is good once: sign in with the next period's code.
    await until(() => Math.floor(Date.now() / 30_000) > step, 31_000, "clock did not move");
    await signInAs(page, email, () => totp(secret));
  });

  await check("the audit page lists the sign-ins and sorts by action", async () => {
    await go("/app/audit");
    const login = page.locator("tbody tr", { hasText: "auth.login" }).first();
    await login.waitFor({ timeout: scaled(10_000) });
    // The actor by name, not by id.
    await login.getByText(email, { exact: true }).waitFor();
    const header = page.getByRole("columnheader", { name: /Action/ });
    await header.getByRole("button").click();
    expectEq(await header.getAttribute("aria-sort"), "ascending", "aria-sort");
    await shot("audit");
  });

  // The load time depends on the machine and the build (this one carries the
  // sanitizers), so it is reported, not judged; the bytes are judged.
  await check("the dashboard's first load carries under 250 KiB of compressed JavaScript and no lazy page", async () => {
    const cold = await browser.newContext({ viewport: { width: 1280, height: 800 }, storageState: await context.storageState() });
    const p = await cold.newPage();
    const scripts = [];
    p.on("response", async (r) => {
      if (r.request().resourceType() !== "script") return;
      scripts.push(
        Promise.all([r.body().catch(() => Buffer.alloc(0)), r.request().sizes().catch(() => ({ responseBodySize: Infinity }))]).then(([body, sizes]) => ({
          url: r.url(),
          body,
          wire: sizes.responseBodySize,
        })),
      );
    });
    try {
      const t0 = Date.now();
      await p.goto(base + "/app", { waitUntil: "commit" });
      await p.getByRole("heading", { name: "Upload", exact: true }).waitFor({ timeout: scaled(10_000) });
      const ms = Date.now() - t0;
      await p.waitForLoadState("networkidle", { timeout: scaled(5000) }).catch(() => {});
      const loaded = await Promise.all(scripts);
      const zipped = loaded.reduce((n, s) => n + zlib.gzipSync(s.body, { level: 9 }).length, 0);
      // What crossed the wire: the server sends its gzip copies.
      const wire = loaded.reduce((n, s) => n + s.wire, 0);
      const names = loaded.map((s) => path.basename(new URL(s.url).pathname));
      console.log(`      dashboard shown after ${ms} ms; ${loaded.length} scripts, ${(wire / 1024).toFixed(1)} KiB on the wire, ${(zipped / 1024).toFixed(1)} KiB gzip -9: ${names.join(" ")}`);
      if (zipped >= 250 * 1024) throw new Error(`initial JavaScript is ${(zipped / 1024).toFixed(1)} KiB compressed`);
      if (wire >= 250 * 1024) throw new Error(`initial JavaScript takes ${(wire / 1024).toFixed(1)} KiB on the wire`);
      const lazy = names.filter((n) => /^(Jobs|AssetDetail|Live|Webhooks|Audit|ApiDocs|AccountSettings|SupportPage|table|shaka|PlayerImpl)-/.test(n));
      if (lazy.length) throw new Error(`lazy chunks in the first load: ${lazy}`);
    } finally {
      await cold.close();
    }
  });

  await check("a support message with a long link is sent and shown", async () => {
    await go("/app/support");
    const long = `Playback fails for ${base}/watch/${"a-very-long-slug-without-any-break-".repeat(4)}end?token=${"x".repeat(80)}`;
    await page.getByLabel("Message").fill(long);
    await page.getByRole("button", { name: "Send" }).click();
    await page.getByText(long).waitFor({ timeout: scaled(10_000) });
  });

  // The other mixes: storage only uploads a document (no transcode offered),
  // video only is told the store is off.
  const storageTab = await tenantTab(storageOnly);
  const videoTab = await tenantTab(videoOnly);
  let docId = "";
  await check("a storage-only tenant uploads a document and its page offers no transcode", async () => {
    const p = storageTab.page;
    const doc = path.join(tmp, "notes.txt");
    fs.writeFileSync(doc, "plain text, not a video\n");
    await go("/app", storageTab);
    await p.getByTestId("upload-input").setInputFiles(doc);
    const open = p.getByRole("list", { name: "Upload queue" }).getByRole("link", { name: "Open" });
    await open.waitFor({ timeout: scaled(30_000) });
    docId = (await open.getAttribute("href")).slice(3);
    await go(`/app/assets/${docId}`, storageTab);
    await p.getByRole("heading", { name: "notes.txt" }).waitFor({ timeout: scaled(10_000) });
    await p.getByText("DOWNLOAD ANALYTICS · LAST 30 DAYS").waitFor();
    await p.getByRole("button", { name: "Share" }).waitFor();
    if (await p.getByText("Transcode this file into an adaptive-bitrate stream.").count()) throw new Error("a transcode is offered for a document");
    if (await p.getByRole("link", { name: "View transcode jobs" }).count()) throw new Error("transcode jobs are offered without streaming");
  });
  await check("a video-only tenant's upload page says the store is not enabled", async () => {
    await go("/app", videoTab);
    await videoTab.page.getByText("Storage is not enabled on your plan.").waitFor({ timeout: scaled(10_000) });
    await videoTab.page.getByText("Contact your administrator to enable uploads.").waitFor();
    if (await videoTab.page.getByTestId("upload-input").count()) throw new Error("the upload panel is shown");
  });

  // Every tenant page of each mix, at both sizes. A page whose capability is
  // off says so instead of its heading.
  const pages = (asset) => [
    ["upload", "/app", "Upload"],
    ["my-files", "/app/my-files", "My Files"],
    ["account-settings", "/app/account-settings", "Account Settings", ["General", "Team", "API Keys", "Embed & Domain"]],
    ["billing", "/app/billing", "Billing"],
    ["api", "/app/api", "API Documentation"],
    ...(asset ? [["asset", `/app/assets/${asset[0]}`, asset[1]]] : []),
    ["jobs", "/app/jobs", "Transcode Queue"],
    ["live", "/app/live", "Live"],
    ["webhooks", "/app/webhooks", "Webhooks"],
    ["audit", "/app/audit", "Audit Log"],
    ["support", "/app/support", "Support"],
    ["notifications", "/app/notifications", "Notifications"],
    ["takedowns", "/app/takedowns", "Takedowns"],
    ["expired", "/app/expired", "Expired files"],
  ];
  const mixes = [
    ["both", main, pages([assetId, /^Console clip/]), true],
    ["storage", storageTab, pages([docId, "notes.txt"]), false],
    ["video", videoTab, pages(null), false],
  ];
  // Words of the code kind ("stream_not_enabled", "ERR_...") outside code samples.
  const rawCodes = (p) =>
    p.evaluate(() => {
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        // Identifiers the pages show as such (audit actions, capability names) are set in mono type.
        if (n.parentElement?.closest("pre, code, script, style, .font-mono")) continue;
        for (const m of n.textContent.matchAll(/\b(?:ERR_[A-Z0-9_]+|[a-z0-9]+(?:_[a-z0-9]+)+)\b/g)) out.push(m[0]);
      }
      return out;
    });
  for (const [mix, tab, list, axe] of mixes) {
    for (const [w, h, size] of [[1280, 800, "desktop"], [390, 844, "phone"]]) {
      await check(`every page of a ${mix} tenant at ${size} size: no console error, unexpected failed request, sideways overflow or raw error code${axe ? ", no serious accessibility finding" : ""}`, async () => {
        const p = tab.page;
        await p.setViewportSize({ width: w, height: h });
        const problems = [];
        const views = [];
        for (const [name, url, heading, tabs] of list) {
          views.push([name, url, heading, null]);
          for (const t of tabs ?? []) views.push([`${name}-${t.replace(/\W+/g, "-").toLowerCase()}`, url, heading, t]);
        }
        for (const [name, url, heading, tabName] of views) {
          tab.problems.length = 0;
          await go(url, tab);
          const title = p.getByRole("heading", { name: heading, exact: typeof heading === "string" }).first();
          const off = p.getByText(/is not enabled on your plan\./).first();
          await title.or(off).waitFor({ timeout: scaled(15_000) });
          if (tabName) await p.getByRole("tab", { name: tabName }).click();
          await p.waitForTimeout(300);
          await p.screenshot({ path: path.join(artefacts, `${mix}-${name}-${size}.png`), fullPage: true });
          if (axe) {
            if (!(await p.evaluate(() => !!window.axe))) await p.evaluate(axeSource);
            await settled(p);
            const found = await p.evaluate(async () => {
              const r = await window.axe.run({ exclude: [[".shaka-controls-container"], [".shaka-ad-controls"], [".shaka-ad-info"]] }, { resultTypes: ["violations"] });
              return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")})`);
            });
            for (const f of found) problems.push(`${name}: ${f}`);
          }
          const wide = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (wide > 1) problems.push(`${name}: ${wide}px sideways overflow`);
          const codes = await rawCodes(p);
          if (codes.length) problems.push(`${name}: raw codes on screen: ${[...new Set(codes)].join(", ")}`);
          for (const x of tab.problems) problems.push(`${name}: ${x}`);
        }
        tab.problems.length = 0;
        if (problems.length) throw new Error(problems.join("; "));
      });
    }
  }
} catch (e) {
  results.push(["set-up", e]);
  console.log(`FAIL  set-up: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of procs.reverse()) await stopProcess(p);
  for (const s of servers) s.close();
  try {
    db.admin(`DROP DATABASE IF EXISTS "${db.name}" WITH (FORCE)`);
  } catch (e) {
    console.log(`note: ${e.message}`);
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}

const failed = results.filter(([, e]) => e).length;
if (failed) console.log(`logs and screenshots: ${artefacts}`);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
