// Drives Debian's Chromium against a real vostrel-api: page titles and
// canonical links, the sign-in redirect, sign-up and sign-in with the
// session cookies and the CSRF header, a new device's sign-in through the
// security check while the account is under a guessing attack, the watch
// page's request paths, and no content-security-policy violation on any
// page. Screenshots of each page are kept under $VOSTREL_ARTEFACTS.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { CHROMIUM_ARGS, checker, expectEq, freePort, guessFromManyAddresses, playbackKey, recordStatusTexts, requireServices, scaled, stopProcess, testDatabase, until, waitHealthy } from "./support.mjs";

const env = process.env;
const bin = path.join(env.VOSTREL_TEST_BIN ?? "build/bin", "vostrel-api");
const artefacts = path.resolve(env.VOSTREL_ARTEFACTS ?? "browser-artefacts");
const chromiumPath = env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium";
fs.mkdirSync(artefacts, { recursive: true });
requireServices(env);

const db = testDatabase(env, "vostrel_browser");
const dbName = db.name;
const withDb = db.withDb;
const psql = db.admin;
const psqlDb = db.sql;
const { results, check } = checker();

let api;
let browser;
const logPath = path.join(artefacts, "vostrel-api.log");
try {
  psql(`CREATE DATABASE "${dbName}"`);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const edgeBase = "http://edge.test:8081";
  const tmp = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "webui-browser-"));
  const log = fs.openSync(logPath, "w");
  api = spawn(bin, [], {
    env: {
      PATH: env.PATH,
      VOSTREL_HTTP_ADDR: `127.0.0.1:${port}`,
      VOSTREL_DATABASE_URL: withDb(env.VOSTREL_DATABASE_URL),
      VOSTREL_ADMIN_DATABASE_URL: withDb(env.VOSTREL_ADMIN_DATABASE_URL),
      VOSTREL_REDIS_URL: env.VOSTREL_REDIS_URL,
      VOSTREL_JWT_SECRET: crypto.randomBytes(32).toString("hex"),
      VOSTREL_PLAYBACK_KEY: playbackKey(),
      VOSTREL_SECRET_KEY: crypto.randomBytes(32).toString("base64url"),
      VOSTREL_STORAGE_LOCAL_ROOT: path.join(tmp, "storage"),
      VOSTREL_UPLOAD_TMP_DIR: path.join(tmp, "uploads"),
      VOSTREL_LOG_FORMAT: "json",
      VOSTREL_EDGE_BASE_URL: edgeBase + "/",
      ASAN_OPTIONS: env.ASAN_OPTIONS ?? "detect_leaks=0",
      LSAN_OPTIONS: env.LSAN_OPTIONS ?? "",
    },
    stdio: ["ignore", log, log],
  });
  await waitHealthy(base, api, `vostrel-api (see ${logPath})`);

  // Public sign-up on, without address verification, for the sign-in test.
  psqlDb(
    `INSERT INTO platform_settings (key, value) VALUES ('platform.require_email_verification', '{"enabled":false}'), ` +
      `('platform.public_signup', '{"enabled":true}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value`,
  );

  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: CHROMIUM_ARGS,
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(scaled(30_000));
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });

  const violations = [];
  // Opens a page, waits for the network to settle, keeps a screenshot and
  // collects policy violations (reported events and console messages).
  async function visit(name, url, after) {
    const page = await context.newPage();
    const requests = [];
    const consoleCsp = [];
    page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
    page.on("console", (m) => {
      if (/Content Security Policy/i.test(m.text())) consoleCsp.push(m.text());
    });
    try {
      await page.goto(base + url, { waitUntil: "networkidle" });
      if (after) await after(page, requests);
      await page.waitForTimeout(150);
      const csp = await page.evaluate(() => window.__csp);
      for (const v of [...csp, ...consoleCsp]) violations.push(`${name}: ${v}`);
      return { page, requests };
    } finally {
      await page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: false }).catch(() => {});
      await page.close();
    }
  }

  await check("/ carries its title and canonical link", async () => {
    await visit("home", "/", async (page) => {
      expectEq(await page.title(), "Vostrel - Fast file hosting, sharing and video", "title");
      expectEq(await page.getAttribute('link[rel="canonical"]', "href"), `${edgeBase}/`, "canonical");
      await page.getByText("Built for video, fast for files").waitFor({ timeout: scaled(5000) });
    });
  });

  await check("/pricing carries its title and canonical link", async () => {
    await visit("pricing", "/pricing", async (page) => {
      expectEq(await page.title(), "Pricing - Vostrel", "title");
      expectEq(await page.getAttribute('link[rel="canonical"]', "href"), `${edgeBase}/pricing`, "canonical");
      await page.getByText("Simple, transparent plans.").waitFor({ timeout: scaled(5000) });
    });
  });

  await check("/app/... without a session lands on /login?next=…", async () => {
    await visit("login-redirect", "/app/billing?x=1", async (page) => {
      await page.waitForURL((u) => u.pathname === "/login", { timeout: scaled(5000) });
      expectEq(new URL(page.url()).search, "?next=%2Fapp%2Fbilling%3Fx%3D1", "query");
      await page.getByRole("button", { name: "AUTHENTICATE" }).waitFor({ timeout: scaled(5000) });
    });
    // The guard sees /app/usage first; its own redirect runs after sign-in.
    await visit("usage-redirect", "/usage", async (page) => {
      await page.waitForURL((u) => u.pathname === "/login", { timeout: scaled(5000) });
      expectEq(new URL(page.url()).search, "?next=%2Fapp%2Fusage", "query");
    });
  });

  await check("the operator area sends visitors to the operator sign-in", async () => {
    await visit("platform-redirect", "/platform/tenants?x=1", async (page) => {
      await page.waitForURL((u) => u.pathname === "/platform/login", { timeout: scaled(10_000) });
      // No return path is remembered.
      expectEq(new URL(page.url()).search, "", "query");
      if (await page.getByText("Tenants", { exact: true }).count()) throw new Error("the operator page rendered");
      await page.getByRole("button", { name: "PLATFORM LOGIN" }).waitFor({ timeout: scaled(5000) });
      if (/PLATFORMLOGINPAGE|PlatformLoginPage/.test(await page.locator("body").innerText())) throw new Error("an internal name is shown");
    });
  });

  await check("unknown paths show the not-found page", async () => {
    await visit("not-found", "/nope", async (page) => {
      await page.getByText("Page not found").waitFor({ timeout: scaled(5000) });
    });
    await visit("not-found-app", "/app/nope", async (page, requests) => {
      await page.getByText("Page not found").waitFor({ timeout: scaled(5000) });
      if (page.url().includes("/login")) throw new Error("the sign-in guard ran");
      void requests;
    });
  });

  await check("sign-in pages render", async () => {
    await visit("login", "/login", async (page) => page.getByText("Create an account").waitFor({ timeout: scaled(5000) }));
    await visit("signup", "/signup");
    await visit("verify", "/verify", async (page) => page.getByText("LINK INVALID").waitFor({ timeout: scaled(5000) }));
    await visit("forgot-password", "/forgot-password", async (page) => page.getByText("SEND RESET LINK").waitFor({ timeout: scaled(5000) }));
    await visit("reset-password", "/reset-password", async (page) => page.getByText("RESET PASSWORD").first().waitFor({ timeout: scaled(5000) }));
  });

  await check("a watch link by id makes no call", async () => {
    await visit("watch-by-id", "/watch/0F8FAD5B-D9CB-469F-A165-70867728950E", async (page, requests) => {
      await page.getByText("This video can only be opened by its share link, not its id.").waitFor({ timeout: scaled(5000) });
      const calls = requests.filter((r) => r.url.includes("/v1/public/watch/"));
      expectEq(calls.length, 0, "playback calls");
    });
  });

  await check("a crafted watch slug stays one path segment", async () => {
    await visit("watch-crafted", "/watch/..%2F..%2Fauth%2Flogout", async (page, requests) => {
      await until(() => requests.some((r) => r.url.includes("/playback")), 20_000, "no playback call");
      await page.getByText("not found").waitFor({ timeout: scaled(10_000) }).catch(() => {});
      const v1 = requests.filter((r) => new URL(r.url).pathname.startsWith("/v1/")).map((r) => `${r.method} ${new URL(r.url).pathname}`);
      if (!v1.includes("POST /v1/public/watch/..%2F..%2Fauth%2Flogout/playback")) throw new Error(`playback call not seen: ${v1}`);
      if (v1.some((r) => r.includes("/logout"))) throw new Error(`reached the sign-out route: ${v1}`);
    });
  });

  await check("the player page loads its chunk", async () => {
    await visit("watch", "/watch/some-slug", async (page, requests) => {
      await until(() => requests.some((r) => r.url.includes("/playback")), 20_000, "no playback call");
      if (!requests.some((r) => /\/assets\/shaka-[^/]+\.js$/.test(r.url))) throw new Error("player library not loaded");
      await page.locator("video").first().waitFor({ state: "attached", timeout: scaled(5000) });
    });
  });

  await check("sign-in sets the session cookies and writes carry X-CSRF-Token", async () => {
    const email = `browser-${process.pid}@example.com`;
    const password = "correct horse battery";
    const page = await context.newPage();
    const requests = [];
    page.on("request", (r) => requests.push(r));
    try {
      // Sign up through the page (address verification switched off).
      await page.goto(base + "/signup", { waitUntil: "networkidle" });
      await page.getByLabel("Brand / workspace name").fill("Browser Test Studio");
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("WhatsApp (emergency contact)").fill("+44 7700-900123");
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: "CREATE ACCOUNT" }).click();
      await page.getByText("ACCOUNT CREATED").waitFor({ timeout: scaled(10_000) });
      const signup = requests.find((r) => r.url().endsWith("/v1/auth/signup"));
      expectEq(JSON.parse(signup.postData()).whatsapp, "447700900123", "whatsapp digits");

      await page.goto(base + "/login?next=%2Fapp%2Fjobs", { waitUntil: "networkidle" });
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: "AUTHENTICATE" }).click();
      await page.waitForURL((u) => u.pathname === "/app/jobs", { timeout: scaled(10_000) });
      await page.getByText("Transcode jobs is not enabled on your plan.").waitFor({ timeout: scaled(10_000) });
      const cookies = Object.fromEntries((await context.cookies()).map((c) => [c.name, c]));
      for (const n of ["vl_access", "vl_refresh", "vl_csrf"]) if (!cookies[n]) throw new Error(`no ${n} cookie`);
      if (!cookies.vl_access.httpOnly) throw new Error("vl_access is readable by scripts");
      await page.screenshot({ path: path.join(artefacts, "signed-in.png") });
      const me = requests.filter((r) => r.url().endsWith("/v1/me") && r.method() === "GET");
      if (me.length === 0) throw new Error("no session load after sign-in");
      if (me.some((r) => r.headers()["x-csrf-token"] !== undefined)) throw new Error("a GET carried X-CSRF-Token");

      // A write: signing out posts with the CSRF cookie's value.
      requests.length = 0;
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.waitForURL((u) => u.pathname === "/login", { timeout: scaled(10_000) });
      const logout = requests.find((r) => r.url().endsWith("/v1/auth/logout"));
      if (!logout) throw new Error("no sign-out call");
      expectEq(logout.headers()["x-csrf-token"], decodeURIComponent(cookies.vl_csrf.value), "X-CSRF-Token");
    } finally {
      await page.close();
    }
  });

  // After the check above: the account exists, and this context is its
  // device (it holds the vl_device cookie of that sign-in).
  await check("under a guessing attack a new device passes the security check and gets in; the known one is not asked", async () => {
    const email = `browser-${process.pid}@example.com`;
    const password = "correct horse battery";
    await guessFromManyAddresses(base + "/v1/auth/login", email, "198.51.100");
    const signIn = async (ctx) => {
      const page = await ctx.newPage();
      const logins = [];
      page.on("response", async (r) => {
        if (r.url().endsWith("/v1/auth/login")) logins.push({ status: r.status(), sent: JSON.parse(r.request().postData() ?? "{}"), body: await r.json().catch(() => null) });
      });
      try {
        await page.goto(base + "/login?next=%2Fapp%2Fjobs", { waitUntil: "networkidle" });
        await page.getByLabel("Email").fill(email);
        await page.getByLabel("Password").fill(password);
        await page.getByRole("button", { name: "AUTHENTICATE" }).click();
        await page.waitForURL((u) => u.pathname === "/app/jobs", { timeout: scaled(90_000) });
        await until(() => logins.length > 0 && logins[logins.length - 1].status === 200, 5000, "no answered sign-in");
        return { logins, notes: await page.evaluate(() => window.__statusTexts ?? []) };
      } finally {
        await page.close();
      }
    };

    const phone = await browser.newContext({ viewport: { width: 390, height: 844 } });
    phone.setDefaultTimeout(scaled(30_000));
    await recordStatusTexts(phone);
    try {
      const { logins, notes } = await signIn(phone);
      expectEq(logins.map((l) => l.status).join(","), "429,200", "sign-in answers");
      expectEq(logins[0].body?.error, "challenge_required", "first answer");
      expectEq(logins[1].sent.challenge, logins[0].body.challenge.nonce, "the challenge sent back");
      if (typeof logins[1].sent.counter !== "number") throw new Error("no counter sent");
      if (!notes.some((t) => t.includes("your browser is running a short security check"))) throw new Error(`no note of the check: ${JSON.stringify(notes)}`);
      if (!(await phone.cookies()).some((c) => c.name === "vl_device")) throw new Error("the new device was not remembered");
    } finally {
      await phone.close();
    }

    const { logins } = await signIn(context);
    expectEq(logins.map((l) => l.status).join(","), "200", "the known device's sign-in");
    if (logins[0].sent.challenge !== undefined) throw new Error("the known device sent a challenge");
    // Signed out again for the checks after this one; the device stays known.
    for (const name of ["vl_access", "vl_refresh", "vl_csrf"]) await context.clearCookies({ name });
  });

  await check("the public pages fit a desktop and a phone screen", async () => {
    const wide = [];
    for (const [w, h] of [[1280, 800], [390, 844]]) {
      const page = await context.newPage();
      try {
        await page.setViewportSize({ width: w, height: h });
        for (const url of ["/", "/pricing", "/login", "/signup", "/verify", "/forgot-password", "/reset-password", "/nope", "/platform/login", "/watch/some-slug"]) {
          await page.goto(base + url, { waitUntil: "networkidle" });
          await page.waitForTimeout(150);
          const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (over > 1) wide.push(`${url} at ${w} px: ${over}px sideways overflow`);
        }
      } finally {
        await page.close();
      }
    }
    if (wide.length) throw new Error(wide.join("; "));
  });

  await check("no content security policy violation on any page", async () => {
    if (violations.length) throw new Error(violations.join("; "));
  });
} catch (e) {
  results.push(["set-up", e]);
  console.log(`FAIL  set-up: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProcess(api);
  try {
    psql(`DROP DATABASE IF EXISTS "${dbName}" WITH (FORCE)`);
  } catch (e) {
    console.log(`note: ${e.message}`);
  }
}

const failed = results.filter(([, e]) => e).length;
if (failed) console.log(`server log: ${logPath}`);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
