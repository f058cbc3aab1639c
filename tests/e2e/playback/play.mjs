// Plays edge URLs in Debian's Chromium with Shaka Player (encrypted HLS,
// ClearKey through the playlist's key URL) from a tiny page of its own.
// Input: a JSON file {"cases": [{"name", "url", "switch": bool}], "page_host"?:
// the loopback address the page is served from}; output:
// one line "RESULT <json>" with, per case, whether it played, the heights
// before and after a forced rendition switch, the seek-preview picture's
// status and width when the case names a thumbnail track ("thumbs"), or the
// HTTP status of the refusal that stopped the load.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const src = process.env.VOSTREL_SOURCE_DIR ?? ".";
const modules = path.join(src, "webui/node_modules");
const { chromium } = await import(path.join(modules, "playwright-core/index.mjs"));
// Bounds stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE).
const { scaled } = await import(path.join(src, "webui/tests/browser/support.mjs"));
const shakaJs = fs.readFileSync(path.join(modules, "shaka-player/dist/shaka-player.compiled.js"));
const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

const page = `<!doctype html><html><head><meta charset="utf-8"><script src="/shaka.js"></script></head>
<body><video id="v" width="320" height="240"></video></body></html>`;
const server = http.createServer((req, res) => {
  if (req.url === "/shaka.js") {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    return res.end(shakaJs);
  }
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end(page);
});
// By default another host name than the edge's ("localhost"), so the edge
// sees a cross-site embedder; page_host puts the page on another address.
const pageHost = input.page_host ?? "";
await new Promise((r) => server.listen(0, pageHost || "127.0.0.1", r));
const origin = `http://${pageHost || "localhost"}:${server.address().port}`;

// Runs in the page.
async function playCase(c) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, ms) => {
    const end = Date.now() + ms * c.scale;
    while (!cond()) {
      if (Date.now() > end) return false;
      await sleep(100);
    }
    return true;
  };
  shaka.polyfill.installAll();
  const video = document.getElementById("v");
  video.muted = true;
  const player = new shaka.Player();
  await player.attach(video);
  const errors = [];
  player.addEventListener("error", (e) => errors.push(e.detail.code + " " + JSON.stringify(e.detail.data).slice(0, 200)));
  const once = { maxAttempts: 1, baseDelay: 100, backoffFactor: 1, fuzzFactor: 0, timeout: 10000 * c.scale };
  player.getNetworkingEngine().registerResponseFilter((type, resp) => {
    if (type === shaka.net.NetworkingEngine.RequestType.KEY && resp.data.byteLength === 16) out.keyFetches++;
  });
  player.configure({
    abr: { enabled: false },
    manifest: { retryParameters: once },
    streaming: { retryParameters: once },
    drm: { retryParameters: once },
  });
  const out = { name: c.name, keySystem: "", keyFetches: 0, played: false, heights: [], before: 0, after: 0, status: 0,
                thumbUri: "", thumbStatus: 0, thumbWidth: 0, errors };
  try {
    await player.load(c.url);
  } catch (e) {
    // BAD_HTTP_STATUS carries (uri, status, ...).
    if (e.code === 1001) out.status = e.data[1];
    out.errors.push("load " + e.code + " " + JSON.stringify(e.data).slice(0, 200));
    await player.destroy();
    return out;
  }
  // The media is encrypted: the player runs ClearKey with the key it fetched from the edge.
  const drm = player.drmInfo();
  out.keySystem = drm ? drm.keySystem : "";
  out.heights = player.getVariantTracks().map((t) => t.height).sort((a, b) => a - b);
  await video.play().catch((e) => errors.push("play " + e));
  out.played = await until(() => video.currentTime > 0.5 && video.videoHeight > 0, 30000);
  out.before = video.videoHeight;
  if (out.played && c.switch) {
    const other = player.getVariantTracks().find((t) => t.height !== out.before);
    if (other) {
      player.selectVariantTrack(other, /* clearBuffer= */ true);
      await until(() => video.videoHeight === other.height && video.currentTime > 0, 30000);
    }
  }
  out.after = video.videoHeight;
  out.time = video.currentTime;
  if (out.played && c.thumbs) {
    // Seek previews: the thumbnail track by the URL the console gives the
    // player, then the picture of the cue at 1 s as the player would load it.
    try {
      const track = await player.addThumbnailsTrack(c.thumbs, "text/vtt");
      const th = await player.getThumbnails(track.id, 1);
      out.thumbUri = th && th.uris.length ? th.uris[0] : "";
      const resp = await fetch(out.thumbUri);
      out.thumbStatus = resp.status;
      if (resp.ok) out.thumbWidth = (await createImageBitmap(await resp.blob())).width;
    } catch (e) {
      errors.push("thumbs " + e);
    }
  }
  await player.destroy();
  return out;
}

let browser;
const results = [];
try {
  browser = await chromium.launch({
    executablePath: process.env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
           "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  const ctx = await browser.newContext();
  ctx.setDefaultTimeout(scaled(30000));
  const p = await ctx.newPage();
  p.on("console", (m) => console.log("console:", m.text()));
  await p.goto(origin + "/");
  await p.waitForFunction(() => typeof shaka !== "undefined");
  for (const c of input.cases) {
    const r = await p.evaluate(playCase, { ...c, scale: scaled(1000) / 1000 });
    console.log(`case ${c.name}: ${JSON.stringify(r)}`);
    results.push(r);
  }
} catch (e) {
  console.log("driver error:", e && e.stack ? e.stack : e);
} finally {
  if (browser) await browser.close().catch(() => {});
  server.close();
}
console.log("RESULT " + JSON.stringify({ origin, results }));
