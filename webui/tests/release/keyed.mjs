// The release key from configure time to a node's install. A console build
// of its own (tests/webui/keyed) is configured with a release key and built:
// it must carry that key, take it from the environment too, and refuse a
// malformed one. Then scripts/release signs stand-in programs with the
// matching secret, and the installers of that console install from the
// result in a scratch root exactly as on a node, refusing what the key did
// not sign. Leaves the keyed console, its key and the release in
// $VOSTREL_KEYED_DIR for webui_operator_live.
//   needs $VOSTREL_TEST_BIN (vostrel-release) and $VOSTREL_SOURCE_DIR
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { transformWithEsbuild } from "vite";
import { checker, expectEq } from "../browser/support.mjs";
import { scratchRoot } from "../scratch-root.mjs";

const env = process.env;
const source = path.resolve(env.VOSTREL_SOURCE_DIR ?? "..");
const bin = path.resolve(env.VOSTREL_TEST_BIN ?? "../build/test/bin");
const keyed = path.resolve(env.VOSTREL_KEYED_DIR ?? "../build/test/webui-keyed");
const build = path.join(keyed, "build");
const tool = path.join(bin, "vostrel-release");
const tmp = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? os.tmpdir(), "keyed-"));
const toolEnv = { ...env, ASAN_OPTIONS: env.ASAN_OPTIONS ?? "detect_leaks=0" };
const { results, check } = checker();

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", env: toolEnv, ...opts });
  if (r.error) throw r.error;
  return r;
}
function mustRun(cmd, args, opts = {}) {
  const r = run(cmd, args, opts);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}
const configure = (dir, args, extraEnv = {}) =>
  run("cmake", ["-S", path.join(source, "tests/webui/keyed"), "-B", dir, "-G", "Ninja", `-DVOSTREL_SOURCE_DIR=${source}`, ...args], { env: { ...toolEnv, ...extraEnv } });
const cacheValue = (dir, name) => (fs.readFileSync(path.join(dir, "CMakeCache.txt"), "utf8").match(new RegExp(`^${name}:STRING=(.*)$`, "m")) ?? [])[1];

// One key pair per build folder, so a re-run rebuilds the console only when
// its sources change.
fs.mkdirSync(keyed, { recursive: true });
const secret = path.join(keyed, "release.key");
const pubFile = path.join(keyed, "release.pub");
if (!fs.existsSync(secret) || !fs.existsSync(pubFile)) {
  fs.writeFileSync(pubFile, mustRun(tool, ["keygen", "--secret-out", secret]));
}
const pub = fs.readFileSync(pubFile, "utf8").trim();
const dist = path.join(build, "webui", "dist");

try {
  await check("the console configured with a key is built carrying it", async () => {
    const c = configure(build, [`-DVOSTREL_RELEASE_PUBKEY=${pub}`]);
    if (c.status !== 0) throw new Error(c.stdout + c.stderr);
    expectEq(cacheValue(build, "VOSTREL_RELEASE_PUBKEY"), pub, "cached key");
    mustRun("cmake", ["--build", build, "--target", "webui_console"]);
    const assets = path.join(dist, "assets");
    const carrying = fs.readdirSync(assets).filter((f) => f.endsWith(".js") && fs.readFileSync(path.join(assets, f), "utf8").includes(JSON.stringify(pub)));
    if (!carrying.some((f) => f.startsWith("installers-"))) throw new Error(`the installers chunk lacks the key; carried by: ${carrying.join(", ") || "none"}`);
  });

  await check("the key comes from the environment, and a malformed one stops the configure", async () => {
    const other = crypto.generateKeyPairSync("ed25519").publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
    const fromEnv = path.join(tmp, "env");
    const c = configure(fromEnv, [], { VOSTREL_RELEASE_PUBKEY: other });
    if (c.status !== 0) throw new Error(c.stdout + c.stderr);
    expectEq(cacheValue(fromEnv, "VOSTREL_RELEASE_PUBKEY"), other, "cached key");
    expectEq(fs.readFileSync(path.join(fromEnv, "webui", "release.txt"), "utf8").split("\n")[0], other, "key the console build is given");
    for (const bad of ["c2hvcnQ=", `${pub.slice(0, -1)}'$(id)`, `${pub}\n${pub}`]) {
      const b = configure(path.join(tmp, "bad"), [`-DVOSTREL_RELEASE_PUBKEY=${bad}`]);
      if (b.status === 0) throw new Error(`configured with ${JSON.stringify(bad)}`);
      if (!b.stderr.includes("VOSTREL_RELEASE_PUBKEY is not a base64 Ed25519 public key")) throw new Error(b.stderr);
      fs.rmSync(path.join(tmp, "bad"), { recursive: true, force: true });
    }
  });

  // The installers as that console generates them, from the module's source.
  const { code } = await transformWithEsbuild(fs.readFileSync(path.join(source, "webui/src/lib/installers.ts"), "utf8"), "installers.ts", { loader: "ts", format: "esm" });
  const inst = await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
  const settings = { releaseBase: "https://releases.test", releasePubKey: pub };

  // Stand-in programs, released by the real script.
  const stand = path.join(tmp, "bin");
  fs.mkdirSync(stand);
  const programs = ["vostrel-worker", "vostrel-edge", "vostrel-store", "packager"];
  for (const p of programs) fs.writeFileSync(path.join(stand, p), `#!/bin/sh\necho stand-in ${p}\n`, { mode: 0o755 });
  fs.symlinkSync(tool, path.join(stand, "vostrel-release"));
  const release = (out, key) => mustRun("bash", [path.join(source, "scripts/release"), "--key", key, "--version", "1.2.3", "--out", out, "--bin-dir", stand, "--programs", programs.join(" ")]);
  const rel = path.join(keyed, "release");
  fs.rmSync(rel, { recursive: true, force: true });
  const listed = release(rel, secret).trim().split("\n");

  await check("scripts/release publishes every program signed and a signed SHA256SUMS over the release", async () => {
    const names = fs.readdirSync(rel).sort();
    const want = ["SHA256SUMS", "SHA256SUMS.sig", "latest.txt", "vostrel-1.2.3-linux-amd64.manifest.json", "vostrel-1.2.3-linux-amd64.sig", "vostrel-1.2.3-linux-amd64.tar.gz", ...programs.flatMap((p) => [`${p}-linux-amd64`, `${p}-linux-amd64.sig`])].sort();
    expectEq(JSON.stringify(names), JSON.stringify(want), "release files");
    expectEq(JSON.stringify(listed.map((f) => path.basename(f)).sort()), JSON.stringify(want), "files the script names");
    const sums = fs.readFileSync(path.join(rel, "SHA256SUMS"), "utf8");
    const lines = sums.trimEnd().split("\n");
    expectEq(JSON.stringify(lines.map((l) => l.slice(66))), JSON.stringify(want.filter((n) => !n.startsWith("SHA256SUMS"))), "listed names");
    for (const l of lines) {
      const [hash, name] = [l.slice(0, 64), l.slice(66)];
      expectEq(l[64] + l[65], "  ", `separator of ${name}`);
      expectEq(hash, crypto.createHash("sha256").update(fs.readFileSync(path.join(rel, name))).digest("hex"), `hash of ${name}`);
    }
    // The very commands the installers run, with the key they embed.
    const pem = path.join(tmp, "release.pub");
    fs.writeFileSync(pem, inst.releaseKeyPem(pub));
    for (const f of ["SHA256SUMS", ...programs.map((p) => `${p}-linux-amd64`)]) {
      mustRun("openssl", ["pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-in", path.join(rel, f), "-sigfile", path.join(rel, `${f}.sig`)]);
    }
    if (fs.readdirSync(rel, { withFileTypes: true }).some((e) => e.name.startsWith(".publish"))) throw new Error("the publishing folder was left behind");
  });

  await check("a worker and an edge install from the release, the packager checked against the signed list", async () => {
    const s = scratchRoot({}, { served: rel });
    try {
      const r = await s.run(inst.workerShellInstaller({ label: "eu-1", token: "tok'en" }, settings), { VOSTREL_BROKER_URL: "https://api.test" });
      expectEq(r.status, 0, `worker install: ${r.stdout}${r.stderr}`);
      expectEq(s.read("usr/local/bin/vostrel-worker"), "#!/bin/sh\necho stand-in vostrel-worker\n", "installed worker");
      expectEq(s.read("usr/local/bin/packager"), "#!/bin/sh\necho stand-in packager\n", "installed packager");
      if (!s.fetched().includes("https://releases.test/packager-linux-amd64\n")) throw new Error(`packager not fetched from the release host:\n${s.fetched()}`);
      if (!r.stdout.includes("✓ packager installed")) throw new Error(r.stdout);
      // The stand-in curl serves by file name: "healthz" is the started edge answering.
      fs.writeFileSync(path.join(rel, "healthz"), '{"status":"ok"}');
      let e;
      try {
        e = await s.run(inst.edgeShellInstaller({ label: "edge-1", token: "t", brokerUrl: "https://api.test", publicKey: "pk", baseUrl: "https://edge.test" }, settings));
      } finally {
        fs.rmSync(path.join(rel, "healthz"), { force: true });
      }
      expectEq(e.status, 0, `edge install: ${e.stdout}${e.stderr}`);
      expectEq(s.read("usr/local/bin/vostrel-edge"), "#!/bin/sh\necho stand-in vostrel-edge\n", "installed edge");
    } finally {
      s.done();
    }
  });

  await check("a release signed by another key, or a packager changed after release, is refused", async () => {
    const otherKey = path.join(tmp, "other.key");
    mustRun(tool, ["keygen", "--secret-out", otherKey]);
    const forged = path.join(tmp, "forged");
    release(forged, otherKey);
    const s = scratchRoot({}, { served: forged });
    try {
      const r = await s.run(inst.workerShellInstaller({ label: "w", token: "t" }, settings));
      expectEq(r.status, 1, "exit of the forged install");
      if (!r.stderr.includes("the checksum list signature did not verify") || !r.stderr.includes("✗ signature FAILED - refusing to install")) throw new Error(r.stderr);
      if (s.exists("usr/local/bin/vostrel-worker") || s.exists("usr/local/bin/packager")) throw new Error("installed from a forged release");
    } finally {
      s.done();
    }
    const swapped = path.join(tmp, "swapped");
    fs.cpSync(rel, swapped, { recursive: true });
    fs.writeFileSync(path.join(swapped, "packager-linux-amd64"), "#!/bin/sh\necho not the released one\n");
    const t = scratchRoot({}, { served: swapped });
    try {
      const r = await t.run(inst.workerShellInstaller({ label: "w", token: "t" }, settings));
      expectEq(r.status, 0, `install beside a swapped packager: ${r.stderr}`);
      if (!r.stderr.includes("its SHA-256 does not match the signed checksum list")) throw new Error(r.stderr);
      if (t.exists("usr/local/bin/packager")) throw new Error("installed a packager that is not the released one");
      expectEq(t.read("usr/local/bin/vostrel-worker"), "#!/bin/sh\necho stand-in vostrel-worker\n", "installed worker");
    } finally {
      t.done();
    }
  });
} catch (e) {
  results.push(["set-up", e]);
  console.log(`FAIL  set-up: ${e && e.message ? e.message : e}`);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
const failed = results.filter(([, e]) => e);
console.log(`${results.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
