// A first scripts/dev never sits silent while it builds: with stand-in cmake
// and ninja (a build with one long silent step, then a failure), its output
// shows the build's "[n/N]" line and the time at least every 10 s, piped and
// on a terminal (redrawn in place there), and a failed build ends the run
// with the build's own message and nothing left running. After a build that
// succeeds, an SRT port taken over UDP is refused before anything starts.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import path from "node:path";

const env = process.env;
const src = path.resolve(env.VOSTREL_SOURCE_DIR ?? ".");
const scratch = fs.mkdtempSync(path.join(env.VOSTREL_TEST_TMP ?? "/tmp", "dev-progress-"));
fs.chmodSync(scratch, 0o755);
const tools = path.join(scratch, "tools");
fs.mkdirSync(tools);

// cmake writes the build file; ninja reports a step, stays silent for 14 s
// (one long compile), reports two more and fails.
fs.writeFileSync(
  path.join(tools, "cmake"),
  `#!/usr/bin/env bash
b=; while [ $# -gt 0 ]; do [ "$1" = -B ] && b=$2; shift; done
echo "-- Configuring"; sleep 2; mkdir -p "$b"; : > "$b/build.ninja"; echo "-- Generating done"
`,
  { mode: 0o755 },
);
fs.writeFileSync(
  path.join(tools, "ninja"),
  `#!/usr/bin/env bash
if [ -n "$STAND_IN_BUILD_OK" ]; then
  b=; while [ $# -gt 0 ]; do [ "$1" = -C ] && b=$2; shift; done
  mkdir -p "$b/bin"
  for p in vostrel-api vostrel-worker vostrel-edge vostrel-live vostrel-store vostrel-cli packager vostrel-release; do printf '#!/bin/sh\\nexit 0\\n' > "$b/bin/$p"; chmod +x "$b/bin/$p"; done
  echo "[1/1] Linking CXX executable packager"; exit 0
fi
echo "[1/4] Building CXX object big.o"; sleep 14
echo "[2/4] Building CXX object small.o"; sleep 1
echo "[3/4] Linking CXX executable vostrel-api"; sleep 1
echo "FAILED: vostrel-api"; echo "stand-in link error"; exit 1
`,
  { mode: 0o755 },
);

const failures = [];
const fail = (m) => failures.push(m);

// Runs scripts/dev (under `script` for a terminal) and collects its output
// with the time each piece arrived.
function runDev(name, terminal, extra = {}) {
  const childEnv = { ...env, PATH: `${tools}:${env.PATH}` };
  for (const k of Object.keys(childEnv)) if (k.startsWith("VOSTREL_")) delete childEnv[k];
  Object.assign(childEnv, {
    VOSTREL_DEV_DIR: path.join(scratch, "dev"),
    VOSTREL_DEV_BUILD: path.join(scratch, "build"),
    COLUMNS: "120",
    ...extra,
  });
  const cmd = terminal ? ["script", ["-qfec", path.join(src, "scripts/dev"), "/dev/null"]] : [path.join(src, "scripts/dev"), []];
  const t0 = Date.now();
  const p = spawn(cmd[0], cmd[1], { cwd: src, env: childEnv, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  const pieces = [];
  for (const s of [p.stdout, p.stderr]) s.on("data", (d) => pieces.push([Date.now() - t0, d.toString("utf8")]));
  return new Promise((resolve) => {
    const kill = setTimeout(() => {
      fail(`${name}: scripts/dev did not end within 150 s`);
      try {
        process.kill(-p.pid, "SIGKILL");
      } catch {}
    }, 150_000);
    p.on("exit", (code) => {
      clearTimeout(kill);
      const out = pieces.map(([, t]) => t).join("");
      fs.writeFileSync(path.join(scratch, `${name}.log`), out);
      resolve({ code, pieces, out });
    });
  });
}

// The longest silence between the build's start and its failure.
function longestGap(pieces, startText, endText) {
  let started = null;
  let prev = null;
  let gap = 0;
  let text = "";
  for (const [t, d] of pieces) {
    text += d;
    if (started === null) {
      if (text.includes(startText)) started = prev = t;
      continue;
    }
    gap = Math.max(gap, t - prev);
    prev = t;
    if (text.includes(endText)) return gap;
  }
  return Infinity;
}

try {
  const piped = await runDev("piped", false);
  if (piped.code === 0) fail("piped: a failed build ended scripts/dev with status 0");
  for (const want of ["configuring", "[1/4] Building CXX object big.o", "[3/4] Linking CXX executable vostrel-api", "stand-in link error", "build failed"])
    if (!piped.out.includes(want)) fail(`piped: no "${want}" in the output`);
  const gap = longestGap(piped.pieces, "building vostrel-api", "build failed");
  if (!(gap <= 10_000)) fail(`piped: ${gap} ms without output during the build`);
  // During the silent step the time keeps moving.
  const during = piped.out.split("\n").filter((l) => l.includes("[1/4]") && /building \d+ s/.test(l));
  if (during.length < 2) fail(`piped: the long step showed no running time:\n${during.join("\n")}`);
  if (piped.out.includes("\r")) fail("piped: carriage returns in output that is not a terminal");

  const tty = await runDev("terminal", true);
  if (tty.code === 0) fail("terminal: a failed build ended scripts/dev with status 0");
  const gap2 = longestGap(tty.pieces, "building vostrel-api", "build failed");
  if (!(gap2 <= 10_000)) fail(`terminal: ${gap2} ms without output during the build`);
  if (!/\r\x1b\[Kdev {4}\| building 0m\d\ds \[1\/4\] Building CXX object big\.o/.test(tty.out)) fail("terminal: the build line is not redrawn in place");
  if (tty.out.includes("configuring")) fail("terminal: configured again although the build folder has its build file");

  // SRT listens on UDP: a UDP port in use is refused even though TCP is free there.
  const udp = dgram.createSocket("udp4");
  await new Promise((r) => udp.bind(0, "127.0.0.1", r));
  const taken = udp.address().port;
  try {
    const busy = await runDev("udp-busy", false, { STAND_IN_BUILD_OK: "1", VOSTREL_DEV_SRT_PORT: String(taken) });
    if (busy.code === 0) fail("udp: scripts/dev went on with the SRT port taken");
    if (!busy.out.includes(`port ${taken} (srt_port, udp) is in use`)) fail(`udp: no refusal of the taken SRT port:\n${busy.out.slice(-1500)}`);
  } finally {
    udp.close();
  }
} catch (e) {
  fail(e.stack ?? String(e));
}

// Nothing of either run stays: PostgreSQL and Redis were started in the state folder.
const left = [];
for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
  try {
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "latin1");
    if (cmd.includes(scratch)) left.push(`${pid} ${cmd.replace(/\0/g, " ")}`);
  } catch {}
}
if (left.length) fail(`left running:\n${left.join("\n")}`);

if (failures.length) {
  console.log(`FAIL  ${failures.join("\nFAIL  ")}\n(outputs in ${scratch})`);
  process.exit(1);
}
if (!env.KEEP) fs.rmSync(scratch, { recursive: true, force: true });
console.log("ok    scripts/dev shows the build's progress at least every 10 s, piped and on a terminal, and refuses an SRT port taken over UDP");
