// A scratch root for running a generated installer: stand-ins for curl (it
// serves files by name from one folder, whatever the host; with realCurl the
// real one, for a release served on loopback), id, uname and systemctl (a
// recorder); sh, openssl, install and the text tools are the real ones.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const REAL = ["sh", "cat", "cp", "mktemp", "rm", "chmod", "basename", "dirname", "awk", "cut", "install", "openssl"];

export function scratchRoot(files = {}, { packagerOnPath = false, served: servedDir, realCurl = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "inst-run-"));
  const bin = path.join(dir, "stubs");
  const served = servedDir ?? path.join(dir, "served");
  const root = path.join(dir, "root");
  const work = path.join(dir, "work");
  for (const d of [bin, served, root, work]) fs.mkdirSync(d, { recursive: true });
  for (const [k, v] of Object.entries(files)) fs.writeFileSync(path.join(served, k), v);
  const stub = (name, body) => fs.writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  if (!realCurl) stub(
    "curl",
    `out=""; url=""
while [ $# -gt 0 ]; do case "$1" in -o) out="$2"; shift 2;; -*) shift;; *) url="$1"; shift;; esac; done
echo "$url" >> "${dir}/curl.log"
f="${served}/$(basename "$url")"
[ -f "$f" ] || { echo "curl: 404 $url" >&2; exit 22; }
cp "$f" "$out"`,
  );
  stub("id", "echo 0");
  // The installers wait for their service in one-second steps: no waiting here.
  stub("sleep", "exit 0");
  stub("uname", "echo x86_64");
  stub("systemctl", `echo "$*" >> "${dir}/systemctl.log"`);
  if (packagerOnPath) stub("packager", "exit 0");
  for (const t of realCurl ? [...REAL, "curl"] : REAL) {
    const real = spawnSync("sh", ["-c", `command -v ${t}`], { encoding: "utf8" }).stdout.trim();
    fs.symlinkSync(real, path.join(bin, t));
  }
  const log = (name) => (fs.existsSync(path.join(dir, name)) ? fs.readFileSync(path.join(dir, name), "utf8") : "");
  return {
    dir,
    root,
    work,
    served,
    // Asynchronous, so a slow install on a loaded machine does not stall the
    // caller's event loop (a test runner's heartbeat among others).
    run(script, extraEnv = {}) {
      const f = path.join(dir, "install.sh");
      fs.writeFileSync(f, script);
      return new Promise((resolve, reject) => {
        const p = spawn("sh", [f], { cwd: work, env: { PATH: bin, DESTDIR: root, HOME: dir, TMPDIR: dir, ...extraEnv } });
        let stdout = "";
        let stderr = "";
        p.stdout.setEncoding("utf8").on("data", (d) => (stdout += d));
        p.stderr.setEncoding("utf8").on("data", (d) => (stderr += d));
        p.on("error", reject);
        p.on("close", (status) => resolve({ status, stdout, stderr }));
      });
    },
    read: (p) => fs.readFileSync(path.join(root, p), "utf8"),
    exists: (p) => fs.existsSync(path.join(root, p)),
    canaries: () => [dir, work, root].some((d) => fs.existsSync(path.join(d, "CANARY"))),
    systemctl: () => log("systemctl.log"),
    fetched: () => log("curl.log"),
    done: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}
