// Drives Debian's Chromium over the file store's landing pages.
// Input: a JSON file {"cases": [...], "dir": folder for screenshots and
// downloads}; each case {"name", "url", "password"?: text to unlock with,
// "no_subtle"?: hide crypto.subtle so the page's own SHA-256 must serve,
// "reload"?: reload the page after the unlock, "download"?: click the
// download button and save the file}. Output: one
// line "RESULT <json>" with, per case, the page's status, CSP header, the
// download link, the notes shown, the saved file's path, and whether the
// script's SHA-256 matched a known digest.
import fs from "node:fs";
import path from "node:path";

const src = process.env.VOSTREL_SOURCE_DIR ?? ".";
const { chromium } = await import(path.join(src, "webui/node_modules/playwright-core/index.mjs"));
// Bounds stretched by the harness's time scale (VOSTREL_TEST_TIME_SCALE).
const { scaled } = await import(path.join(src, "webui/tests/browser/support.mjs"));
const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

const browser = await chromium.launch({
  executablePath: process.env.VOSTREL_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const results = [];
for (const c of input.cases) {
  const ctx = await browser.newContext({ acceptDownloads: true, viewport: { width: 1000, height: 900 } });
  if (c.no_subtle) {
    await ctx.addInitScript(() => {
      Object.defineProperty(window.crypto, "subtle", { value: undefined, configurable: true });
    });
  }
  ctx.setDefaultTimeout(scaled(30000));
  const page = await ctx.newPage();
  const out = { name: c.name, errors: [] };
  page.on("pageerror", (e) => out.errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") out.errors.push(m.text()); });
  try {
    const resp = await page.goto(c.url, { waitUntil: "load", timeout: scaled(20000) });
    out.status = resp.status();
    out.csp = resp.headers()["content-security-policy"] ?? "";
    out.title = await page.title();
    if (c.password !== undefined) {
      await page.fill("input[name=password]", c.password);
      const [r] = await Promise.all([page.waitForNavigation({ timeout: scaled(20000) }), page.click("form.unlock button")]);
      out.unlock_status = r ? r.status() : 0;
      out.notice = (await page.locator(".notice").allTextContents()).join(" | ");
      if (c.reload) {
        // A reload of the unlocked page: what the browser sends again, and whether it stays unlocked.
        const rr = await page.reload({ waitUntil: "load", timeout: scaled(20000) });
        out.reload_method = rr ? rr.request().method() : "";
        out.reload_status = rr ? rr.status() : 0;
      }
    }
    if (c.challenge) {
      await page.waitForFunction(() => document.getElementById("dl").getAttribute("aria-disabled") === "false" ||
                                       document.getElementById("note").textContent.startsWith("Could"),
                                 null, { timeout: scaled(60000) });
      out.note = await page.locator("#note").textContent();
      out.js_sha_ok = await page.evaluate(() => {
        const d = window.vostrelSHA256(new TextEncoder().encode("abc"));
        return Array.from(d).map((b) => b.toString(16).padStart(2, "0")).join("") ===
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
      });
    }
    out.href = (await page.locator("#dl").count()) ? (await page.locator("#dl").getAttribute("href")) ?? "" : "";
    out.label = (await page.locator("#dl").count()) ? await page.locator("#dl").textContent() : "";
    if (c.screenshot) await page.screenshot({ path: path.join(input.dir, c.name.replace(/\W+/g, "_") + ".png"), fullPage: true });
    if (c.download && out.href) {
      const [dl] = await Promise.all([page.waitForEvent("download", { timeout: scaled(20000) }), page.click("#dl")]);
      const file = path.join(input.dir, "dl-" + c.name.replace(/\W+/g, "_"));
      await dl.saveAs(file);
      out.saved = file;
      out.suggested = dl.suggestedFilename();
    }
  } catch (e) {
    out.errors.push(String(e));
  }
  results.push(out);
  await ctx.close();
}
await browser.close();
console.log("RESULT " + JSON.stringify({ results }));
