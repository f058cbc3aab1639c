// The generated installers: shell syntax and lint, a real run in a scratch
// root with stand-in tools, hostile values that must stay data, and the
// PowerShell quoting rules.
import { describe, expect, it } from "vitest";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
  edgeHostList,
  edgeShellInstaller,
  haproxyEdgeConfig,
  installerSlug,
  nginxEdgeConfig,
  psQuote,
  registrationDefaults,
  shQuote,
  storageInstallerName,
  storageNodeInstaller,
  storePort,
  workerPowerShellInstaller,
  workerShellInstaller,
  type Settings,
} from "../../src/lib/installers";
import { scratchRoot } from "../scratch-root.mjs";

const HOSTILE = [
  `it's "quoted"`,
  "$(touch CANARY)",
  "`touch CANARY`",
  "a\nb; touch CANARY",
  "${HOME}$PATH\\n'\"",
  "‘smart’ ’quotes‚ $(touch CANARY)",
  "x'; touch CANARY; echo '",
];

const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
const pem = publicKey.export({ format: "pem", type: "spki" }).toString();
const rawB64 = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
const settings: Settings = { releaseBase: "https://releases.test", releasePubKey: rawB64 };
const sign = (data: Buffer) => crypto.sign(null, data, privateKey);

const PEM_CERT = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";

function sh(args: string[], opts: { cwd?: string; env?: NodeJS.ProcessEnv } = {}) {
  return spawnSync(args[0], args.slice(1), { encoding: "utf8", ...opts });
}

// Asynchronous, so a slow shellcheck on a loaded machine does not stall the
// test worker; one shellcheck run covers every script.
async function lint(scripts: string[]) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "inst-lint-"));
  try {
    const files = scripts.map((text, i) => {
      const f = path.join(dir, `install-${i}.sh`);
      fs.writeFileSync(f, text);
      return f;
    });
    for (const f of files) {
      const syntax = await shAsync(["sh", "-n", f]);
      expect(syntax.code, `${f}: ${syntax.stderr}`).toBe(0);
    }
    // SC1112 flags typographic quotes, which here sit inside single-quoted data.
    const sc = await shAsync(["shellcheck", "-s", "sh", "-S", "warning", "-e", "SC1112", ...files]);
    expect(sc.code, sc.stdout + sc.stderr).toBe(0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function shAsync(args: string[]): Promise<{ code: number | null; stdout: string; stderr: string }> {
  return new Promise((resolve) => {
    const p = spawn(args[0], args.slice(1));
    let stdout = "";
    let stderr = "";
    p.stdout.on("data", (d) => (stdout += d));
    p.stderr.on("data", (d) => (stderr += d));
    p.on("close", (code) => resolve({ code, stdout, stderr }));
  });
}

const scratch = scratchRoot;

// A port reserved machine-wide, as every test's are (scripts/port; vitest
// runs in webui/, and its modules' URLs are not file URLs).
function freePort(): number {
  return Number(execFileSync(path.resolve("../scripts/port"), { encoding: "utf8" }));
}

// Polls until something accepts on the port (bounded: 10 s).
async function waitListening(port: number): Promise<void> {
  const end = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise<boolean>((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => {
        c.destroy();
        resolve(true);
      });
      c.on("error", () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The stand-in curl serves by file name, whatever the host: "healthz" is the
// started edge answering its health check.
const release = (program: string) => {
  const body = Buffer.from(`#!/bin/sh\necho ${program}\n`);
  const files: Record<string, Buffer | string> = { [`${program}-linux-amd64`]: body, [`${program}-linux-amd64.sig`]: sign(body) };
  if (program === "vostrel-edge") files.healthz = '{"status":"ok"}';
  return files;
};

describe("shell installers", { timeout: 120000 }, () => {
  it("pass sh -n and shellcheck, with plain and hostile values", async () => {
    const scripts: string[] = [];
    for (const v of ["EU West #1", ...HOSTILE]) {
      scripts.push(workerShellInstaller({ label: v, token: v }, settings));
      scripts.push(edgeShellInstaller({ label: v, token: v, brokerUrl: v, publicKey: v, baseUrl: v, corsOrigin: v }, settings));
      scripts.push(edgeShellInstaller({ label: v, token: v, publicKey: v }, settings));
      scripts.push(storageNodeInstaller({ label: v, url: v, node_cert: PEM_CERT, node_key: PEM_CERT, ca_cert: PEM_CERT, read_token_pub: PEM_CERT }, settings));
    }
    await lint(scripts);
  });

  it("installs a worker in a scratch root; hostile values stay data", async () => {
    for (const v of HOSTILE.filter((h) => !h.includes("\n"))) {
      const s = scratch(release("vostrel-worker"), { packagerOnPath: true });
      try {
        const r = await s.run(workerShellInstaller({ label: v, token: v }, settings), { VOSTREL_BROKER_URL: "https://api.test" });
        expect(r.status, r.stdout + r.stderr).toBe(0);
        expect(s.canaries()).toBe(false);
        const env = s.read("etc/vostrel-worker/vostrel-worker.env");
        expect(env).toContain(`VOSTREL_BROKER_TOKEN=${v}\n`);
        expect(env).toContain("VOSTREL_BROKER_URL=https://api.test\n");
        expect(fs.statSync(path.join(s.root, "etc/vostrel-worker/vostrel-worker.env")).mode & 0o777).toBe(0o600);
        expect(s.read("usr/local/bin/vostrel-worker")).toContain("echo vostrel-worker");
        expect(s.read("etc/systemd/system/vostrel-worker.service")).toContain("EnvironmentFile=/etc/vostrel-worker/vostrel-worker.env");
        expect(s.systemctl()).toContain("enable --now vostrel-worker");
        expect(r.stdout).toContain("✓ vostrel-worker installed. Talking to broker https://api.test.");
      } finally {
        s.done();
      }
    }
  });

  it("refuses a binary whose signature does not verify, and a token with a line break", async () => {
    const files = release("vostrel-edge");
    files["vostrel-edge-linux-amd64.sig"] = sign(Buffer.from("something else"));
    const s = scratch(files);
    try {
      const r = await s.run(edgeShellInstaller({ label: "e", token: "t", brokerUrl: "https://api.test", publicKey: "pk" }, settings));
      expect(r.status).toBe(1);
      expect(r.stderr).toContain("✗ signature FAILED - refusing to install");
      expect(s.exists("usr/local/bin/vostrel-edge")).toBe(false);
      const nl = await s.run(edgeShellInstaller({ label: "e", token: "t\nVOSTREL_EVIL=1", brokerUrl: "https://api.test", publicKey: "pk" }, settings));
      expect(nl.status).toBe(1);
      expect(nl.stderr).toContain("must be a single line");
      expect(s.exists("etc/vostrel-edge/vostrel-edge.env")).toBe(false);
    } finally {
      s.done();
    }
  });

  it("gives an edge the broker, its public URL and the console origin: the dialog's, the environment's, or the host's name", async () => {
    const cases: [string, Record<string, string>, Record<string, string>, string, string, string][] = [
      ["dialog values", { baseUrl: "https://edge-9.test", corsOrigin: "https://console.test", brokerUrl: "https://api.test" }, {}, "https://edge-9.test", "https://console.test", "https://api.test"],
      ["environment over dialog", { baseUrl: "https://edge-9.test", brokerUrl: "https://api.test" }, { VOSTREL_EDGE_BASE_URL: "https://env.test", VOSTREL_EDGE_CORS_ORIGIN: "https://c.env.test", VOSTREL_EDGE_BROKER_URL: "https://b.env.test" }, "https://env.test", "https://c.env.test", "https://b.env.test"],
      ["nothing given, no terminal", { brokerUrl: "https://api.test" }, {}, "http://edge-host.internal:8081", "http://localhost:3000", "https://api.test"],
    ];
    for (const [name, dialog, env, base, cors, broker] of cases) {
      const s = scratch(release("vostrel-edge"));
      fs.writeFileSync(path.join(s.dir, "stubs", "hostname"), "#!/bin/sh\necho edge-host.internal\n", { mode: 0o755 });
      try {
        const script = edgeShellInstaller({ label: "e", token: "t", publicKey: "pk", ...dialog }, settings);
        expect(script, name).not.toContain("example.com");
        const r = await s.run(script, env);
        expect(r.status, name + r.stderr).toBe(0);
        const file = s.read("etc/vostrel-edge/vostrel-edge.env");
        expect(file, name).toContain(`VOSTREL_EDGE_BASE_URL=${base}\n`);
        expect(file, name).toContain(`VOSTREL_EDGE_CORS_ORIGIN=${cors}\n`);
        expect(file, name).toContain(`VOSTREL_EDGE_BROKER_URL=${broker}\n`);
      } finally {
        s.done();
      }
    }
  });

  it("binds the edge to its public URL's port, checks it answers, and says when it does not", async () => {
    const cases: [string, Record<string, string>, string][] = [
      ["https://edge-9.test:8443/", {}, ":8443"],
      ["http://[2001:db8::1]:9001", {}, ":9001"],
      ["https://edge-9.test", {}, ":8081"],
      ["http://edge-9.test:80", {}, ":8081"],
      ["https://edge-9.test:8443", { VOSTREL_EDGE_ADDR: "127.0.0.1:7001" }, "127.0.0.1:7001"],
    ];
    for (const [url, env, addr] of cases) {
      const s = scratch(release("vostrel-edge"));
      try {
        const r = await s.run(edgeShellInstaller({ label: "e", token: "t", publicKey: "pk", baseUrl: url, brokerUrl: "https://api.test" }, settings), env);
        expect(r.status, url + r.stderr).toBe(0);
        expect(s.read("etc/vostrel-edge/vostrel-edge.env"), url).toContain(`VOSTREL_EDGE_ADDR=${addr}\n`);
        const port = addr.slice(addr.lastIndexOf(":") + 1);
        expect(s.fetched(), url).toContain(`/healthz\n`);
        expect(s.fetched(), url).toContain(`:${port}/healthz`);
        expect(r.stdout.indexOf("✓ vostrel-edge installed"), url).toBeGreaterThan(r.stdout.indexOf("waiting for vostrel-edge to answer"));
      } finally {
        s.done();
      }
    }
    // An edge that never answers: no success line, what failed instead.
    const files = release("vostrel-edge");
    delete files.healthz;
    const s = scratch(files);
    try {
      const r = await s.run(edgeShellInstaller({ label: "e", token: "t", publicKey: "pk", baseUrl: "https://edge-9.test:8443", brokerUrl: "https://api.test" }, settings));
      expect(r.status).toBe(1);
      expect(r.stdout).not.toContain("✓");
      expect(r.stderr).toContain("✗ vostrel-edge does not answer (GET http://127.0.0.1:8443/healthz) after 30 s");
      expect(s.systemctl()).toContain("status vostrel-edge");
    } finally {
      s.done();
    }
  });

  it("reports a worker that does not stay up", async () => {
    const s = scratch(release("vostrel-worker"), { packagerOnPath: true });
    // The service manager says the unit is not running.
    fs.writeFileSync(path.join(s.dir, "stubs", "systemctl"), `#!/bin/sh\necho "$*" >> "${s.dir}/systemctl.log"\ncase "$1" in is-active) exit 3 ;; esac\n`, { mode: 0o755 });
    try {
      const r = await s.run(workerShellInstaller({ label: "w", token: "t" }, settings));
      expect(r.status).toBe(1);
      expect(r.stdout).not.toContain("✓ vostrel-worker installed");
      expect(r.stderr).toContain("✗ vostrel-worker does not answer (running 5 s without a restart) after 30 s");
    } finally {
      s.done();
    }
  });

  it("takes the broker URL and the release host of the registration answer", async () => {
    const d = registrationDefaults({ broker_url: " https://api.public.test ", release_base: "http://127.0.0.1:8082" });
    expect(d).toEqual({ brokerUrl: "https://api.public.test", releaseBase: "http://127.0.0.1:8082" });
    expect(registrationDefaults({ broker_url: "", release_base: 7 })).toEqual({ brokerUrl: "http://localhost:3000", releaseBase: "https://releases.vostrel.io" });
    const s = scratch(release("vostrel-worker"), { packagerOnPath: true });
    try {
      const r = await s.run(workerShellInstaller({ label: "w", token: "t", brokerUrl: d.brokerUrl }, { ...settings, releaseBase: d.releaseBase }));
      expect(r.status, r.stderr).toBe(0);
      expect(s.read("etc/vostrel-worker/vostrel-worker.env")).toContain("VOSTREL_BROKER_URL=https://api.public.test\n");
      expect(s.fetched()).toContain("http://127.0.0.1:8082/vostrel-worker-linux-amd64\n");
    } finally {
      s.done();
    }
    // Only our own packager's name is looked for.
    expect(workerShellInstaller({ label: "w", token: "t" }, settings)).not.toMatch(/shaka/i);
  });

  it("refuses to run without an embedded release key, and never fetches release.pub", async () => {
    const noKey = workerShellInstaller({ label: "w", token: "t" }, { releaseBase: "https://r.test", releasePubKey: "" });
    const s = scratch(release("vostrel-worker"));
    try {
      const r = await s.run(noKey);
      expect(r.status).toBe(1);
      expect(r.stderr).toContain("generated without the release signing key");
    } finally {
      s.done();
    }
    const script = workerShellInstaller({ label: "w", token: "t" }, settings);
    expect(script).not.toMatch(/release\.pub"?\s*-o|\$BASE\/release\.pub/);
    expect(script).toContain(pem.trim().split("\n")[1]);
  });

  it("installs the packager only when its hash matches the signed checksum list", async () => {
    const pkg = Buffer.from("packager binary");
    const good = `${crypto.createHash("sha256").update(pkg).digest("hex")}  packager-linux-amd64\n`;
    const bad = `${"0".repeat(64)}  packager-linux-amd64\n`;
    const cases: [string, string, Buffer, boolean][] = [
      ["matching hash", good, sign(Buffer.from(good)), true],
      ["wrong hash", bad, sign(Buffer.from(bad)), false],
      ["unsigned list", good, sign(Buffer.from("other")), false],
    ];
    for (const [name, sums, sig, installed] of cases) {
      const s = scratch({ ...release("vostrel-worker"), "packager-linux-amd64": pkg, SHA256SUMS: sums, "SHA256SUMS.sig": sig });
      try {
        const r = await s.run(workerShellInstaller({ label: "w", token: "t" }, settings));
        expect(r.status, name + r.stderr).toBe(0);
        expect(s.exists("usr/local/bin/packager"), name).toBe(installed);
        if (!installed) expect(r.stderr, name).toContain("packager not installed");
        expect(s.fetched(), name).toContain("https://releases.test/SHA256SUMS\n");
        if (installed) expect(s.fetched(), name).toContain("https://releases.test/packager-linux-amd64\n");
      } finally {
        s.done();
      }
    }
  });

  it("writes a storage node's certificates and ports, and checks the node presents its certificate", async () => {
    // The started node stands in as openssl s_server with the node's certificate.
    const keys = fs.mkdtempSync(path.join(os.tmpdir(), "inst-tls-"));
    const crt = path.join(keys, "node.crt");
    const key = path.join(keys, "node.key");
    expect(sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=store.test"]).status).toBe(0);
    const nodeCert = fs.readFileSync(crt, "utf8");
    const nodeKey = fs.readFileSync(key, "utf8");
    const port = await freePort();
    const server = spawn("openssl", ["s_server", "-accept", String(port), "-cert", crt, "-key", key, "-naccept", "100", "-quiet"], { stdio: ["pipe", "ignore", "ignore"] });
    const s = scratch(release("vostrel-store"));
    try {
      await waitListening(port);
      const r = await s.run(storageNodeInstaller({ label: "EU West #1", url: `https://store.test:${port}`, node_cert: nodeCert, node_key: nodeKey, ca_cert: PEM_CERT }, settings));
      expect(r.status, r.stdout + r.stderr).toBe(0);
      expect(r.stdout).toContain(`✓ vostrel-store running on :${port}`);
      const env = s.read("etc/vostrel-store.env");
      expect(env).toContain(`VOSTREL_STORE_ADDR=:${port}\n`);
      expect(env).not.toContain("PUBLIC_ADDR");
      expect(s.exists("etc/vostrel-store/read.pub")).toBe(false);
      expect(s.read("etc/vostrel-store/node.key")).toBe(nodeKey);
      expect(fs.statSync(path.join(s.root, "etc/vostrel-store/node.key")).mode & 0o777).toBe(0o600);
      // Another certificate on the port, or nothing there: no success line.
      for (const cert of [PEM_CERT, nodeCert]) {
        const other = await freePort();
        const t = await s.run(storageNodeInstaller({ label: "n", url: `https://store.test:${cert === PEM_CERT ? port : other}`, node_cert: cert, node_key: nodeKey, ca_cert: PEM_CERT }, settings));
        expect(t.status).toBe(1);
        expect(t.stdout).not.toContain("✓ vostrel-store running");
        expect(t.stderr).toContain("✗ vostrel-store does not answer (TLS on 127.0.0.1:");
      }
    } finally {
      server.kill();
      s.done();
      fs.rmSync(keys, { recursive: true, force: true });
    }
    const withRead = storageNodeInstaller({ label: "n", url: "https://store.test", node_cert: PEM_CERT, node_key: PEM_CERT, ca_cert: PEM_CERT, read_token_pub: PEM_CERT }, settings);
    expect(withRead).toContain('ADDR=":9443"');
    expect(withRead).toContain("VOSTREL_STORE_PUBLIC_ADDR=:9444");
    expect(() => storageNodeInstaller({ label: "n", node_cert: "x'$(id)", node_key: "", ca_cert: "" }, settings)).toThrow(/not PEM/);
    expect(storePort("https://h:7000")).toBe(7000);
    expect(storePort("not a url")).toBe(9443);
    expect(storageInstallerName("EU West #1")).toBe("install-EU-West--1.sh");
  });
});

// PowerShell's single-quoted literal: '' (or a doubled typographic quote)
// stands for one quote; nothing else is special.
const PS_QUOTES = "'\u2018\u2019\u201A\u201B";
function psLiterals(text: string): { literals: string[]; outside: string } {
  const literals: string[] = [];
  let outside = "";
  let i = 0;
  let inDouble = false;
  while (i < text.length) {
    const c = text[i];
    if (!inDouble && PS_QUOTES.includes(c)) {
      let lit = "";
      i++;
      for (;;) {
        if (i >= text.length) throw new Error("unterminated literal");
        if (PS_QUOTES.includes(text[i])) {
          if (i + 1 < text.length && PS_QUOTES.includes(text[i + 1])) {
            lit += text[i];
            i += 2;
            continue;
          }
          i++;
          break;
        }
        lit += text[i++];
      }
      literals.push(lit);
      continue;
    }
    if (c === '"') inDouble = !inDouble;
    outside += c;
    i++;
  }
  return { literals, outside };
}

describe("PowerShell installer", () => {
  it("carries every value as a single-quoted literal that reads back unchanged", () => {
    for (const v of HOSTILE) {
      const ps = workerPowerShellInstaller({ label: v, token: v }, settings);
      const body = ps.slice(ps.indexOf("#>") + 2);
      const { literals, outside } = psLiterals(body);
      expect(literals).toContain(v);
      for (const part of ["touch CANARY", "smart", '"quoted"']) expect(outside).not.toContain(part);
      expect(ps.startsWith("#Requires -RunAsAdministrator")).toBe(true);
      const header = ps.slice(0, ps.indexOf("#>"));
      expect(header.split("\r\n").filter((l) => l.includes("Vostrel worker installer"))).toHaveLength(1);
    }
    expect(psQuote("it's ‘x’")).toBe("'it''s ‘‘x’’'");
  });

  it("asks before accepting the package agreements and verifies before installing", () => {
    const ps = workerPowerShellInstaller({ label: "w", token: "t" }, settings);
    const ask = ps.indexOf("Read-Host");
    const accept = ps.indexOf("--accept-package-agreements");
    expect(ask).toBeGreaterThan(0);
    expect(accept).toBeGreaterThan(ask);
    expect(ps.indexOf("pkeyutl -verify")).toBeLessThan(ps.indexOf("Copy-Item -Force (Join-Path $Tmp $Bin) $Exe"));
    expect(ps).not.toContain("release.pub\" -OutFile");
    expect(ps).toContain("Get-FileHash -Algorithm SHA256");
  });
});

describe("names, hosts and balancer configs", () => {
  it("slugs labels", () => {
    expect(installerSlug("EU West #1")).toBe("eu-west-1");
    expect(installerSlug("#!?")).toBe("node");
    expect(installerSlug("")).toBe("node");
  });

  it("reduces URLs to hosts once each", () => {
    expect(edgeHostList([" https://edge.a.test:8443/x ", "HTTP://edge.a.test", "edge.a.test/y", "", "   ", "edge.b.test:80"])).toEqual(["edge.a.test", "edge.b.test"]);
  });

  it("numbers HAProxy servers in host order and uses examples without hosts", () => {
    const h = haproxyEdgeConfig(["b.test", "a.test"]);
    expect(h).toContain("server edge1 b.test:8081 check");
    expect(h).toContain("server edge2 a.test:8081 check");
    expect(nginxEdgeConfig([])).toContain("server edge-1.example.com:8081 max_fails=3 fail_timeout=30s;");
    expect(nginxEdgeConfig(["bad;host", "ok.test"])).not.toContain("bad;host");
  });

  // Placed as its header says (inside the http block, as conf.d is), with a
  // certificate at the placeholder paths, in the nginx the platform installs.
  it.skipIf(sh(["nginx", "-v"]).status !== 0)("gives an nginx config that nginx accepts", () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "inst-nginx-"));
    try {
      // Addresses: a host name in an upstream must resolve for the check.
      const conf = nginxEdgeConfig(["10.0.0.1", "10.0.0.2"]).replaceAll("/etc/nginx/ssl/", `${dir}/`);
      fs.writeFileSync(path.join(dir, "vostrel-edges.conf"), conf);
      const cert = sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=cdn.example.com", "-keyout", path.join(dir, "cdn.example.com.key"), "-out", path.join(dir, "cdn.example.com.crt")]);
      expect(cert.status, cert.stderr).toBe(0);
      fs.writeFileSync(path.join(dir, "nginx.conf"), `pid ${dir}/nginx.pid;\nevents {}\nhttp {\n  include ${dir}/vostrel-edges.conf;\n}\n`);
      const t = sh(["nginx", "-t", "-q", "-p", dir, "-e", path.join(dir, "error.log"), "-c", path.join(dir, "nginx.conf")]);
      expect(t.status, t.stderr).toBe(0);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it("quotes for sh like the shell reads it back", () => {
    for (const v of HOSTILE) {
      const r = sh(["sh", "-c", `printf '%s' ${shQuote(v)}`]);
      expect(r.stdout).toBe(v);
    }
  });
});
