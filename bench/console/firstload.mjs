// The measuring half of bench/console/run.sh: signs the tenant in once, then
// per round opens /app in a new browser context (cold HTTP cache, no open
// connections) on the API and on the anchor, alternately.
//
// From the blank first page of a new context, the console's opener policy
// ("same-origin") makes the browser move the page to a new browsing context
// group once the document has arrived: the anchor sends the same security
// headers (and the document's preloads), so both pay it alike.
//
// The end point, "dashboard shown": the first frame in which the Upload
// heading and the seeded notice's banner are on screen and the answers of
// every API call of the dashboard's load (/v1/me, /v1/folders,
// /v1/notifications and /v1/notifications/inbox) have arrived. Times count
// from navigation start. Load event and largest contentful paint are
// reported beside it. The page reports the end point on its console: a
// polling wait of the driver would evaluate the driver's own scripts on the
// page's main thread while the console loads.
import { createRequire } from "node:module";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../webui/package.json"));
const { chromium } = require("playwright-core");

const env = process.env;
const ROUNDS = Number(env.ROUNDS ?? 15);
const targets = [
  ["vostrel-api", env.BASE],
  ["nginx", env.ANCHOR],
];
// The console's opener policy moves the page out of the blank first page's
// browsing context group; in a new context no spare renderer waits for it,
// so the browser would launch a process at navigation start, which a
// running browser has launched already (a blank page with the same headers
// paints ~300 ms later than without them on a loaded machine). With one
// renderer process the page moves into the blank page's own process, started
// before navigation: a new one per context, so nothing of an earlier round
// is kept, and HTTP cache and connections stay cold.
// Each new context is a new window, whose omnibox popup (a WebUI page of
// Chromium's own, a few hundred scripts) would load beside the console:
// a person's browser has it loaded already. One --disable-features wins over
// the others, so the list repeats what the driver would turn off.
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
  "--renderer-process-limit=1",
  "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,PaintHolding,HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,OptimizationHints,AimEnabled,PreconnectToSearch,NetworkTimeServiceQuerying,ThirdPartyStoragePartitioning,LensOverlay"];
const DASHBOARD_CALLS = ["/v1/me", "/v1/folders", "/v1/notifications", "/v1/notifications/inbox"];
const NOTICE = "Scheduled maintenance";
const SHOWN = "vostrel-bench: dashboard shown";

// Runs in the page before its own scripts.
function probe({ calls, notice, shown }) {
  window.__lcp = 0;
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__lcp = e.startTime;
  }).observe({ type: "largest-contentful-paint", buffered: true });
  const answered = () => {
    const done = new Set(
      performance
        .getEntriesByType("resource")
        .filter((e) => e.responseEnd > 0)
        .map((e) => new URL(e.name).pathname),
    );
    return calls.every((c) => done.has(c));
  };
  const tick = () => {
    // Cheapest test first: the probe runs on the page's main thread.
    const shownNow = () =>
      [...document.querySelectorAll("h1")].some((e) => e.textContent === "Upload") &&
      answered() &&
      !!document.querySelector("main")?.textContent.includes(notice);
    if (shownNow()) {
      window.__shown = performance.now();
      console.debug(shown);
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// The renderer main thread's work up to the end point, by kind (timeline
// events, each counted once where they nest), from navigation start (the
// browser's request of the document).
const KINDS = ["ParseHTML", "ParseAuthorStyleSheet", "v8.compile", "v8.compileModule", "v8.evaluateModule", "EvaluateScript", "FunctionCall",
  "RunMicrotasks", "TimerFire", "FireAnimationFrame", "EventDispatch", "UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Layerize", "GCEvent", "MajorGC", "MinorGC"];
function mainThreadTime(trace, until, base) {
  const events = trace.traceEvents ?? trace;
  const doc = events.find((e) => e.name === "ResourceSendRequest" && e.args?.data?.url === base + "/app");
  const api = events.find((e) => e.name === "ResourceSendRequest" && (e.args?.data?.url ?? "").startsWith(base + "/assets/index-"));
  if (!doc || !api) return null;
  const pid = api.pid;
  const main = events.find((e) => e.name === "thread_name" && e.pid === pid && e.args?.name === "CrRendererMain");
  const tid = main ? main.tid : api.tid;
  const end = doc.ts + until * 1000;
  const kinds = { "(other tasks)": 0 };
  const mine = events.filter((x) => x.pid === pid && x.tid === tid && x.ph === "X" && x.ts >= doc.ts && x.ts < end).sort((a, b) => a.ts - b.ts);
  let kindUntil = 0;
  let taskUntil = 0;
  for (const e of mine) {
    const d = (e.dur ?? 0) / 1000;
    if (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") {
      if (e.ts >= taskUntil) {
        taskUntil = e.ts + (e.dur ?? 0);
        kinds["(other tasks)"] += d;
      }
      continue;
    }
    if (!KINDS.includes(e.name) || e.ts < kindUntil) continue;
    kindUntil = e.ts + (e.dur ?? 0);
    kinds[e.name] = (kinds[e.name] ?? 0) + d;
  }
  // What the tasks spent outside the named kinds.
  kinds["(other tasks)"] -= Object.entries(kinds).reduce((n, [k, v]) => (k === "(other tasks)" ? n : n + v), 0);
  return kinds;
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const kib = (n) => (n / 1024).toFixed(1);

const browser = await chromium.launch({ executablePath: env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS });
try {
  const login = await browser.newContext();
  const lp = await login.newPage();
  await lp.goto(env.BASE + "/login");
  await lp.getByLabel("Email").fill(env.EMAIL);
  await lp.getByLabel("Password").fill(env.PASSWORD);
  await lp.getByRole("button", { name: "AUTHENTICATE" }).click();
  await lp.waitForURL((u) => u.pathname === "/app", { timeout: 15_000 });
  const storageState = await login.storageState();
  await login.close();

  async function round(base, trace) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, storageState });
    await ctx.addInitScript(probe, { calls: DASHBOARD_CALLS, notice: NOTICE, shown: SHOWN });
    const page = await ctx.newPage();
    let timer;
    const shown = new Promise((resolve, reject) => {
      page.on("console", (msg) => msg.text() === SHOWN && resolve());
      timer = setTimeout(() => reject(new Error("the dashboard was not shown within 20 s")), 20_000);
    });
    shown.catch(() => {});
    const scripts = [];
    page.on("requestfinished", (req) => {
      if (req.resourceType() !== "script") return;
      scripts.push(
        (async () => {
          const [sizes, res] = await Promise.all([req.sizes(), req.response()]);
          const body = await res.body().catch(() => Buffer.alloc(0));
          return { name: path.basename(new URL(req.url()).pathname), wire: sizes.responseBodySize, encoding: res.headers()["content-encoding"] ?? "", raw: body.length, body };
        })(),
      );
    });
    try {
      if (trace) await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel", "v8", "v8.execute", "blink", "loading", ...(env.TRACE_FILE ? ["disabled-by-default-v8.cpu_profiler"] : [])] });
      await page.goto(base + "/app", { waitUntil: "load" });
      await shown;
      const m = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        const res = performance.getEntriesByType("resource").map((e) => ({
          name: new URL(e.name).pathname,
          type: e.initiatorType,
          start: e.startTime,
          end: e.responseEnd,
          wire: e.transferSize,
        }));
        return { shown: window.__shown, load: nav.loadEventEnd, dcl: nav.domContentLoadedEventEnd, html: nav.responseEnd, lcp: window.__lcp, res };
      });
      m.scripts = await Promise.all(scripts);
      if (trace) {
        const buf = await browser.stopTracing();
        if (env.TRACE_FILE) (await import("node:fs")).writeFileSync(env.TRACE_FILE, buf);
        m.trace = mainThreadTime(JSON.parse(buf.toString()), m.shown, base);
      }
      return m;
    } finally {
      clearTimeout(timer);
      await ctx.close();
    }
  }

  // One round each to start the browser's own processes, not counted.
  for (const [, base] of targets) await round(base);
  const runs = Object.fromEntries(targets.map(([n]) => [n, []]));
  for (let i = 0; i < ROUNDS; i++) for (const [n, base] of targets) runs[n].push(await round(base));
  // TRACE=1: one more traced round, the main thread's busy time by task.
  if (env.TRACE) {
    const t = await round(env.BASE, true);
    console.log(`traced round: shown ${t.shown.toFixed(0)} ms; main thread busy by top-level task (ms): ` +
      Object.entries(t.trace ?? {}).sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(", "));
  }

  const summary = {};
  for (const [n] of targets) {
    const r = runs[n];
    const s = {
      shown: median(r.map((x) => x.shown)),
      load: median(r.map((x) => x.load)),
      lcp: median(r.map((x) => x.lcp)),
      dcl: median(r.map((x) => x.dcl)),
      html: median(r.map((x) => x.html)),
    };
    summary[n] = s;
    console.log(
      `${n.padEnd(12)} dashboard shown ${s.shown.toFixed(0)} ms (rounds ${r.map((x) => x.shown.toFixed(0)).join(" ")}); ` +
        `load event ${s.load.toFixed(0)} ms, LCP ${s.lcp.toFixed(0)} ms, DOMContentLoaded ${s.dcl.toFixed(0)} ms, HTML ${s.html.toFixed(1)} ms (medians)`,
    );
  }

  // The waterfall of each one's median round.
  const medianRound = (r) => [...r].sort((a, b) => a.shown - b.shown)[Math.floor(r.length / 2)];
  for (const [n] of targets) {
    const m = medianRound(runs[n]);
    console.log(`waterfall of the median round, ${n} (ms from navigation start; bytes on the wire):`);
    console.log(`  ${"0.0".padStart(7)} ${m.html.toFixed(1).padStart(7)}  document /app`);
    for (const e of [...m.res].sort((a, b) => a.start - b.start)) {
      console.log(`  ${e.start.toFixed(1).padStart(7)} ${e.end.toFixed(1).padStart(7)}  ${e.type.padEnd(6)} ${e.name} ${e.wire}`);
    }
    console.log(`  dashboard shown ${m.shown.toFixed(1)}, load event ${m.load.toFixed(1)}, LCP ${m.lcp.toFixed(1)}`);
  }
  const mid = medianRound(runs["vostrel-api"]);

  const scripts = mid.scripts;
  const wire = scripts.reduce((n, s) => n + s.wire, 0);
  const gz = scripts.reduce((n, s) => n + zlib.gzipSync(s.body, { level: 9 }).length, 0);
  const raw = scripts.reduce((n, s) => n + s.raw, 0);
  console.log(`initial scripts (${scripts.length}): ${scripts.map((s) => `${s.name} ${kib(s.wire)} KiB${s.encoding ? " " + s.encoding : ""}`).join(", ")}`);
  console.log(`initial JS: ${kib(wire)} KiB on the wire, ${kib(gz)} KiB gzip -9, ${kib(raw)} KiB uncompressed`);
  const a = summary["nginx"].shown;
  const o = summary["vostrel-api"].shown;
  console.log(`first load: ${o.toFixed(0)} ms (goal 1000)`);
  console.log(`initial JS: ${kib(Math.max(wire, gz))} KiB (goal 250)`);
  console.log(`ratio: ${(o / a).toFixed(2)} (goal ${(1000 / a).toFixed(2)})`);
} finally {
  await browser.close();
}
