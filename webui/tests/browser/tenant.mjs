// A tenant owner in Chromium against the real vostrel-api, vostrel-worker
// and vostrel-edge: sign in, create a webhook, upload a clip on the upload
// page, start its transcode from the jobs page and follow the progress to
// done, rename the asset, add a subtitle, play it (also by its public watch
// link, whose beacons name the asset's id), paste the embed code into a page
// on another site and play it to its end, see the webhook's deliveries, enrol two-factor from the QR code's
// secret and sign in with a code, and open the audit page. Every tenant page
// is then opened at desktop and phone size: a screenshot each, no serious or
// critical accessibility finding, no sideways overflow.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { createRequire } from "node:module";
import { CHROMIUM_ARGS, checker, expectEq, freePort, playbackKey, requireServices, scaled, stopProcess, testDatabase, totp, until, waitHealthy } from "./support.mjs";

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
let browser;
const tmp = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "webui-tenant-"));
try {
  db.admin(`CREATE DATABASE "${db.name}"`);
  const apiPort = await freePort();
  const edgePort = await freePort();
  const base = `http://127.0.0.1:${apiPort}`;
  const edge = `http://127.0.0.1:${edgePort}`;
  const redis = ownRedisURL();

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
  start("vostrel-worker", {});
  const edgeProc = start("vostrel-edge", { VOSTREL_EDGE_ADDR: `127.0.0.1:${edgePort}`, VOSTREL_EDGE_CORS_ORIGIN: "*" });
  await waitHealthy(edge, edgeProc, "vostrel-edge", 30_000);

  // The owner signs up; the operator's part (capabilities, a small ladder as
  // the tenant's default profile) is set in the database.
  db.sql(
    `INSERT INTO platform_settings (key, value) VALUES ('platform.require_email_verification', '{"enabled":false}'), ` +
      `('platform.public_signup', '{"enabled":true}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value`,
  );
  const email = `owner-${process.pid}@example.com`;
  const password = "correct horse battery";
  const signup = await fetch(base + "/v1/auth/signup", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "Console Studio", slug: "", email, password, whatsapp: "447700900123" }),
  });
  if (!signup.ok) throw new Error(`signup: ${signup.status} ${await signup.text()}`);
  const tenant = db.sql(`SELECT tenant_id FROM users WHERE email = '${email}'`);
  const ladder = JSON.stringify([{ name: "180p", height: 180, codecs: ["h264"], quality_mode: "crf", crf: { h264: 32 }, video_bitrate: "", audio_bitrate: "64k" }]);
  const asTenant = `SET app.current_tenant = '${tenant}'; `;
  const profile = db.sql(asTenant + `INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, per_title) VALUES ('${tenant}', 'small', 'ladder', '${ladder}', false) RETURNING id`);
  db.sql(
    asTenant +
      `UPDATE tenants SET capabilities = '{"store":true,"stream":true,"webhooks":true,"live":true,"rendition_downloads":true}', default_profile_id = '${profile}' WHERE id = '${tenant}'; ` +
      `INSERT INTO tenant_allowed_codecs (tenant_id, codec) VALUES ('${tenant}', 'h264')`,
  );

  browser = await chromium.launch({ executablePath: chromiumPath, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(scaled(30_000));
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) }).catch(() => {});
  onFailure = shot;
  const go = async (p) => {
    await page.goto(base + p, { waitUntil: "load" });
    await page.waitForLoadState("networkidle", { timeout: scaled(5000) }).catch(() => {});
  };
  const toast = (text) => page.locator('[role="status"][data-kind]').filter({ hasText: text }).first().waitFor({ timeout: scaled(10_000) });
  const apiGet = (p) => page.evaluate(async (u) => (await fetch(u, { credentials: "include" })).json(), p);

  async function signIn(code) {
    await go("/login");
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password").fill(password);
    await page.getByRole("button", { name: "AUTHENTICATE" }).click();
    if (code) {
      await page.getByText("Enter the 6-digit code from your authenticator app.").waitFor({ timeout: scaled(10_000) });
      await page.getByLabel("2FA code").fill(code());
      await page.getByRole("button", { name: "AUTHENTICATE" }).click();
    }
    await page.waitForURL((u) => u.pathname === "/app", { timeout: scaled(10_000) });
    await page.getByRole("heading", { name: "Upload" }).waitFor({ timeout: scaled(10_000) });
  }

  await check("the owner signs in and lands on the upload page", () => signIn());

  await check("a webhook is created and its secret shown once", async () => {
    await go("/app/webhooks");
    await page.getByText("NO WEBHOOKS").waitFor({ timeout: scaled(10_000) });
    // Keyboard only: the dialog takes the focus, Tab stays inside, Escape gives it back.
    const add = page.getByRole("button", { name: "Add Webhook" });
    await add.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor();
    await until(() => page.evaluate(() => document.activeElement?.getAttribute("type") === "url"), 2000, "the URL field did not take the focus");
    await page.keyboard.type("https://hooks.example.com/hooks/vostrel");
    for (let i = 0; i < 16; i++) await page.keyboard.press("Tab");
    if (!(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')))) throw new Error("Tab left the dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await until(() => add.evaluate((el) => el === document.activeElement), 2000, "the focus did not come back");
    await page.keyboard.press("Enter");
    await page.getByLabel("Endpoint URL").fill("https://hooks.example.com/hooks/vostrel");
    await page.getByLabel("job.running").press("Space");
    await page.getByLabel("job.completed").check();
    await page.getByLabel("Endpoint URL").press("Enter");
    const secret = (await page.getByTestId("webhook-secret").textContent()).trim();
    expectEq(secret.length, 43, "secret length");
    await shot("webhook-secret");
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByTestId("webhook-secret").waitFor({ state: "detached", timeout: scaled(5000) });
    await page.getByText("job.running, job.completed").waitFor({ timeout: scaled(10_000) });
    await page.getByText("1 total").waitFor();
    if (await page.getByText(secret).count()) throw new Error("the secret is still on the page");
  });

  let assetId = "";
  let embedCode = "";
  await check("a clip uploads on the upload page over the resumable route", async () => {
    await go("/app");
    await page.getByTestId("upload-input").setInputFiles(clip);
    await page.getByText("✓ Uploaded").waitFor({ timeout: scaled(60_000) });
    const open = page.getByRole("link", { name: "Open" });
    await open.waitFor({ timeout: scaled(30_000) });
    assetId = decodeURIComponent((await open.getAttribute("href")).split("/").pop());
    const tus = requests.filter((r) => new URL(r.url).pathname.startsWith("/v1/uploads/")).map((r) => r.method);
    if (!tus.includes("POST") || !tus.includes("PATCH")) throw new Error(`upload requests: ${tus}`);
    await shot("upload-done");
  });

  await check("its transcode starts from the jobs page and the progress follows the event stream to done", async () => {
    if (!assetId) throw new Error("no asset");
    await until(async () => (await apiGet(`/v1/assets/${assetId}`)).status === "ready", 60_000, "the asset did not become ready");
    await page.getByRole("link", { name: "Transcode" }).click();
    await page.waitForURL((u) => u.pathname === "/app/jobs", { timeout: scaled(10_000) });
    const dialog = page.getByRole("dialog");
    await dialog.getByText("clip.mp4").waitFor({ timeout: scaled(10_000) });
    await shot("jobs-new-transcode");
    await dialog.getByRole("button", { name: "Start transcode" }).click();
    await toast("Transcode queued");
    const row = page.locator("tbody tr").first();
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
    // The row names its asset, linked to the asset's page.
    const asset = row.getByRole("link", { name: "clip.mp4" });
    expectEq(await asset.getAttribute("href"), `/app/assets/${encodeURIComponent(assetId)}`, "the job's asset link");
    console.log(`      progress values seen: ${[...seen].sort((a, b) => a - b).join(" ")}`);
  });

  await check("the asset page renames the asset, adds a subtitle and plays it", async () => {
    await go(`/app/assets/${assetId}`);
    await page.getByRole("heading", { name: "clip.mp4" }).waitFor({ timeout: scaled(10_000) });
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

  await check("the embed code and the standalone player link use the slug, and the watch page plays it", async () => {
    await page.getByRole("button", { name: "Auto-generate" }).click();
    await toast("slug regenerated");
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
      const framed = embedder.waitForResponse((r) => new URL(r.url()).pathname.startsWith("/watch/"), { timeout: 20_000 });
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
        async () => ((await frame().locator('[role="alert"]').textContent({ timeout: 1000 }).catch(() => "")) ?? "").includes("playback error (code 6001)"),
        30_000,
        "a frame without encrypted-media did not fail with 6001",
      );
    } finally {
      await embedder.close();
      site.close();
    }
  });

  await check("the webhook's deliveries list the job's events", async () => {
    await go("/app/webhooks");
    const deliveries = page.locator("section").filter({ hasText: "Recent deliveries" });
    await until(
      async () => {
        const text = await deliveries.textContent();
        if (text.includes("job.completed")) return true;
        await deliveries.getByRole("button", { name: "Refresh" }).click();
        await page.waitForTimeout(500);
        return false;
      },
      20_000,
      "no job.completed delivery",
    );
    await deliveries.locator("tr", { hasText: "job.completed" }).getByText("1 endpoint").waitFor();
    await shot("webhook-deliveries");
  });

  await check("two-factor enrolment reads the QR code's secret and the next sign-in asks for a code", async () => {
    await go("/app/account-settings");
    await page.getByRole("button", { name: "Enable 2FA" }).click();
    const secret = (await page.getByTestId("totp-secret").textContent()).trim();
    if (!(await page.locator('svg[data-testid="totp-qr"] path').count())) throw new Error("no QR code drawn");
    await page.getByTestId("totp-qr").scrollIntoViewIfNeeded();
    await shot("totp-enrol");
    const step = Math.floor(Date.now() / 30_000);
    await page.getByLabel("6-digit code").fill(totp(secret));
    await page.getByRole("button", { name: "Verify & enable" }).click();
    await toast("Two-factor authentication enabled");
    await page.getByText("● 2FA is ON").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.waitForURL((u) => u.pathname === "/login", { timeout: scaled(10_000) });
    // A code is good once: sign in with the next period's code.
    await until(() => Math.floor(Date.now() / 30_000) > step, 31_000, "clock did not move");
    await signIn(() => totp(secret));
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
    cold.setDefaultTimeout(scaled(30_000));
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

  const pages = [
    ["upload", "/app", "Upload"],
    ["my-files", "/app/my-files", "My Files"],
    ["account-settings", "/app/account-settings", "Account Settings", ["General", "Team", "API Keys", "Embed & Domain"]],
    ["billing", "/app/billing", "Billing"],
    ["api", "/app/api", "API Documentation"],
    ["asset", `/app/assets/${assetId}`, /^Console clip/],
    ["jobs", "/app/jobs", "Transcode Queue"],
    ["live", "/app/live", "Live"],
    ["webhooks", "/app/webhooks", "Webhooks"],
    ["audit", "/app/audit", "Audit Log"],
    ["support", "/app/support", "Support"],
    ["notifications", "/app/notifications", "Notifications"],
    ["takedowns", "/app/takedowns", "Takedowns"],
    ["expired", "/app/expired", "Expired files"],
  ];
  for (const [w, h, size] of [[1280, 800, "desktop"], [390, 844, "phone"]]) {
    await check(`every tenant page at ${size} size: screenshot, no serious accessibility finding, no sideways overflow`, async () => {
      await page.setViewportSize({ width: w, height: h });
      const problems = [];
      const views = [];
      for (const [name, url, heading, tabs] of pages) {
        views.push([name, url, heading, null]);
        for (const t of tabs ?? []) views.push([`${name}-${t.replace(/\W+/g, "-").toLowerCase()}`, url, heading, t]);
      }
      for (const [name, url, heading, tab] of views) {
        await go(url);
        await page.getByRole("heading", { name: heading, exact: typeof heading === "string" }).first().waitFor({ timeout: scaled(15_000) });
        if (tab) await page.getByRole("tab", { name: tab }).click();
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(artefacts, `${name}-${size}.png`), fullPage: true });
        if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
        const found = await page.evaluate(async () => {
          const r = await window.axe.run({ exclude: [[".shaka-controls-container"], [".shaka-ad-controls"], [".shaka-ad-info"]] }, { resultTypes: ["violations"] });
          return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")})`);
        });
        for (const f of found) problems.push(`${name}: ${f}`);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        if (wide > 1) problems.push(`${name}: ${wide}px sideways overflow`);
      }
      if (problems.length) throw new Error(problems.join("; "));
    });
  }
} catch (e) {
  results.push(["set-up", e]);
  console.log(`FAIL  set-up: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of procs.reverse()) await stopProcess(p);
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
