// tus-js-client in Debian's Chromium on a page of another origin than the
// upload endpoint, which is named without its trailing slash: the browser's
// CORS checks (preflight without credentials, exposed Location and
// Upload-Offset) decide whether the upload works. Prints "RESULT <json>".
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const [modules, endpoint, token] = process.argv.slice(2);
const src = process.env.VOSTREL_SOURCE_DIR ?? ".";
const { chromium } = await import(path.join(src, "webui/node_modules/playwright-core/index.mjs"));
const tusJs = fs.readFileSync(path.join(modules, "tus-js-client/dist/tus.min.js"));

const page = `<!doctype html><html><head><meta charset="utf-8"><script src="/tus.js"></script></head><body></body></html>`;
const server = http.createServer((req, res) => {
  if (req.url === "/tus.js") {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    return res.end(tusJs);
  }
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end(page);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
// "localhost" against an endpoint on 127.0.0.1: another origin.
const origin = `http://localhost:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run"],
});
let result;
try {
  const p = await browser.newPage();
  await p.goto(origin + "/");
  result = await p.evaluate(async ({ endpoint, token }) => {
    const bytes = new Uint8Array(300 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    return await new Promise((resolve) => {
      const up = new tus.Upload(new Blob([bytes]), {
        endpoint,
        chunkSize: 128 * 1024,
        retryDelays: [],
        headers: { Authorization: "Bearer " + token },
        metadata: { filename: "browser.bin", filetype: "application/octet-stream" },
        onError: (e) => resolve({ ok: false, error: String(e && e.message ? e.message : e) }),
        onSuccess: () => resolve({ ok: true, url: up.url, size: bytes.length }),
      });
      up.start();
    });
  }, { endpoint, token });
  result.origin = origin;
} catch (e) {
  result = { ok: false, error: String(e) };
} finally {
  await browser.close();
  server.close();
}
console.log("RESULT " + JSON.stringify(result));
