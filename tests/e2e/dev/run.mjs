// The main command as a newcomer meets it: scripts/dev on a scratch state
// folder and free ports (with the programs scripts/test built), then in
// Chromium a sign-up, the verification link from the mail catcher, sign-in,
// a clip sent with tus-js-client as the README shows, its job, and the video
// playing on the watch page through the edge. Then one Ctrl-C (SIGINT to the
// process group) must stop everything, leaving no process behind; after a
// second run, also when nothing reads the output any more.
// Screenshots and the run's output are kept under $VOSTREL_ARTEFACTS.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const env = process.env;
const src = path.resolve(env.VOSTREL_SOURCE_DIR ?? ".");
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "build/bin");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "dev-e2e-artefacts");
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
function readEnvFile(p) {
  return Object.fromEntries(
    fs.readFileSync(p, "utf8").split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
}
function step(msg) {
  console.log(`[${new Date().toISOString().slice(11, 19)}] ${msg}`);
}

// tus-js-client, installed once beside the build as the tus client test does.
function tusClient() {
  const mods = path.join(path.dirname(bin), "tus-e2e");
  if (!fs.existsSync(path.join(mods, "node_modules/tus-js-client"))) {
    // Installed beside and renamed into place: the tus client test shares the
    // folder and may install it at the same time.
    const tmp = `${mods}.tmp-${process.pid}`;
    fs.mkdirSync(tmp, { recursive: true });
    const r = spawnSync("npm", ["install", "--no-save", "--no-audit", "--no-fund", "--loglevel", "error", "--prefix", tmp, "tus-js-client@4"], {
      encoding: "utf8",
      timeout: 180_000, // a stalled registry fails the test, never hangs it
    });
    if (r.status === 0) {
      try {
        fs.renameSync(tmp, mods);
      } catch {
        // the other test's copy landed first
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
    if (!fs.existsSync(path.join(mods, "node_modules/tus-js-client"))) throw new Error(`npm install tus-js-client@4: ${r.stderr}`);
  }
  return createRequire(path.join(mods, "node_modules/noop.js"))("tus-js-client");
}

// The upload as the README shows it; resolves with the upload URL or rejects
// with the server's answer.
function tusUpload(tus, endpoint, token, file) {
  const data = fs.readFileSync(file);
  return new Promise((resolve, reject) => {
    const up = new tus.Upload(data, {
      endpoint,
      retryDelays: [],
      headers: { Authorization: "Bearer " + token },
      metadata: { filename: path.basename(file), filetype: "video/mp4" },
      onError: reject,
      onSuccess: () => resolve(up.url),
    });
    up.start();
  });
}

const scratch = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "dev-e2e-"));
fs.chmodSync(scratch, 0o755);
const devDir = path.join(scratch, "dev");
let dev = null;
let devExit = null;
let out = "";
let browser;
let failed = null;

// Processes whose command line or environment names the scratch folder:
// the programs, the mail catcher, PostgreSQL and Redis of this run.
function leftovers() {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    if (Number(pid) === process.pid) continue;
    let text = "";
    for (const f of ["cmdline", "environ"]) {
      try {
        text += fs.readFileSync(`/proc/${pid}/${f}`, "latin1");
      } catch {
        // gone or not ours to read
      }
    }
    if (text.includes(scratch)) {
      let cmd = "";
      try {
        cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "latin1").replace(/\0/g, " ").trim();
      } catch {}
      if (cmd) found.push(`${pid} ${cmd}`);
    }
  }
  return found;
}


// Starts scripts/dev in a process group of its own, as a terminal gives it
// (SIGINT to the group is Ctrl-C), and waits for "Vostrel is ready".
async function startDev(what) {
  step(`scripts/dev (${what})`);
  out = "";
  devExit = null;
  const t0 = Date.now();
  dev = spawn(path.join(src, "scripts/dev"), [], { cwd: src, env: childEnv, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const log = fs.createWriteStream(path.join(artefacts, `scripts-dev-${what.replace(/ /g, "-")}.log`));
  for (const s of [dev.stdout, dev.stderr])
    s.on("data", (d) => {
      out += d;
      log.write(d);
    });
  dev.on("exit", (code, sig) => (devExit = { code, sig }));
  await until("Vostrel is ready", 240_000, () => {
    if (devExit) throw new Error(`scripts/dev ended (${JSON.stringify(devExit)}):\n${out.slice(-3000)}`);
    return out.includes("Vostrel is ready");
  });
  const secs = (Date.now() - t0) / 1000;
  step(`ready in ${secs.toFixed(1)} s`);
  return secs;
}

// One Ctrl-C: everything stops, nothing stays. With readerGone the output's
// reader ends first, as Ctrl-C ends `scripts/dev | tee log` too.
async function stopDev(readerGone = false) {
  if (dev && !devExit) {
    step(readerGone ? "Ctrl-C with the output's reader gone" : "Ctrl-C");
    if (readerGone) for (const s of [dev.stdout, dev.stderr]) s.destroy();
    process.kill(-dev.pid, "SIGINT");
    await until("scripts/dev to end", 60_000, () => devExit);
    step(`scripts/dev ended ${JSON.stringify(devExit)}`);
    if (!readerGone && !out.includes("dev    | stopped")) throw new Error("no 'stopped' line");
  }
  const left = await until("every process of the run to end", 20_000, () => (leftovers().length === 0 ? [] : null)).catch(() => leftovers());
  if (left.length) throw new Error(`left running:\n${left.join("\n")}`);
}

let childEnv = {};
try {
  const ports = {
    VOSTREL_DEV_API_PORT: await freePort(),
    VOSTREL_DEV_EDGE_PORT: await freePort(),
    VOSTREL_DEV_SMTP_PORT: await freePort(),
    VOSTREL_DEV_RTMP_PORT: await freePort(),
    VOSTREL_DEV_SRT_PORT: await freePort(),
    VOSTREL_DEV_RELEASE_PORT: await freePort(),
  };
  const api = `http://127.0.0.1:${ports.VOSTREL_DEV_API_PORT}`;
  childEnv = { ...env, ...Object.fromEntries(Object.entries(ports).map(([k, v]) => [k, String(v)])) };
  // The test's own services and settings are not the run's.
  for (const k of Object.keys(childEnv)) if (k.startsWith("VOSTREL_") && !k.startsWith("VOSTREL_DEV_")) delete childEnv[k];
  Object.assign(childEnv, { VOSTREL_DEV_DIR: devDir, VOSTREL_DEV_BIN: bin, VOSTREL_SCRATCH: scratch });
  childEnv.ASAN_OPTIONS = env.ASAN_OPTIONS ?? "detect_leaks=0";

  await startDev("first run");
  for (const name of ["api", "worker", "edge", "mail"])
    if (!new RegExp(`^${name} +\\| `, "m").test(out)) throw new Error(`no output from ${name}`);

  // The node programs, signed with the development key, on the release host
  // the API gives the installers; the key's public half verifies them.
  step("development release");
  const releaseBase = `http://127.0.0.1:${ports.VOSTREL_DEV_RELEASE_PORT}`;
  const given = readEnvFile(path.join(devDir, "run/env"));
  for (const [k, v] of [["VOSTREL_RELEASE_BASE", releaseBase], ["VOSTREL_PUBLIC_API_URL", api]])
    if (given[k] !== v) throw new Error(`the run's ${k} is ${given[k]}, not ${v}`);
  const devPub = Buffer.from(fs.readFileSync(path.join(devDir, "release.pub"), "utf8").trim(), "base64");
  const { createPublicKey, verify } = await import("node:crypto");
  const spki = createPublicKey({ key: Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), devPub]), format: "der", type: "spki" });
  for (const name of ["SHA256SUMS", "vostrel-worker-linux-amd64", "vostrel-edge-linux-amd64", "vostrel-store-linux-amd64", "packager-linux-amd64"]) {
    const [body, sig] = await Promise.all([name, `${name}.sig`].map(async (n) => {
      const r = await fetch(`${releaseBase}/${n}`);
      if (!r.ok) throw new Error(`release host: ${n}: ${r.status}`);
      return Buffer.from(await r.arrayBuffer());
    }));
    if (!verify(null, body, spki, sig)) throw new Error(`${name} does not verify with ${devDir}/release.pub`);
  }

  // Public sign-up with address verification, as the console offers it.
  browser = await chromium.launch({
    executablePath: env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(scaled(30000));
  const page = await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `${name}.png`) }).catch(() => {});
  const email = `newcomer-${process.pid}@example.com`;
  const password = "a long enough password";
  step("sign-up");
  await page.goto(api + "/signup", { waitUntil: "networkidle" });
  await page.getByLabel("Brand / workspace name").fill(`Newcomer ${process.pid}`);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("WhatsApp (emergency contact)").fill("447700900123");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "CREATE ACCOUNT" }).click();
  await page.getByText("CHECK YOUR EMAIL").first().waitFor({ timeout: 15_000 });
  await shot("1-signed-up");

  // Not verified yet: the console says so in words.
  await page.goto(api + "/login", { waitUntil: "networkidle" });
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "AUTHENTICATE" }).click();
  await page.getByText("Please verify your email address first").waitFor({ timeout: 10_000 });
  await shot("2-not-verified");

  // The mail catcher kept the mail and the terminal showed its link.
  step("verification mail");
  const mailDir = path.join(devDir, "mail");
  const mail = await until("the verification mail", 30_000, () => {
    for (const f of fs.readdirSync(mailDir).filter((f) => f.endsWith(".eml"))) {
      const m = fs.readFileSync(path.join(mailDir, f), "utf8");
      if (m.includes(`To: ${email}`)) return m;
    }
    return null;
  });
  const link = /(http:\/\/\S+\/verify\?token=[A-Za-z0-9_-]+)/.exec(mail)?.[1];
  if (!link || !link.startsWith(api + "/")) throw new Error(`no verification link to ${api} in:\n${mail}`);
  await until("the link on the terminal", 10_000, () => out.includes(`link: ${link}`));
  // The seeded owner is verified already: no mail asks for it, and the
  // printed sign-in works at once.
  for (const f of fs.readdirSync(mailDir).filter((f) => f.endsWith(".eml")))
    if (fs.readFileSync(path.join(mailDir, f), "utf8").includes("To: owner@vostrel.test")) throw new Error(`the seeded owner was mailed: ${f}`);
  const devSecrets = Object.fromEntries(fs.readFileSync(path.join(devDir, "secrets.env"), "utf8").split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
  const seeded = await fetch(api + "/v1/auth/login", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "owner@vostrel.test", password: devSecrets.VOSTREL_DEV_TENANT_PASSWORD }) });
  if (!seeded.ok) throw new Error(`the seeded owner's sign-in: ${seeded.status} ${await seeded.text()}`);
  await page.goto(link, { waitUntil: "networkidle" });
  await page.getByText("EMAIL VERIFIED").first().waitFor({ timeout: 10_000 });
  await shot("3-verified");

  step("sign-in");
  await page.goto(api + "/login", { waitUntil: "networkidle" });
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "AUTHENTICATE" }).click();
  await page.waitForURL((u) => u.pathname.startsWith("/app"), { timeout: 15_000 });
  await shot("4-signed-in");

  // The clip, and a token for the API as the README gets it.
  const clip = path.join(scratch, "clip.mp4");
  const ff = spawnSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-f", "lavfi",
    "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
    "-shortest", clip], { encoding: "utf8" });
  if (ff.status !== 0) throw new Error(`ffmpeg: ${ff.stderr}`);
  const login = await fetch(api + "/v1/auth/login", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }) });
  if (!login.ok) throw new Error(`login ${login.status}: ${await login.text()}`);
  const token = (await login.json()).access_token;
  const authed = (p, init = {}) => fetch(api + p, { ...init, headers: { Authorization: "Bearer " + token, ...(init.headers ?? {}) } });
  const tus = tusClient();

  // A new workspace has video off: the upload is refused at creation, with the reason.
  step("upload refused while video is off");
  const refusal = await tusUpload(tus, api + "/v1/uploads/", token, clip).then(
    () => null,
    (e) => e,
  );
  if (!refusal) throw new Error("an upload without the stream capability was taken");
  const res = refusal.originalResponse;
  if (!res || res.getStatus() !== 403 || !res.getBody().includes("ERR_STREAM_NOT_ENABLED"))
    throw new Error(`refusal: ${refusal.message}`);
  if (refusal.originalRequest.getMethod() !== "POST") throw new Error("refused after bytes were sent");

  // The operator turns video on (in the database, as the tenant page's capability switch does).
  const runEnv = readEnvFile(path.join(devDir, "run/env"));
  const sql = spawnSync("psql", [runEnv.VOSTREL_ADMIN_DATABASE_URL, "-v", "ON_ERROR_STOP=1", "-qAtc",
    `UPDATE tenants SET capabilities = capabilities || '{"stream":true,"autotranscode":true}' ` +
    `WHERE id = (SELECT tenant_id FROM users WHERE email = '${email}')`], { encoding: "utf8" });
  if (sql.status !== 0) throw new Error(`psql: ${sql.stderr}`);

  // The API holds a tenant's capabilities for up to 30 s; each try is a
  // whole upload, which a loaded machine makes slow.
  step("upload");
  const uploadURL = await until("the upload to be taken once video is on", 120_000, () =>
    tusUpload(tus, api + "/v1/uploads/", token, clip).catch((e) => {
      if (e.originalResponse && e.originalResponse.getStatus() === 403) return null;
      throw e;
    }),
  );
  if (!uploadURL.startsWith(api + "/v1/uploads/")) throw new Error(`upload URL ${uploadURL}`);

  // Autotranscode queues the job once the clip is probed; wait for it to finish.
  step("job");
  const asset = await until("the uploaded asset", 60_000, async () => {
    const lib = await (await authed("/v1/library?active=0")).json();
    return (lib.items ?? []).find((it) => it.name === "clip.mp4");
  });
  const job = await until("the job to finish", 300_000, async () => {
    const jobs = (await (await authed("/v1/jobs")).json()).jobs ?? [];
    const j = jobs.find((x) => x.asset_id === asset.id);
    if (j && j.status === "failed") throw new Error(`job failed: ${JSON.stringify(j)}`);
    return j && j.status === "completed" ? j : null;
  });
  const detail = await (await authed(`/v1/assets/${asset.id}`)).json();
  if (!detail.has_output || !detail.slug) throw new Error(`asset after the job: ${JSON.stringify(detail)}`);
  step(`job ${job.id} completed`);

  // The watch page plays the encrypted HLS through the edge.
  step("watch page");
  const edgeRequests = [];
  page.on("request", (r) => {
    if (r.url().startsWith(`http://127.0.0.1:${ports.VOSTREL_DEV_EDGE_PORT}/`)) edgeRequests.push(r.url());
  });
  await page.goto(`${api}/watch/${detail.slug}`, { waitUntil: "domcontentloaded" });
  const video = page.locator("video").first();
  await video.waitFor({ state: "attached", timeout: 20_000 });
  const pageErrors = [];
  page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
  page.on("requestfailed", (r) => pageErrors.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => r.status() >= 400 && pageErrors.push(`${r.status()} ${r.url()}`));
  try {
    await until("the video to play", 90_000, () =>
      page.evaluate(() => {
        const v = document.querySelector("video");
        if (!v) return false;
        // The player's load of the stream pauses the element: press play
        // again, as a viewer would, until it runs.
        if (v.paused && v.readyState >= 2) {
          v.muted = true;
          v.play().catch(() => {});
        }
        return v.currentTime > 1 && v.videoHeight > 0;
      }),
    );
  } catch (e) {
    // What the player saw: enough to tell a stalled request from a slow decoder.
    await shot("5-not-playing");
    const state = await page
      .evaluate(() => {
        const v = document.querySelector("video");
        if (!v) return "no video element";
        const b = [...Array(v.buffered.length).keys()].map((i) => `${v.buffered.start(i).toFixed(2)}-${v.buffered.end(i).toFixed(2)}`);
        return `currentTime=${v.currentTime} readyState=${v.readyState} networkState=${v.networkState} paused=${v.paused} ` +
          `videoHeight=${v.videoHeight} error=${v.error?.code ?? "none"} buffered=[${b.join(",")}]`;
      })
      .catch((x) => `no state: ${x}`);
    throw new Error(`${e.message}\nvideo: ${state}\nedge requests:\n  ${edgeRequests.join("\n  ")}\npage errors:\n  ${pageErrors.join("\n  ")}`);
  }
  await shot("5-playing");
  if (!edgeRequests.some((u) => u.includes(`/hls/${asset.id}/master.m3u8`))) throw new Error(`no master playlist from the edge: ${edgeRequests}`);
  if (!edgeRequests.some((u) => u.includes(`/key/${asset.id}`))) throw new Error("no key from the edge");
  await browser.close();
  browser = null;
  await stopDev();
  // Redis kept its data on disk (the queue survives a restart).
  if (!fs.existsSync(path.join(devDir, "services/redis/appendonlydir"))) throw new Error("Redis wrote no append-only file");

  // A second run starts on what the first left, and the seeded accounts still sign in.
  await startDev("second run");
  const secrets = readEnvFile(path.join(devDir, "secrets.env"));
  const post = (p, body) => fetch(api + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const owner = await post("/v1/auth/login", { email: "owner@vostrel.test", password: secrets.VOSTREL_DEV_TENANT_PASSWORD });
  if (owner.status !== 200) throw new Error(`seeded owner sign-in: ${owner.status} ${await owner.text()}`);
  const me = await (await fetch(api + "/v1/me", { headers: { Authorization: "Bearer " + (await owner.json()).access_token } })).json();
  if (me.capabilities?.stream !== true) throw new Error(`seeded tenant: ${JSON.stringify(me)}`);
  // Every feature of the seeded tenant is on, so each can be tried at once.
  const runSettings = readEnvFile(path.join(devDir, "run/env"));
  const features = ["store", "stream", "autotranscode", "live", "webhooks", "passthrough", "rendition_downloads", "custom_domain"];
  const caps = spawnSync("psql", [runSettings.VOSTREL_ADMIN_DATABASE_URL, "-qAtc", "SELECT capabilities FROM tenants WHERE slug = 'dev-studio'"], { encoding: "utf8" });
  const on = JSON.parse(caps.stdout.trim() || "{}");
  const off = features.filter((f) => on[f] !== true);
  if (off.length) throw new Error(`seeded tenant without ${off.join(", ")}: ${caps.stdout} ${caps.stderr}`);
  // Local webhook receivers are reachable in this run only.
  if (runSettings.VOSTREL_WEBHOOK_ALLOW_LOOPBACK !== "true") throw new Error("the local run does not let webhooks reach loopback");
  const op = await post("/v1/platform/auth/login", { email: "operator@vostrel.test", password: secrets.VOSTREL_DEV_OPERATOR_PASSWORD });
  if (op.status !== 200) throw new Error(`seeded operator sign-in: ${op.status} ${await op.text()}`);
  // The newcomer's clip is still there.
  const again = await post("/v1/auth/login", { email, password });
  const lib = await (await fetch(api + "/v1/library?active=0", { headers: { Authorization: "Bearer " + (await again.json()).access_token } })).json();
  if (!(lib.items ?? []).some((it) => it.id === asset.id)) throw new Error("the first run's asset is gone");
  await stopDev(true);
} catch (e) {
  failed = e;
} finally {
  if (browser) await browser.close().catch(() => {});
}

let stopFailed = null;
try {
  await stopDev();
} catch (e) {
  stopFailed = e;
}
// Whatever happened, nothing of this run stays behind.
if (dev && !devExit) {
  try {
    process.kill(-dev.pid, "SIGKILL");
  } catch {}
}
spawnSync(path.join(src, "scripts/services"), ["stop", path.join(devDir, "services")]);
for (const l of leftovers()) {
  try {
    process.kill(Number(l.split(" ")[0]), "SIGKILL");
  } catch {}
}

if (failed) console.log(`FAIL  ${failed.stack ?? failed}\n--- scripts/dev output (tail) ---\n${out.slice(-6000)}`);
if (stopFailed) console.log(`FAIL  stopping: ${stopFailed.message}`);
if (!failed && !stopFailed) {
  fs.rmSync(scratch, { recursive: true, force: true });
  console.log("ok    sign-up to a playing video through scripts/dev, then one Ctrl-C stopped everything");
}
process.exit(failed || stopFailed ? 1 : 0);
