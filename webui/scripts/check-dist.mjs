// Checks a console build: the document and its placeholders, the four module
// preloads, the two font preloads, and the chunk layout (one chunk per lazy page, library chunks,
// shared modules of lazy pages in chunks of their own, nothing in the first load but the entry
// and the preloaded chunks).
import fs from "node:fs";
import path from "node:path";

import { PAGE_CHUNKS, SHARED_MODULES } from "./chunks.mjs";

export const LAZY_PAGES = Object.values(PAGE_CHUNKS);
export const PRELOADS = ["runtime", "motion", "react", "router"];

export const PLACEHOLDERS = [
  `<title>Vostrel - Fast file hosting, sharing and video</title>`,
  `<meta name="description" content="Vostrel is a fast platform to upload, host, share, and stream files and video." />`,
  `<meta property="og:title" content="Vostrel" />`,
  `<meta property="og:description" content="Upload, host, share, and stream files and video on one fast platform." />`,
];

const HASHED = (name, ext) => new RegExp(`^assets/${name}-[A-Za-z0-9_-]{6,}\\.${ext}$`);

export function checkDist(out, manifestPath, root) {
  const problems = [];
  const need = (ok, msg) => ok || problems.push(msg);
  const html = fs.readFileSync(path.join(out, "index.html"), "utf8");

  need(/<html lang="en"/.test(html), 'document is not lang="en"');
  need(html.includes('<meta charset="UTF-8" />'), "no UTF-8 charset");
  need(html.includes('<meta name="viewport" content="width=device-width, initial-scale=1.0" />'), "no viewport");
  need(/<link rel="icon" type="image\/svg\+xml" href="data:image\/svg\+xml,[^"]*%239fe737/.test(html), "no inline SVG favicon in #9fe737");
  for (const p of PLACEHOLDERS) need(html.split(p).length === 2, `placeholder missing or repeated: ${p}`);
  need(html.includes('<meta property="og:type" content="website" />'), "no og:type");
  need(html.includes('<meta name="twitter:card" content="summary_large_image" />'), "no card type");
  need(/<div id="root"><\/div>/.test(html), "no empty root element");
  need(!/<script(?![^>]*\bsrc=)[^>]*>/.test(html), "inline script in the document");

  const scripts = [...html.matchAll(/<script type="module"[^>]*src="\/([^"]+)"/g)].map((m) => m[1]);
  need(scripts.length === 1 && HASHED("index", "js").test(scripts[0]), `expected one module script assets/index-*.js, got ${scripts}`);
  const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*href="\/([^"]+)"/g)].map((m) => m[1]);
  need(preloads.length === PRELOADS.length, `expected ${PRELOADS.length} module preloads, got ${preloads.length}`);
  for (const n of PRELOADS) need(preloads.some((f) => HASHED(n, "js").test(f)), `no module preload of the ${n} chunk`);
  const sheets = [...html.matchAll(/<link rel="stylesheet"[^>]*href="\/([^"]+)"/g)].map((m) => m[1]);
  need(sheets.length === 1 && HASHED("index", "css").test(sheets[0]), "expected one stylesheet assets/index-*.css");

  const fonts = [...html.matchAll(/<link rel="preload" href="\/([^"]+)" as="font" type="font\/woff2" crossorigin>/g)].map((m) => m[1]);
  need(fonts.length === 2 && /^assets\/inter-latin-wght-normal-/.test(fonts[0]) && /^assets\/jetbrains-mono-latin-400-normal-/.test(fonts[1]),
    `expected preloads of the Latin Inter and monospace 400 faces, got ${fonts}`);

  for (const f of [...scripts, ...preloads, ...sheets, ...fonts]) need(fs.existsSync(path.join(out, f)), `missing file ${f}`);

  const files = fs.readdirSync(path.join(out, "assets")).map((f) => "assets/" + f);
  const has = (name, ext = "js") => files.some((f) => HASHED(name, ext).test(f));
  for (const n of LAZY_PAGES) need(has(n), `no chunk for lazy page ${n}`);
  need(has("shaka") && has("shaka", "css"), "no player library chunk with its stylesheet");
  need(files.filter((f) => /^assets\/inter-.*-wght-normal-[A-Za-z0-9_-]+\.woff2$/.test(f)).length === 7, "expected seven Inter subsets");
  for (const w of ["400", "500", "700"]) need(files.some((f) => new RegExp(`^assets/jetbrains-mono-latin-${w}-normal-`).test(f)), `no monospace weight ${w}`);
  for (const f of files) need(/-[A-Za-z0-9_-]{6,}\.[a-z0-9]+$/.test(f), `asset without content hash: ${f}`);

  // From the manifest: lazy pages are dynamic entries, shared modules of
  // lazy pages sit in their own chunks, and the entry does not pull in the
  // table or player libraries.
  const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
  for (const [src, ent] of Object.entries(manifest)) {
    const page = PAGE_CHUNKS[src];
    if (page) need(ent.isDynamicEntry === true && HASHED(page, "js").test(ent.file), `${src} is not a lazy chunk ${page} of its own`);
    const shared = SHARED_MODULES[src];
    if (shared) need(HASHED(shared, "js").test(ent.file), `${src} is not in a chunk named ${shared}`);
  }
  const entry = manifest["index.html"];
  need(entry && entry.isEntry, "no entry in the manifest");
  if (entry) {
    const imported = (entry.imports ?? []).map((k) => manifest[k]?.file ?? k);
    need(!imported.some((f) => /assets\/(table|shaka)-/.test(f)), "entry chunk imports the table or player library statically");
    // The first load is the entry and what it imports statically, at any
    // depth: exactly the preloaded chunks, no lazy page or its modules.
    const first = new Set();
    const walk = (k) => {
      if (first.has(k)) return;
      first.add(k);
      for (const i of manifest[k]?.imports ?? []) walk(i);
    };
    for (const k of entry.imports ?? []) walk(k);
    for (const k of first) {
      const f = manifest[k]?.file ?? k;
      need(PRELOADS.some((n) => HASHED(n, "js").test(f)), `the first load takes ${f}, which is not one of the preloaded chunks`);
    }
  }
  void root;
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = path.resolve(process.argv[2] ?? "dist");
  const problems = checkDist(out, process.argv[3] ?? path.join(path.dirname(out), "manifest.json"));
  for (const p of problems) console.error(p);
  process.exit(problems.length ? 1 : 0);
}
