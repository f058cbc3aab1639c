// Every operator page in Chromium against a stand-in of the operator API
// (fixed answers, so the pages show filled states): a screenshot of each at
// 1280x800, no "serious" or "critical" axe-core finding, no sideways
// overflow, and the sign-in with a two-factor code. Serves the built console
// from $VOSTREL_WEBUI_DIST (default dist/).
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { CHROMIUM_ARGS, scaled, settled } from "./support.mjs";

const env = process.env;
const dist = path.resolve(env.VOSTREL_WEBUI_DIST ?? "dist");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "browser-artefacts/operator");
fs.mkdirSync(artefacts, { recursive: true });
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const now = Date.now();
const iso = (agoSec) => new Date(now - agoSec * 1000).toISOString();
const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const days = (n, f) => Array.from({ length: n }, (_, i) => ({ day: new Date(now - (n - i) * 86400000).toISOString().slice(0, 10), ...f(i) }));
const months = ["2026-07", "2026-08", "2026-09", "2026-10", "2026-11", "2026-12"];

const tenants = [
  { id: id(1), name: "Acme Studios", slug: "acme", plan: "pro", status: "active", ip_bound: true, created_at: iso(86400 * 40) },
  { id: id(2), name: "Beta Films", slug: "beta", plan: null, status: "suspended", ip_bound: false, created_at: iso(86400 * 10) },
  { id: id(3), name: "Cobalt Media", slug: "cobalt", plan: "team", status: "active", ip_bound: false, created_at: iso(86400 * 2) },
];
const plans = [
  { name: "free", label: "Free", transcode_seconds: 3600, egress_bytes: 10 * 2 ** 30, storage_bytes: 5 * 2 ** 30, price_cents: 0, sort_order: 0, archived: false, public: true, kind: "store" },
  { name: "pro", label: "Pro", transcode_seconds: 5400, egress_bytes: 500 * 2 ** 30, storage_bytes: 200 * 2 ** 30, price_cents: 1999, sort_order: 1, archived: false, public: true, kind: "combo", over_cap_mode: "throttle", throttle_bytes_per_sec: 1048576 },
  { name: "legacy", label: "", transcode_seconds: 0, egress_bytes: 0, storage_bytes: 0, price_cents: 900, sort_order: 2, archived: true, public: false, kind: "stream" },
];
const profiles = [
  { id: id(11), name: "HD ladder", kind: "ladder", per_title: true, is_default: true, created_at: iso(86400 * 5), renditions: [{ name: "1080p", height: 1080, codecs: ["h264", "av1"], quality_mode: "crf", crf: { h264: 21, av1: 30 }, max_bitrate: "5000k", video_bitrate: "", audio_bitrate: "128k" }, { name: "480p", height: 480, codecs: ["h264"], quality_mode: "bitrate", crf: {}, max_bitrate: "", video_bitrate: "1200k", audio_bitrate: "96k" }] },
  { id: id(12), name: "Live copy", kind: "passthrough", per_title: false, renditions: [], created_at: iso(86400 * 50) },
];
const users = [
  { id: id(21), email: "owner@acme.test", email_verified: true, tenant_name: "Acme Studios", tenant_slug: "acme", role: "owner", status: "active", last_seen_at: iso(120), last_seen_ip: "203.0.113.7" },
  { id: id(22), email: "editor@acme.test", email_verified: false, tenant_name: "Acme Studios", tenant_slug: "acme", role: "member", status: "suspended", last_seen_at: null, last_seen_ip: "" },
];
const nodes = [
  { id: id(31), label: "store-eu-1", kind: "agent", url: "https://store-eu-1.test:9443", role: "combo", healthy: true, accept_writes: true, disk_total: 4e12, disk_used: 1.2e12, disk_free: 2.8e12, serve_mode: "token", public_url: "https://store-eu-1.test:9444" },
  { id: id(30), label: "__parent__", kind: "agent", url: "https://console.test", role: "combo", healthy: true, accept_writes: true, disk_total: 1e12, disk_used: 2e11, disk_free: 8e11, serve_mode: "proxy" },
  { id: id(32), label: "s3-archive", kind: "s3", url: "", role: "store", healthy: false, accept_writes: false, disk_total: 0, disk_used: 0, disk_free: 0 },
];

const answers = {
  "GET /v1/platform/tenants": { tenants },
  "GET /v1/platform/dashboard/overview": {
    counts: { tenants: 3, active_tenants: 2, users: 1234, active_users: 310, assets: 5600, storage_bytes: 3.4e12, jobs: 900 },
    signups_timeseries: days(30, (i) => ({ count: i % 5 })),
    plays_timeseries: days(30, (i) => ({ plays: 100 + i * 17 })),
    tenants_by_status: [{ key: "active", count: 2 }, { key: "suspended", count: 1 }],
    users_by_role: [{ key: "owner", count: 3 }, { key: "member", count: 9 }],
    assets_by_status: [{ key: "ready", count: 5400 }, { key: "failed", count: 200 }],
    jobs_by_status: [],
    revenue_by_currency: [{ currency: "USD", cents: 129900, count: 65 }, { currency: "PKR", cents: 8500000, count: 12 }],
    pending_invoices: 4,
    active_subscriptions: 61,
    recent_signups: tenants.map((t) => ({ tenant_name: t.name, slug: t.slug, status: t.status, created_at: t.created_at })),
  },
  "GET /v1/platform/reports/plays": { by_country: [{ key: "DE", plays: 900 }, { key: "PK", plays: 400 }], by_device: [{ key: "desktop", plays: 800 }], top_tenants: [{ tenant_name: "Acme Studios", plays: 1200, watch_seconds: 36000 }] },
  "GET /v1/platform/reports/tenants": { top_by_storage: [{ tenant_name: "Acme Studios", bytes: 2e12 }], top_by_plays: [], by_status: [{ key: "active", count: 2 }], recent_signups: [] },
  "GET /v1/platform/reports/content": { assets: 5600, jobs: 900, storage_bytes: 3.4e12, assets_by_status: [{ key: "ready", count: 5400 }], jobs_by_status: [] },
  [`GET /v1/platform/tenants/${id(1)}`]: {
    name: "Acme Studios", slug: "acme", status: "active", whatsapp: "447700900123", plan: "pro", period_start: iso(86400 * 15),
    usage: { transcode_seconds: 4900, egress_bytes: 420 * 2 ** 30, storage_bytes: 20 * 2 ** 30 },
    limits: { transcode_seconds: 5400, egress_bytes: 500 * 2 ** 30, storage_bytes: 0 },
    asset_count: 412, users: users.map((u) => ({ id: u.id, email: u.email, role: u.role, status: u.status, email_verified: u.email_verified })),
  },
  [`GET /v1/platform/tenants/${id(1)}/capabilities`]: { live: true, store: true, stream: true, ip_unbound_playback: false },
  [`GET /v1/platform/tenants/${id(1)}/allowed-profiles`]: { profile_ids: [id(11)] },
  [`GET /v1/platform/tenants/${id(1)}/allowed-codecs`]: { codecs: ["h264"] },
  "GET /v1/platform/storage/nodes": nodes,
  "GET /v1/platform/profiles": { profiles },
  "GET /v1/platform/plans": { plans },
  "GET /v1/platform/users": { users },
  [`GET /v1/platform/users/${id(21)}`]: { ...users[0], name: "Ada Owner", last_seen_ua: "Mozilla/5.0 Chrome/120", created_at: iso(86400 * 40), active: true, plan: { plan: "pro", transcode_seconds: 0, egress_bytes: 2 ** 40, storage_bytes: 0 }, usage: { transcode_seconds: 600, egress_bytes: 2 ** 35, storage_bytes: 2 ** 33 }, login_history: [{ at: iso(300), ip: "203.0.113.7", user_agent: "Mozilla/5.0 Chrome/120" }] },
  "GET /v1/platform/audit": { events: [{ created_at: iso(60), action: "auth.login", actor_email: "owner@acme.test", actor_name: "Ada Owner", actor_role: "owner", tenant_name: "Acme Studios", target: "", ip: "203.0.113.7", user_agent: "Mozilla/5.0 Edg/120 Chrome/120" }, { created_at: iso(600), action: "asset.delete", actor_email: "", tenant_name: "Beta Films", target: id(99), ip: "", user_agent: "curl/8" }] },
  "GET /v1/platform/audit/own": { events: [{ created_at: iso(30), action: "platform.tenant.plan", actor_email: "op@vostrel.test", target: id(1), ip: "127.0.0.1" }] },
  "GET /v1/platform/me/totp": { enabled: false },
  "GET /v1/platform/comms": { comms: [{ created_at: iso(100), channel: "email", recipient: "owner@acme.test", subject: "Verify your address", purpose: "verify", status: "sent", provider: "smtp", body: "Hello" }, { created_at: iso(900), channel: "whatsapp", recipient: "447700900123", subject: "", purpose: "", status: "failed", error: "not configured", provider: "whatsapp", body: "" }] },
  "GET /v1/platform/support": { threads: [{ tenant_id: id(1), tenant_name: "Acme Studios", tenant_slug: "acme", total: 3, unread_for_admin: 2, last_at: iso(50), last_body: "Uploads are slow today" }] },
  [`GET /v1/platform/support/${id(1)}`]: { messages: [{ id: "m1", sender: "tenant", body: "Uploads are slow today", created_at: iso(50), author_name: "Ada" }, { id: "m2", sender: "admin", body: "Looking into it.", created_at: iso(40) }] },
  "GET /v1/platform/notifications": { notifications: [{ id: id(41), severity: "warn", audience: "all", title: "Scheduled maintenance", body: "At **02:00**", active: true, ends_at: iso(-86400), created_at: iso(3600) }, { id: id(42), severity: "critical", audience: "tenants", title: "", body: "", active: false, created_at: iso(7200) }] },
  "GET /v1/platform/dmca": { takedowns: [{ id: id(51), created_at: iso(4000), asset_id: id(77), asset_name: "", tenant_name: "Beta Films", complainant: "Rights Org", reason: "Full film upload", status: "active" }] },
  "GET /v1/platform/dmca/reports": { reports: [{ id: id(52), created_at: iso(100), asset_id: id(78), asset_name: "clip.mp4", tenant_id: id(2), tenant_name: "Beta Films", reporter: "", reason: "copyright", status: "" }] },
  "GET /v1/platform/storage/strategy": { strategy: "round_robin" },
  "GET /v1/platform/storage/parent-writes": { enabled: false },
  "GET /v1/platform/system/capacity": { storage: { total_capacity: 4e12, total_used: 1.2e12, total_free: 2.8e12, parent_local: false, stored_media_bytes: 1.1e12, nodes: [{ name: "store-eu-1", disk_total: 4e12, disk_used: 1.2e12 }, { name: "__parent__", disk_total: 1e12, disk_used: 2e11 }] }, bandwidth: { used_30d: 9e11, est_monthly: { used_so_far: 4e11, projected: 8e11, days_elapsed: 16, days_in_month: 31 }, by_month: months.map((m, i) => ({ month: m, bytes: (i + 1) * 1e11 })) } },
  "GET /v1/platform/storage/migrations": [{ id: id(61), asset_id: id(77), src_node_id: id(31), dst_node_id: id(32), status: "copying", files_total: 10, files_done: 4, error: "" }, { id: id(62), asset_id: "", src_node_id: id(31), dst_node_id: id(99), status: "failed", files_total: 0, files_done: 0, error: "target full" }],
  "GET /v1/platform/workers": { workers: [{ id: id(71), label: "worker-eu-1", status: "active", os: "linux", hostname: "w1", encoder: "nvenc", gpu: true, jobs_done: 120, jobs_failed: 3, last_seen_at: iso(20) }, { id: id(72), label: "worker-win", status: "disabled", os: "windows", hostname: "", encoder: "", jobs_done: 0, jobs_failed: 0 }] },
  "GET /v1/platform/workers/local": { enabled: true },
  "GET /v1/platform/edges": { edges: [{ id: id(81), label: "edge-eu-1", status: "active", public_url: "https://edge-1.test:8443/x", version: "1.4.0", last_seen_at: iso(30) }, { id: id(82), label: "edge-us", status: "active", public_url: "http://edge-1.test", version: "", last_seen_at: iso(7200) }] },
  "GET /v1/platform/edges/local": { enabled: false },
  "GET /v1/platform/playback-pubkey": { public_key: "pk" },
  "GET /v1/platform/payments/gateways": { gateways: [{ name: "stripe", configured: true, enabled: true, order: 1 }, { name: "paypal", configured: false, enabled: false, order: 2 }] },
  "GET /v1/platform/billing/manual": { enabled: true, instructions: "Send payment then submit the id.", methods: [{ id: "easypaisa", label: "Easypaisa", account: "03001234567" }] },
  "GET /v1/platform/billing/prices": { plans: [{ plan: "pro", usd_seed_cents: 1999 }], prices: { pro: { USD: 1999, PKR: 5500 } } },
  "GET /v1/platform/billing/plan-meta": { plan_meta: { pro: { label: "Pro", description: "For growing teams" } } },
  "GET /v1/platform/payments/requests": { requests: [{ id: id(91), tenant_id: id(2), tenant_name: "Beta Films", plan: "pro", method: "easypaisa", txn_id: "TX1", sender_number: "0300", amount: 5500, currency: "PKR", status: "pending" }, { id: id(92), tenant_name: "", tenant_id: id(3), plan: "pro", method: "bank", amount: 1999, currency: "USD", status: "approved" }] },
  "GET /v1/platform/patreon": { client_id: "abc", redirect_uri: "https://console.test/v1/patreon/callback", client_secret_set: true, webhook_secret_set: false, configured: true, tier_map: { "123": "pro", default: "free" } },
  "GET /v1/platform/billing/overview": { status_counts: [{ status: "paid", count: 70, cents: 1e6 }, { status: "pending", count: 4, cents: 8000 }], revenue_by_month: months.flatMap((m, i) => [{ month: m, currency: "USD", paid_cents: 10000 * (i + 1), paid_count: i + 2 }, { month: m, currency: "PKR", paid_cents: 5500 * i, paid_count: i }]), paying_tenants_by_month: months.map((m, i) => ({ month: m, tenants: 10 + i })), estimated_monthly: { basis: "last_30d", by_currency: [{ currency: "USD", cents: 60000 }] } },
  "GET /v1/platform/billing/invoices": { invoices: Array.from({ length: 3 }, (_, i) => ({ tenant_name: "Acme Studios", plan: "pro", amount_cents: 1999, currency: "USD", gateway: "stripe", status: i ? "paid" : "failed", created_at: iso(86400 * i), paid_at: i ? iso(86400 * i) : null })) },
  "GET /v1/platform/system": { active_count: 2, queue_depth: 5, pending: 1, jobs_last_min: 3, jobs_per_min: 2.5, window_minutes: 5, workers: [{ id: "w1", hostname: "w1", pid: 4242, version: "1.4.0", started_at: iso(90000), last_heartbeat: iso(5), encoder: "nvenc", gpu: true }, { id: "w2", hostname: "w2", pid: 77, version: "1.3.9", started_at: iso(4000), last_heartbeat: iso(45) }] },
  "GET /v1/platform/system/host": { os: "linux", platform: "debian 13", uptime_secs: 200000, cpu_percent: 37.5, cpu_cores: 8, load1: 1.5, mem_total: 32e9, mem_used: 26e9, disk_total: 1e12, disk_used: 9.5e11, net_rx_bytes_s: 1e6, net_tx_bytes_s: 4e6, sampled_at: iso(1) },
  "GET /v1/platform/maintenance": { enabled: false, message: "" },
  "GET /v1/platform/public-signup": { enabled: true, overridden: false, env_default: true },
  "GET /v1/platform/require-email-verification": { enabled: true },
  "GET /v1/platform/store/settings": { abuse_ratio: 3, pow_difficulty: 18 },
  "GET /v1/platform/system/update": { current: "1.4.0", latest: "1.5.0", update_available: true, release_base: "https://releases.vostrel.io", checked_at: iso(60), apply: { state: "idle" } },
  "GET /v1/platform/changelogs": { changelogs: [{ id: id(101), version: "1.5.0", title: "Faster uploads", body: "- resumable", published: true }, { id: id(102), version: "1.6.0", title: "", body: "", published: false }] },
  "GET /v1/platform/about-sections": { sections: [{ id: id(111), title: "Overview", slug: "overview", body: "x" }, { id: id(112), title: "Limits", slug: "limits", body: "y", active: false }] },
};

const PAGES = ["dashboard", "reports", "tenants", `tenants/${id(1)}`, "users", "audit", "profiles", "storage", "workers", "edges", "plans", "payments", "patreon", "billing", "comms", "support", "notifications", "dmca", "security", "about", "changelog", "system", "updates"];

function serve() {
  const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2", ".svg": "image/svg+xml" };
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let f = path.join(dist, p);
    if (!f.startsWith(dist) || !fs.existsSync(f) || fs.statSync(f).isDirectory()) f = path.join(dist, "index.html");
    res.writeHead(200, { "Content-Type": types[path.extname(f)] ?? "application/octet-stream" });
    fs.createReadStream(f).pipe(res);
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

const failures = [];
const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium", args: CHROMIUM_ARGS });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(scaled(30_000));
  let signedIn = false;
  const writes = [];
  const asked = [];
  await context.route("**/v1/**", async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    const key = `${req.method()} ${u.pathname}`;
    asked.push(key);
    const json = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    if (key === "POST /v1/platform/auth/login") {
      const b = req.postDataJSON();
      if (!b.code) return json(401, { error: "totp_required" });
      if (b.code !== "123456") return json(401, { error: "invalid_totp" });
      signedIn = true;
      return json(200, { email: b.email, name: "Op" });
    }
    if (u.pathname.startsWith("/v1/platform/") && !signedIn) return json(401, { error: "unauthorized" });
    if (key === "POST /v1/platform/workers") return json(200, { id: id(79), label: "EU West #1", token: "tok'$(touch CANARY)`x`" });
    if (req.method() !== "GET") {
      writes.push({ key, body: req.postData() });
      return json(200, { ok: true, updated: 2 });
    }
    if (key in answers) return json(200, answers[key]);
    return json(404, { error: "not found" });
  });

  // Sign-in with a two-factor code: the guard first sends the visitor there.
  const page = await context.newPage();
  await page.goto(`${base}/platform/users`);
  await page.getByText("PLATFORM CONSOLE").first().waitFor();
  await page.waitForURL(/\/platform\/login$/);
  await page.getByLabel("Email").fill("op@vostrel.test");
  await page.getByLabel("Password").fill("secret");
  await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
  await page.getByLabel("2FA code").fill("12ab3456");
  if ((await page.getByLabel("2FA code").inputValue()) !== "123456") failures.push("2FA field keeps digits only");
  await page.screenshot({ path: path.join(artefacts, "login-2fa.png") });
  await page.getByRole("button", { name: "PLATFORM LOGIN" }).click();
  await page.waitForURL(/\/platform\/dashboard$/);

  for (const p of PAGES) {
    await page.goto(`${base}/platform/${p}`);
    // Bounded: on a busy machine a page's own refreshes can overlap and leave
    // no quiet half-second for a minute; the checks then read the page as it
    // stands after the bound (the full suite failed on this once).
    await page.waitForLoadState("networkidle", { timeout: scaled(10_000) }).catch(() => {});
    await page.waitForTimeout(400);
    const name = p.replace(/\//g, "_").replace(/[^a-z0-9_]/gi, "").slice(0, 40);
    await page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });
    if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
    await settled(page);
    const v = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations.filter((x) => x.impact === "serious" || x.impact === "critical").map((x) => `${x.id}: ${x.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`));
    for (const x of v) failures.push(`${p}: ${x}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    if (wide) failures.push(`${p}: sideways overflow`);
    const boom = await page.getByText("Something went wrong").count();
    if (boom) failures.push(`${p}: error page`);
    if ((await page.locator("body").innerText()).includes("__")) failures.push(`${p}: shows an internal name`);
  }
  // The same pages on a phone: nothing wider than the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const p of PAGES) {
    await page.goto(`${base}/platform/${p}`);
    await page.waitForLoadState("networkidle", { timeout: scaled(10_000) }).catch(() => {});
    await page.waitForTimeout(200);
    const name = p.replace(/\//g, "_").replace(/[^a-z0-9_]/gi, "").slice(0, 40);
    await page.screenshot({ path: path.join(artefacts, `${name}-phone.png`), fullPage: true });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (wide > 1) failures.push(`${p} at 390 px: ${wide}px sideways overflow`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  // Operator pages use the operator session only: no tenant session probe, no
  // tenant refresh (not even while signed out, before the sign-in).
  const tenantCalls = [...new Set(asked.filter((k) => !k.includes(" /v1/platform/")))];
  if (tenantCalls.length) failures.push(`operator pages called tenant routes: ${tenantCalls.join(", ")}`);

  // The system page's figures say what they count.
  await page.goto(`${base}/platform/system`);
  await page.getByText("w1", { exact: true }).waitFor();
  const queue = page.locator("div.rounded-lg", { has: page.getByText("Queue", { exact: true }) }).last();
  const figure = (await queue.count()) ? await queue.evaluate((el) => [...el.children].map((c) => c.textContent).join("|")) : "none";
  if (figure !== "Queue|5|jobs not yet taken by a worker") failures.push(`system queue: ${figure}`);
  // The API host's own storage node under a plain name, in the table and the capacity panel.
  await page.goto(`${base}/platform/storage`);
  await page.getByRole("cell", { name: "store-eu-1", exact: true }).waitFor();
  await page.getByText("Per-node usage").waitFor();
  if (!(await page.getByRole("cell", { name: "Parent server", exact: true }).count())) failures.push("storage: no Parent server row");
  const perNode = await page.getByText("Parent server", { exact: true }).count();
  if (perNode < 2) failures.push(`storage: the parent node is named ${perNode} times, want table and capacity`);

  // The bulk "Unbound" action sends only the selected tenants still shown.
  await page.goto(`${base}/platform/tenants`);
  await page.getByLabel("Select all shown tenants").check();
  await page.getByLabel("Plan filter").selectOption("pro");
  page.once("dialog", (d) => d.accept());
  await page.getByRole("button", { name: "Unbound", exact: true }).click();
  await page.getByText("tenants updated").waitFor();
  const bulk = writes.find((w) => w.key === "POST /v1/platform/tenants/bulk-capability");
  const ids = bulk ? JSON.parse(bulk.body).tenant_ids : null;
  if (JSON.stringify(ids) !== JSON.stringify([id(1)])) failures.push(`bulk unbound sent ${JSON.stringify(ids)}`);

  // Axe on a page's open dialog, with a screenshot.
  const dialogCheck = async (name) => {
    await settled(page);
    await page.screenshot({ path: path.join(artefacts, `${name}.png`) });
    const v = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations.filter((x) => x.impact === "serious" || x.impact === "critical").map((x) => x.id));
    for (const x of v) failures.push(`${name}: ${x}`);
  };

  // The user dialog opens from the keyboard.
  await page.goto(`${base}/platform/users`);
  await page.evaluate(axeSource);
  await page.getByRole("button", { name: "owner@acme.test" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").getByText("Ada Owner").waitFor();
  await dialogCheck("users-dialog");

  // Registering a worker shows the token once and downloads its installer.
  await page.goto(`${base}/platform/workers`);
  await page.evaluate(axeSource);
  await page.getByRole("button", { name: "Register worker" }).first().click();
  await page.getByLabel("Label").fill("EU West #1");
  await page.getByRole("dialog").getByRole("button", { name: "Register worker" }).click();
  await page.getByText("Worker provisioned").waitFor();
  // This console is built without a release key: the dialog says so before any download.
  if (!(await page.getByRole("dialog").getByRole("alert").filter({ hasText: "built without a release signing key" }).isVisible())) failures.push("no word that the installers cannot verify");
  await dialogCheck("workers-registered");
  const [dl] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download Linux installer" }).click()]);
  if (dl.suggestedFilename() !== "install-worker-eu-west-1.sh") failures.push(`installer named ${dl.suggestedFilename()}`);
  const script = fs.readFileSync(await dl.path(), "utf8");
  if (!script.includes(`TOKEN='tok'\\''$(touch CANARY)\`x\`'`)) failures.push("installer does not quote the token");

  // Keyboard: a sidebar group opens with Enter and its state is kept.
  await page.goto(`${base}/platform/dashboard`);
  const billing = page.getByRole("button", { name: "Billing" });
  await billing.focus();
  await page.keyboard.press("Enter");
  if ((await billing.getAttribute("aria-expanded")) !== "true") failures.push("sidebar group does not open from the keyboard");
  const stored = await page.evaluate(() => localStorage.getItem("vostrel.platformNav"));
  if (!stored || JSON.parse(stored).billing !== true) failures.push(`sidebar state not stored: ${stored}`);
} finally {
  await browser.close();
  server.close();
}
for (const f of failures) console.error("FAIL", f);
console.log(failures.length ? `${failures.length} failures` : `ok: ${PAGES.length} operator pages; screenshots in ${artefacts}`);
process.exit(failures.length ? 1 : 0);
