// Plays edge URLs to their end in Debian's Chromium, each with hls.js (EME
// ClearKey: the licence is posted to the edge) or with Shaka Player (the
// identity key from the edge's key route), from a page of its own on another
// origin than the edge.
// Input: a JSON file {"cases": [{"name", "player": "hls" | "shaka", "url",
// "licence", "rate"}]}; output: one line "RESULT <json>" with, per case, whether
// the video reached its end, its height, the licences posted (hls.js) or keys
// fetched (Shaka), the player's errors, and the length (sum of EXTINF) of each
// video and audio playlist the master names ("ends").
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const src = process.env.VOSTREL_SOURCE_DIR ?? ".";
const modules = path.join(src, "webui/node_modules");
const { chromium } = await import(path.join(modules, "playwright-core/index.mjs"));
// Bounds stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE).
const { scaled } = await import(path.join(src, "webui/tests/browser/support.mjs"));
const scripts = {
  "/hls.js": fs.readFileSync(path.join(modules, "hls.js/dist/hls.min.js")),
  "/shaka.js": fs.readFileSync(path.join(modules, "shaka-player/dist/shaka-player.compiled.js")),
};
const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

const page = `<!doctype html><html><head><meta charset="utf-8"><script src="/hls.js"></script>
<script src="/shaka.js"></script></head><body></body></html>`;
const server = http.createServer((req, res) => {
  if (scripts[req.url]) {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    return res.end(scripts[req.url]);
  }
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
// The edge is on 127.0.0.1: the page's host name makes it another origin.
const origin = `http://localhost:${server.address().port}`;

// The length of each media playlist the master names, read as a player reads them.
async function playlistEnds(url) {
  const ends = { video: [], audio: [] };
  const text = async (u) => {
    const r = await fetch(u);
    if (!r.ok) throw new Error(`${u}: ${r.status}`);
    return r.text();
  };
  const master = await text(url);
  for (const line of master.split("\n")) {
    const uri = /URI="([^"]+)"/.exec(line);
    let kind = "";
    let target = "";
    if (line.startsWith("#EXT-X-MEDIA:TYPE=AUDIO") && uri) [kind, target] = ["audio", uri[1]];
    else if (line.trim() && !line.startsWith("#")) [kind, target] = ["video", line.trim()];
    if (!kind) continue;
    let sum = 0;
    for (const m of (await text(new URL(target, url))).matchAll(/#EXTINF:([0-9.]+)/g)) sum += Number(m[1]);
    ends[kind].push(Math.round(sum * 1000) / 1000);
  }
  return ends;
}

// Runs in the page.
async function playCase(c) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const out = { name: c.name, player: c.player, ended: false, time: 0, height: 0, licences: 0, keys: 0, keySystem: "", errors: [] };
  const video = document.createElement("video");
  video.muted = true;
  document.body.appendChild(video);
  let fatal = false;
  let stop = async () => {};
  try {
    if (c.player === "hls") {
      const hls = new Hls({
        emeEnabled: true,
        drmSystems: { "org.w3.clearkey": { licenseUrl: c.licence } },
        licenseXhrSetup() {
          out.licences++;
        },
      });
      hls.on(Hls.Events.ERROR, (_, d) => {
        out.errors.push(`${d.details}${d.fatal ? " (fatal)" : ""}: ${d.error ? d.error.message : ""}`.slice(0, 300));
        if (d.fatal) fatal = true;
      });
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        video.playbackRate = c.rate;
        video.play().catch((e) => out.errors.push("play " + e));
      });
      hls.loadSource(c.url);
      hls.attachMedia(video);
      stop = async () => hls.destroy();
    } else {
      shaka.polyfill.installAll();
      const player = new shaka.Player();
      await player.attach(video);
      player.addEventListener("error", (e) => {
        out.errors.push(`${e.detail.code} ${JSON.stringify(e.detail.data).slice(0, 200)}`);
        if (e.detail.severity === shaka.util.Error.Severity.CRITICAL) fatal = true;
      });
      player.getNetworkingEngine().registerResponseFilter((type, resp) => {
        if (type === shaka.net.NetworkingEngine.RequestType.KEY && resp.data.byteLength === 16) out.keys++;
      });
      stop = async () => player.destroy();
      await player.load(c.url);
      const drm = player.drmInfo();
      out.keySystem = drm ? drm.keySystem : "";
      video.playbackRate = c.rate;
      await video.play().catch((e) => out.errors.push("play " + e));
    }
  } catch (e) {
    out.errors.push("load " + (e && e.code ? e.code + " " + JSON.stringify(e.data).slice(0, 200) : String(e)));
    fatal = true;
  }
  const end = Date.now() + 90000 * c.scale;
  while (!video.ended && !fatal && Date.now() < end) await sleep(100);
  out.ended = video.ended;
  out.time = video.currentTime;
  out.height = video.videoHeight;
  await stop().catch(() => {});
  video.remove();
  return out;
}

let browser;
const results = [];
try {
  browser = await chromium.launch({
    executablePath: process.env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
           "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const p = await (await browser.newContext()).newPage();
  p.setDefaultTimeout(scaled(30000));
  await p.goto(origin + "/");
  await p.waitForFunction(() => typeof shaka !== "undefined" && typeof Hls !== "undefined");
  for (const c of input.cases) {
    const r = await p.evaluate(playCase, { rate: 1, ...c, scale: scaled(1000) / 1000 });
    r.ends = await playlistEnds(c.url).catch((e) => ({ error: String(e) }));
    console.log(`case ${c.name} (${c.player}): ${JSON.stringify(r)}`);
    results.push(r);
  }
} catch (e) {
  console.log("driver error:", e && e.stack ? e.stack : e);
} finally {
  if (browser) await browser.close().catch(() => {});
  server.close();
}
console.log("RESULT " + JSON.stringify({ origin, results }));
