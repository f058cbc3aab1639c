// A player's distance behind the live edge: hls.js (its `latency`) in
// Debian's Chromium plays the live HLS a running encode writes into DIR,
// from the moment DIR's master playlist appears (waiting up to SECONDS)
// until the media playlists stop changing or the folder is made again (the
// encode has ended), at most SECONDS. Goal: at most
// 3 target durations + 2 s. bench/live/realtime.sh runs it beside the
// lateness run of bench_live_realtime, on cores of its own.
//   node bench/live/latency.mjs DIR SECONDS
// Needs the console's packages (webui/node_modules: playwright-core, hls.js;
// VOSTREL_NODE_MODULES names another folder) and /usr/bin/chromium.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [dir, secsArg] = process.argv.slice(2);
if (!dir) {
  console.error("usage: node bench/live/latency.mjs DIR [SECONDS]");
  process.exit(2);
}
const secs = Number(secsArg ?? 60);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const modules = process.env.VOSTREL_NODE_MODULES ?? path.join(root, "webui/node_modules");
const { chromium } = await import(path.join(modules, "playwright-core/index.mjs"));
const hlsJs = fs.readFileSync(path.join(modules, "hls.js/dist/hls.min.js"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The encode's folder as it is at each request, beside the player's page.
const page = `<!doctype html><html><head><meta charset="utf-8"><script src="/__hls.js"></script></head>
<body><video id="v" muted width="320"></video></body></html>`;
const types = { ".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t" };
const server = http.createServer((req, res) => {
  const u = new URL(req.url, "http://x").pathname;
  if (u === "/" || u === "/index.html") return res.writeHead(200, { "content-type": "text/html" }).end(page);
  if (u === "/__hls.js") return res.writeHead(200, { "content-type": "text/javascript" }).end(hlsJs);
  const file = path.join(dir, path.basename(u));
  fs.readFile(file, (err, body) => {
    if (err) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    res.end(body);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

// The newest change of a media playlist, in ms since the epoch; 0 when none.
function newestPlaylist() {
  let t = 0;
  try {
    for (const n of fs.readdirSync(dir))
      if (n.endsWith(".m3u8") && n !== "master.m3u8") t = Math.max(t, fs.statSync(path.join(dir, n)).mtimeMs);
  } catch {}
  return t;
}

// The master playlist's identity: a folder made again is another encode.
const masterIno = () => {
  try {
    return fs.statSync(path.join(dir, "master.m3u8")).ino;
  } catch {
    return 0;
  }
};
let start = Date.now();
while (!masterIno() || newestPlaylist() === 0) {
  if (Date.now() - start > secs * 1000) {
    console.error(`latency: no live playlist in ${dir} within ${secs} s`);
    process.exit(1);
  }
  await sleep(100);
}
const ino = masterIno();
start = Date.now();

const browser = await chromium.launch({
  executablePath: process.env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required"],
});
const tab = await (await browser.newContext()).newPage();
await tab.goto(`${origin}/index.html`);
await tab.evaluate(() => {
  const v = document.getElementById("v");
  const h = new Hls();
  window.st = { errors: [], target: 0, playing: false };
  h.on(Hls.Events.ERROR, (_, d) => d.fatal && window.st.errors.push(`${d.type} ${d.details}`));
  h.on(Hls.Events.LEVEL_LOADED, (_, d) => (window.st.target = d.details.targetduration));
  h.on(Hls.Events.MANIFEST_PARSED, () => v.play().catch((e) => window.st.errors.push(e.message)));
  v.addEventListener("playing", () => (window.st.playing = true));
  h.loadSource("/master.m3u8");
  h.attachMedia(v);
  window.hls = h;
});

// One sample every half second once playing.
const samples = [];
let target = 0;
const until = start + secs * 1000;
for (;;) {
  await sleep(500);
  const s = await tab.evaluate(() => ({ ...window.st, latency: window.hls.latency }));
  if (s.errors.length) {
    console.error(`latency: hls.js failed: ${s.errors.join("; ")}`);
    break;
  }
  target = s.target || target;
  if (s.playing && Number.isFinite(s.latency) && s.latency > 0) samples.push(s.latency);
  const quiet = Date.now() - newestPlaylist();
  if (Date.now() > until || masterIno() !== ino || (target && quiet > 3 * target * 1000)) break;
}
await browser.close();
server.close();

if (!samples.length) {
  console.log("hls.js latency: no sample (the player never played)");
  process.exit(1);
}
samples.sort((a, b) => a - b);
const p95 = samples[Math.min(samples.length - 1, Math.floor(0.95 * samples.length))];
const worst = samples[samples.length - 1];
const goal = 3 * target + 2;
console.log(`hls.js latency over ${samples.length / 2} s of play: median ${samples[samples.length >> 1].toFixed(2)} s, ` +
  `p95 ${p95.toFixed(2)} s, worst ${worst.toFixed(2)} s (goal <= 3 x ${target} + 2 = ${goal} s)`);
console.log(`latency ratio: ${(worst / goal).toFixed(2)} (goal <= 1)`);
