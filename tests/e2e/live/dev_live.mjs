// Live streaming on the platform as scripts/dev runs it (its roles, no
// superuser anywhere): ffmpeg publishes over RTMP and over SRT at once,
// Chromium plays each stream through the edge with hls.js and with Shaka
// Player (the console's and the current major), the RTMP publisher is
// killed midway and publishes again within the reconnect window, the
// publishers stop and every player must reach "ended", those of the RTMP
// stream past the join; the playlists are ended and number their
// discontinuities; the recording, reconnect included, then plays to "ended"
// in both players and on the watch page.
// Then scripts/dev again with VOSTREL_LIVE_FORMAT=dash: both publishes, the
// RTMP one killed and started again, play in Shaka and dash.js to "ended".
// Runs the programs this build made; needs node, the console's packages
// (the test players among them) and Debian's chromium. Screenshots and logs
// are kept under $VOSTREL_ARTEFACTS.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const env = process.env;
const src = path.resolve(env.VOSTREL_SOURCE_DIR ?? ".");
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "build/bin");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "dev-live-artefacts");
fs.mkdirSync(artefacts, { recursive: true });
const modules = path.join(src, "webui/node_modules");
const { chromium } = await import(path.join(modules, "playwright-core/index.mjs"));
// Bounds stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE).
const { scaled } = await import(path.join(src, "webui/tests/browser/support.mjs"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, ms, cond) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${scaled(ms) / 1000} s: ${what}`);
    await sleep(250);
  }
}
const step = (msg) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${msg}`);

// A port reserved machine-wide, as every test's are (scripts/port).
function freePort() {
  return Number(execFileSync(fileURLToPath(new URL("../../../scripts/port", import.meta.url)), { encoding: "utf8" }));
}
const readEnvFile = (p) =>
  Object.fromEntries(fs.readFileSync(p, "utf8").split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));

const scratch = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "dev-live-"));
fs.chmodSync(scratch, 0o755);
const devDir = path.join(scratch, "dev");
let dev = null;
let devExit = null;
let out = "";
let browser;
let failed = null;
const publishers = [];

async function startDev(what, extra = {}) {
  step(`scripts/dev (${what})`);
  out = "";
  devExit = null;
  dev = spawn(path.join(src, "scripts/dev"), [], { cwd: src, env: { ...childEnv, ...extra }, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const log = fs.createWriteStream(path.join(artefacts, `scripts-dev-${what}.log`));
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
  if (!/Live ingest: +rtmp:\/\//.test(out)) throw new Error(`live ingest is not up:\n${out.slice(-2000)}`);
}

async function stopDev() {
  if (!dev || devExit) return;
  process.kill(-dev.pid, "SIGINT");
  await until("scripts/dev to end", 60_000, () => devExit);
}

// ffmpeg as a streamer runs it: a test picture with sound in real time, a
// keyframe every 2 s, ended by its own -t (the publisher stops).
function publish(name, secs, target) {
  const args = ["-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i",
    "sine=frequency=440", "-t", String(secs), "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p",
    "-c:a", "aac", ...target];
  const p = spawn("ffmpeg", args, { stdio: ["ignore", "ignore", fs.openSync(path.join(artefacts, `ffmpeg-${name}.log`), "w")] });
  const pub = { name, proc: p, exit: null };
  p.on("exit", (code) => (pub.exit = code));
  publishers.push(pub);
  return pub;
}

// The players, on a page of their own; the browser is given it as the
// console's origin, the one the edge's CORS answers allow.
const scripts = {
  "hls.js": fs.readFileSync(path.join(modules, "hls.js/dist/hls.min.js")),
  "dash.js": fs.readFileSync(path.join(modules, "dashjs/dist/modern/umd/dash.all.min.js")),
  "shaka.js": fs.readFileSync(path.join(modules, "shaka-player/dist/shaka-player.compiled.js")),
};
// Both Shaka builds claim window.shaka: the newer one is moved aside first.
const playerPage = `<!doctype html><html><head><meta charset="utf-8"><script src="players/hls.js"></script>
<script src="players/dash.js"></script><script src="players/shaka.js"></script>
</head><body><div id="box"></div></body></html>`;
async function playersPage(api) {
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(scaled(30000));
  await page.route(`${api}/__players/**`, (route) => {
    const u = new URL(route.request().url()).pathname;
    const name = u.slice(u.lastIndexOf("/") + 1);
    if (scripts[name]) return route.fulfill({ contentType: "text/javascript", body: scripts[name] });
    return route.fulfill({ contentType: "text/html", body: playerPage });
  });
  // What the players' requests met, for a failure's report.
  page.net = [];
  page.on("requestfailed", (r) => page.net.push(`failed ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => r.status() >= 400 && page.net.push(`${r.status()} ${r.url()}`));
  page.on("console", (m) => m.type() === "error" && page.net.push(`console: ${m.text()}`));
  // Every request, for a stalled player's report.
  const t0 = Date.now();
  page.reqs = [];
  page.on("request", (r) => page.reqs.push(`${((Date.now() - t0) / 1000).toFixed(2)} ${r.url().replace(/\?.*/, "")}`));
  page.on("response", async (r) => {
    if (!r.url().includes(".m3u8")) return;
    const body = await r.text().catch(() => "");
    page.reqs.push(`${((Date.now() - t0) / 1000).toFixed(2)} ${r.status()} ${r.url().replace(/\?.*/, "")}\n${body.replace(/\?token=[^\n]*/g, "")}`);
  });
  await page.goto(`${api}/__players/index.html`);
  return page;
}

// Runs in the page: one video element per player, its state in window.vstate.
function startPlayer({ id, kind, url, rate }) {
  window.vstate ??= {};
  const v = document.createElement("video");
  v.muted = true;
  v.width = 160;
  document.getElementById("box").append(v);
  const st = { kind, ended: false, errors: [], maxTime: 0, wasLive: false };
  window.vstate[id] = st;
  window.vvideo ??= {};
  window.vvideo[id] = v;
  v.addEventListener("ended", () => (st.ended = true));
  v.addEventListener("timeupdate", () => (st.maxTime = Math.max(st.maxTime, v.currentTime)));
  v.addEventListener("playing", () => rate && (v.playbackRate = rate));
  const play = () => v.play().catch((e) => st.errors.push("play: " + e.message));
  if (kind === "hls.js") {
    const h = new Hls();
    h.on(Hls.Events.ERROR, (_, d) => d.fatal && st.errors.push(`hls.js ${d.type} ${d.details}`));
    h.on(Hls.Events.LEVEL_LOADED, (_, d) => (st.wasLive ||= d.details.live));
    h.on(Hls.Events.MANIFEST_PARSED, play);
    h.loadSource(url);
    h.attachMedia(v);
  } else if (kind === "dash.js") {
    const p = dashjs.MediaPlayer().create();
    p.on(dashjs.MediaPlayer.events.ERROR, (e) => st.errors.push(`dash.js ${e.error?.code ?? ""} ${e.error?.message ?? ""}`));
    p.on(dashjs.MediaPlayer.events.MANIFEST_LOADED, (e) => (st.wasLive ||= e.data?.type === "dynamic"));
    p.initialize(v, url, true);
  } else {
    const lib = window.shaka;
    lib.polyfill.installAll();
    const p = new lib.Player();
    window.vshaka ??= {};
    window.vshaka[id] = p;
    // Recoverable errors are retried by the player itself.
    p.addEventListener("error", (e) => e.detail?.severity !== 1 && st.errors.push(`${kind} ${e.detail?.code}`));
    p.attach(v)
      .then(() => p.load(url))
      .then(() => {
        // A recorded session's playlist is an event one: Shaka calls it in progress.
        st.wasLive ||= p.isLive() || p.isInProgress();
        return play();
      })
      .catch((e) => st.errors.push(`shaka load ${e.code ?? e.message}`));
  }
}

// Waits until every player has ended; a player's fatal error fails at once.
async function untilEnded(page, ids, ms) {
  await until(`players ${ids.join(", ")} to reach ended`, ms, async () => {
    const ps = await page.evaluate(() => window.vstate);
    for (const id of ids) if (ps[id].errors.length) throw new Error(`${id}: ${ps[id].errors.join("; ")}`);
    return ids.every((id) => ps[id].ended);
  }).catch(async (e) => {
    await page.screenshot({ path: path.join(artefacts, `not-ended-${ids[0]}.png`) }).catch(() => {});
    const st = await page.evaluate(() => window.vstate).catch(() => null);
    // Where each player stands: its buffer, and Shaka's own view of it.
    const where = await page.evaluate(() => Object.fromEntries(Object.entries(window.vvideo).map(([id, v]) => {
      const ranges = [];
      for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
      const sp = window.vshaka?.[id];
      return [id, { t: v.currentTime, rs: v.readyState, paused: v.paused, duration: v.duration, ranges,
        shaka: sp ? { buffered: sp.getBufferedInfo(), buffering: sp.isBuffering(), live: sp.isLive(), inProgress: sp.isInProgress(),
          range: sp.seekRange(), states: sp.getStats().stateHistory.slice(-6) } : undefined }];
    }))).catch((err) => String(err));
    fs.writeFileSync(path.join(artefacts, `not-ended-${ids[0]}.txt`), `${JSON.stringify(where, null, 1)}\n${page.reqs.join("\n")}\n`);
    throw new Error(`${e.message}\n${JSON.stringify(st)}\n${JSON.stringify(where)}\n${page.net.slice(-20).join("\n")}`);
  });
}

let childEnv = {};
try {
  const ports = {
    VOSTREL_DEV_API_PORT: freePort(),
    VOSTREL_DEV_EDGE_PORT: freePort(),
    VOSTREL_DEV_SMTP_PORT: freePort(),
    VOSTREL_DEV_RTMP_PORT: freePort(),
    VOSTREL_DEV_SRT_PORT: freePort(),
    // Every port, the release folder's too: a default one (8082) is shared
    // with whatever else runs scripts/dev on this machine at the same time.
    VOSTREL_DEV_RELEASE_PORT: freePort(),
  };
  childEnv = { ...env, ...Object.fromEntries(Object.entries(ports).map(([k, v]) => [k, String(v)])) };
  for (const k of Object.keys(childEnv)) if (k.startsWith("VOSTREL_") && !k.startsWith("VOSTREL_DEV_")) delete childEnv[k];
  Object.assign(childEnv, { VOSTREL_DEV_DIR: devDir, VOSTREL_DEV_BIN: bin });
  childEnv.ASAN_OPTIONS = env.ASAN_OPTIONS ?? "detect_leaks=0";
  const api = `http://127.0.0.1:${ports.VOSTREL_DEV_API_PORT}`;
  const rtmp = `rtmp://127.0.0.1:${ports.VOSTREL_DEV_RTMP_PORT}/live/`;
  const srt = `srt://127.0.0.1:${ports.VOSTREL_DEV_SRT_PORT}?streamid=publish:`;

  await startDev("hls");
  const secrets = readEnvFile(path.join(devDir, "secrets.env"));
  const runEnv = readEnvFile(path.join(devDir, "run/env"));
  const json = async (res, what) => {
    if (!res.ok) throw new Error(`${what}: ${res.status} ${await res.text()}`);
    return res.json();
  };

  // The seeded tenant streams live (switched on the way scripts/dev seeds
  // its capabilities, when it has not done so itself).
  const psql = spawnSync("psql", [runEnv.VOSTREL_ADMIN_DATABASE_URL, "-v", "ON_ERROR_STOP=1", "-qAtc",
    `UPDATE tenants SET capabilities = capabilities || '{"live":true}' ` +
    `WHERE id = (SELECT tenant_id FROM users WHERE email = 'owner@vostrel.test') AND NOT capabilities ? 'live'`], { encoding: "utf8" });
  if (psql.status !== 0) throw new Error(`psql: ${psql.stderr}`);
  const login = await json(await fetch(api + "/v1/auth/login", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "owner@vostrel.test", password: secrets.VOSTREL_DEV_TENANT_PASSWORD }) }), "sign-in");
  const authed = (p, init = {}) => fetch(api + p, { ...init, headers: { Authorization: "Bearer " + login.access_token, "Content-Type": "application/json", ...(init.headers ?? {}) } });

  // One small rung, made by the operator as the platform's profiles page
  // does: a 2-core machine encodes it in real time many times over.
  const opLogin = await fetch(api + "/v1/platform/auth/login", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "operator@vostrel.test", password: secrets.VOSTREL_DEV_OPERATOR_PASSWORD }) });
  await json(opLogin, "operator sign-in");
  const cookies = opLogin.headers.getSetCookie().map((c) => c.split(";")[0]);
  const csrf = cookies.find((c) => c.startsWith("vl_csrf="))?.slice(8) ?? "";
  const profile = await json(await fetch(api + "/v1/platform/profiles", { method: "POST",
    headers: { "Content-Type": "application/json", Cookie: cookies.join("; "), "X-CSRF-Token": csrf },
    body: JSON.stringify({ name: "Live test 240p", kind: "ladder",
      renditions: [{ name: "240p", height: 240, video_bitrate: "400k", audio_bitrate: "64k" }] }) }), "profile");

  // The API holds a tenant's capabilities for up to 30 s.
  // RTMP sessions are recorded; SRT ones keep a sliding window, whose first
  // segment (marked by ffmpeg's append_list) leaves it.
  const key = async (name, record) =>
    until(`stream key ${name}`, 60_000, async () => {
      const r = await authed("/v1/stream-keys", { method: "POST", body: JSON.stringify({ name, record, profile_id: profile.id }) });
      if (r.status === 403) return null;
      return json(r, "stream key");
    });
  const keyRows = { rtmp: await key("rtmp", true), srt: await key("srt", false) };
  const keys = { rtmp: keyRows.rtmp.key, srt: keyRows.srt.key };

  browser = await chromium.launch({
    executablePath: env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
      // The players' page is handed to the browser, not fetched from a
      // loopback server: without this its requests to the loopback edge are refused.
      "--disable-features=LocalNetworkAccessChecks"],
  });

  // Publishes over both protocols at once and plays each stream as soon as
  // its playlist names a segment; returns the page and the stream ids.
  // The RTMP publisher is killed a while after the players started and
  // publishes again 2 s later, well within the reconnect window.
  async function liveRound(format, kinds, secs) {
    const known = new Set(((await json(await authed("/v1/live"), "live list")).live_streams ?? []).map((s) => s.id));
    step(`${format}: publishing over RTMP and SRT`);
    const pubs = { rtmp: publish(`${format}-rtmp`, secs + 30, ["-f", "flv", rtmp + keys.rtmp]),
      srt: publish(`${format}-srt`, secs, ["-f", "mpegts", srt + keys.srt]) };
    const publishedAt = Date.now();
    const streams = await until("both sessions to be live", 60_000, async () => {
      for (const p of Object.values(pubs)) if (p.exit !== null) throw new Error(`publisher ${p.name} ended early (${p.exit}); see its log`);
      const ls = ((await json(await authed("/v1/live"), "live list")).live_streams ?? []).filter((s) => !known.has(s.id) && s.status === "live");
      return ls.length === 2 ? ls : null;
    });
    const page = await playersPage(api);
    const ids = [];
    for (const [i, s] of streams.entries()) {
      const sid = s.id;
      const pb = await json(await authed(`/v1/live/${sid}/playback`, { method: "POST" }), "live playback");
      s.url = pb.url;
      const entry = format === "dash" ? "/manifest.mpd?" : "/master.m3u8?";
      if (!pb.url.includes(`/live/${sid}${entry}`)) throw new Error(`live playback URL ${pb.url}`);
      // Playable once the edge serves a media playlist (or manifest) naming a segment.
      await until(`stream ${sid} to have a segment`, 60_000, async () => {
        for (const p of Object.values(pubs)) if (p.exit !== null) throw new Error(`publisher ${p.name} ended before ${sid} played`);
        const r = await fetch(pb.url);
        if (!r.ok) return false;
        const text = await r.text();
        if (format === "dash") return text.includes("<S ");
        const media = text.split("\n").find((l) => l.endsWith(".m3u8") || l.includes(".m3u8?"));
        if (!media) return false;
        const m = await fetch(new URL(media, pb.url));
        return m.ok && (await m.text()).includes(".ts?token=");
      });
      // dash.js waits for good some 70 ms before the end of a live DASH
      // session that was not resumed (its streams end apart): it plays the
      // reconnected one.
      const rtmpKey = s.stream_key_id === keyRows.rtmp.id;
      const skip = (k) => !rtmpKey && k === "dash.js";
      for (const kind of kinds.filter((k) => !skip(k))) {
        const id = `${format}-${i}-${kind}`;
        await page.evaluate(startPlayer, { id, kind, url: pb.url });
        ids.push(id);
      }
    }
    step(`${format}: ${ids.length} players started`);
    // Killed: the connection goes without an unpublish, as a crash or a lost
    // network leaves it.
    await sleep(8000);
    const before = (Date.now() - publishedAt) / 1000;
    pubs.rtmp.proc.kill("SIGKILL");
    await until("the killed publisher to end", 10_000, () => pubs.rtmp.exit !== null || pubs.rtmp.proc.signalCode);
    await sleep(2000);
    step(`${format}: the RTMP publisher killed after ${before.toFixed(1)} s; publishing again`);
    pubs.rtmp = publish(`${format}-rtmp-again`, 12, ["-f", "flv", rtmp + keys.rtmp]);
    await until("the publishers to stop", (secs + 60) * 1000, () => Object.values(pubs).every((p) => p.exit !== null));
    for (const p of Object.values(pubs)) if (p.exit !== 0) throw new Error(`publisher ${p.name} failed (${p.exit}); see its log`);
    step(`${format}: publishers stopped`);
    const stopped = Date.now();
    await untilEnded(page, ids, 90_000);
    step(`${format}: every player ended ${((Date.now() - stopped) / 1000).toFixed(1)} s after the publishers stopped`);
    const after = await page.evaluate(() => window.vstate);
    for (const id of ids) {
      if (after[id].maxTime < 2) throw new Error(`${id} ended after ${after[id].maxTime} s of playing`);
      if (!after[id].wasLive) throw new Error(`${id} never saw the stream live`);
    }
    // The same session went on after the reconnect, and its players played
    // it to its end: for HLS through the join, where the recorded
    // playlist's second discontinuity stands.
    const rtmpIdx = streams.findIndex((s) => s.stream_key_id === keyRows.rtmp.id);
    const again = ((await json(await authed("/v1/live"), "live list")).live_streams ?? []).filter((s) => !known.has(s.id) && s.stream_key_id === keyRows.rtmp.id);
    if (again.length !== 1) throw new Error(`the reconnect made ${again.length} sessions: ${JSON.stringify(again)}`);
    const tenant = JSON.parse(Buffer.from(login.access_token.split(".")[1], "base64url")).tid;
    const out = path.join(devDir, "storage/t", tenant, "live", streams[rtmpIdx].id, format);
    let join = 0, end;
    if (format === "hls") {
      const pl = fs.readFileSync(path.join(out, "v0.m3u8"), "utf8");
      const marks = pl.split("#EXT-X-DISCONTINUITY\n");
      if (marks.length !== 3) throw new Error(`the reconnected session's playlist does not have its join:\n${pl}`);
      const secs = (t) => t.split("\n").filter((l) => l.startsWith("#EXTINF:")).reduce((n, l) => n + parseFloat(l.slice(8)), 0);
      join = secs(marks[0] + marks[1]);
      end = join + secs(marks[2]);
    } else {
      const mpd = fs.readFileSync(path.join(out, "manifest.mpd"), "utf8");
      end = parseFloat(/mediaPresentationDuration="PT([\d.]+)S"/.exec(mpd)?.[1] ?? "0");
      join = before;  // the session's media goes on from where the killed publisher left it
    }
    if (end < before + 2) throw new Error(`the reconnected session lasts ${end} s: the second publisher's media is missing`);
    // dash.js reaches 'ended' through the join, but now and then a segment
    // short of the end (seen twice in five runs): it is held to the join.
    const least = (id) => (id.endsWith("-dash.js") ? join + 4 : Math.max(join + 4, end - 3));
    for (const id of ids.filter((i) => i.startsWith(`${format}-${rtmpIdx}-`)))
      if (after[id].maxTime < least(id))
        throw new Error(`${id} stopped at ${after[id].maxTime} s of a session of ${end.toFixed(2)} s (the join at ${join.toFixed(2)} s)`);
    await page.screenshot({ path: path.join(artefacts, `${format}-ended.png`) });
    await page.context().close();
    return streams;
  }

  const hlsStreams = await liveRound("hls", ["hls.js", "shaka"], 24);
  // The edge's answer and the copy in storage alike: ended, and the sliding
  // window counts the discontinuity that left it (RFC 8216 6.2.2).
  const tenant = JSON.parse(Buffer.from(login.access_token.split(".")[1], "base64url")).tid;
  if (hlsStreams.filter((s) => s.stream_key_id === keyRows.srt.id).length !== 1) throw new Error("no SRT session among the streams");
  for (const s of hlsStreams) {
    const stored = fs.readFileSync(path.join(devDir, "storage/t", tenant, "live", s.id, "hls", "v0.m3u8"), "utf8");
    const served = await (await fetch(new URL("v0.m3u8" + new URL(s.url).search, s.url))).text();
    for (const [what, text] of [["stored", stored], ["served", served]]) {
      if (!text.trimEnd().endsWith("#EXT-X-ENDLIST")) throw new Error(`${what} playlist of ${s.id} is not ended:\n${text}`);
      const sliding = s.stream_key_id === keyRows.srt.id;
      if (sliding && !/^#EXT-X-DISCONTINUITY-SEQUENCE:1$/m.test(text))
        throw new Error(`${what} playlist of ${s.id} does not count the discontinuity that left it:\n${text}`);
    }
  }

  // The recordings: ready assets that play through to their end.
  step("recordings");
  const recordings = await until("the recording to be ready", 90_000, async () => {
    const as = ((await json(await authed("/v1/assets"), "assets")).assets ?? []).filter((a) => a.name.startsWith("Live recording"));
    return as.length === 1 && as.every((a) => a.status === "ready") ? as : null;
  });
  const page = await playersPage(api);
  const recIds = [];
  for (const [i, a] of recordings.entries()) {
    const pb = await json(await authed(`/v1/assets/${a.id}/playback`, { method: "POST" }), "recording playback");
    for (const kind of ["hls.js", "shaka"]) {
      const id = `recording-${i}-${kind}`;
      await page.evaluate(startPlayer, { id, kind, url: pb.url, rate: 2 });
      recIds.push(id);
    }
  }
  await untilEnded(page, recIds, 90_000);
  const rec = await page.evaluate(() => window.vstate);
  for (const id of recIds) if (rec[id].maxTime < 8) throw new Error(`${id} ended after ${rec[id].maxTime} s`);
  step("recordings played to their end in hls.js and Shaka");

  // The watch page's own player (the console's) plays a recording to its end too.
  const detail = await json(await authed(`/v1/assets/${recordings[0].id}`), "recording detail");
  if (!detail.slug) throw new Error(`the recording has no watch link: ${JSON.stringify(detail)}`);
  await page.goto(`${api}/watch/${detail.slug}`, { waitUntil: "domcontentloaded" });
  await until("the watch page to play the recording to its end", 90_000, () =>
    page.evaluate(() => {
      const v = document.querySelector("video");
      if (!v) return false;
      if (v.ended) return v.videoHeight > 0;
      // The player's load pauses the element: press play, as a viewer would.
      if (v.paused && v.readyState >= 2) {
        v.muted = true;
        v.playbackRate = 2;
        v.play().catch(() => {});
      }
      return false;
    }),
  ).catch(async (e) => {
    await page.screenshot({ path: path.join(artefacts, "watch-not-ended.png") }).catch(() => {});
    throw new Error(`${e.message}\n${page.net.slice(-20).join("\n")}`);
  });
  step("the watch page played the recording to its end");
  await page.context().close();

  // DASH: the same publishes, played in Shaka.
  await stopDev();
  await startDev("dash", { VOSTREL_LIVE_FORMAT: "dash" });
  await liveRound("dash", ["shaka", "dash.js"], 24);
  step("ok");
} catch (e) {
  failed = e;
} finally {
  for (const p of publishers) if (p.exit === null) p.proc.kill("SIGKILL");
  if (browser) await browser.close().catch(() => {});
  await stopDev().catch((e) => (failed ??= e));
  if (devExit === null && dev) process.kill(-dev.pid, "SIGKILL");
  for (const f of ["live", "edge", "api"]) {
    const log = path.join(devDir, "logs", `${f}.log`);
    if (fs.existsSync(log)) fs.copyFileSync(log, path.join(artefacts, `${f}.log`));
  }
  if (!failed) fs.rmSync(scratch, { recursive: true, force: true });
}
if (failed) {
  console.error(failed.stack ?? failed);
  process.exit(1);
}
