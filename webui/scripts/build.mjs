// Builds the console into the given folder, moves the build manifest beside
// it (it is not served), checks the result and writes a gzip copy beside
// each text file ("name.gz"), which the server sends to clients that take
// gzip. Usage: node build.mjs OUTDIR
import { build } from "vite";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { checkDist } from "./check-dist.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.resolve(process.argv[2] ?? path.join(root, "dist"));
process.env.VOSTREL_WEBUI_OUT = out;

await build({ root, logLevel: "warn", configFile: path.join(root, "vite.config.ts") });

const manifest = path.join(out, ".vite", "manifest.json");
const kept = path.join(path.dirname(out), "manifest.json");
fs.renameSync(manifest, kept);
fs.rmSync(path.join(out, ".vite"), { recursive: true, force: true });

const problems = checkDist(out, kept, root);
// The node installers embed the release key: a build given one must carry it.
const releaseKey = process.env.VITE_RELEASE_PUBKEY ?? "";
if (releaseKey !== "") {
  const assets = path.join(out, "assets");
  const carried = fs.readdirSync(assets).some((f) => f.endsWith(".js") && fs.readFileSync(path.join(assets, f), "utf8").includes(JSON.stringify(releaseKey)));
  if (!carried) problems.push("no script carries the release key given in VITE_RELEASE_PUBKEY");
}
if (problems.length) {
  for (const p of problems) console.error("console build: " + p);
  process.exit(1);
}

// Fonts and images are compressed already; a copy that saves little is not kept.
for (const f of fs.readdirSync(out, { recursive: true })) {
  const file = path.join(out, f);
  if (!/\.(js|css|html|svg|json|txt)$/.test(f) || !fs.statSync(file).isFile()) continue;
  const body = fs.readFileSync(file);
  const gz = zlib.gzipSync(body, { level: 9 });
  if (gz.length < body.length * 0.9) fs.writeFileSync(file + ".gz", gz);
}
