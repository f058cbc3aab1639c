// Installer scripts and load-balancer configurations for remote nodes, built
// in the browser from a registration answer and offered as downloads.
//
// Every value from an answer or a form reaches a script only as a quoted
// literal of that script's language (shQuote, psQuote); comments get a
// single-line, control-free copy. The release key is embedded here, so the
// release host cannot swap it, and the packager binary is checked against a
// signed checksum list from the release host before it is installed.

export const RELEASE_BASE: string = (import.meta.env?.VITE_RELEASE_BASE as string | undefined) || "https://releases.vostrel.io";
// The base64 Ed25519 public key (32 raw bytes, or an SPKI PEM) that signs releases.
export const RELEASE_PUBKEY: string = (import.meta.env?.VITE_RELEASE_PUBKEY as string | undefined) ?? "";
export const EXAMPLE_ORIGIN = "https://console.example.com";
export const EXAMPLE_EDGE_HOSTS = ["edge-1.example.com", "edge-2.example.com"];
export const EXAMPLE_DELIVERY_HOST = "cdn.example.com";
export const EDGE_PORT = 8081;
export const STORE_PORT = 9443;

export interface NodeCredentials {
  label: string;
  token: string;
  // Where the node reaches the API; empty: this console's origin.
  brokerUrl?: string;
}

export interface EdgeInstall extends NodeCredentials {
  publicKey: string;
  // The edge's public base URL; empty: asked for at install, or the host's
  // name on the edge port.
  baseUrl?: string;
  // The origin allowed to fetch playback across origins; empty: this console.
  corsOrigin?: string;
}

// The fields of a worker or edge registration answer the installers use.
export interface NodeRegistration {
  label?: unknown;
  token?: unknown;
  broker_url?: unknown;
  release_base?: unknown;
}

export interface StorageRegistration {
  label: string;
  url?: string;
  node_cert?: string;
  node_key?: string;
  ca_cert?: string;
  read_token_pub?: string;
}

export interface Settings {
  releaseBase: string;
  releasePubKey: string;
}

const defaults = (): Settings => ({ releaseBase: RELEASE_BASE, releasePubKey: RELEASE_PUBKEY });

// A console built without the release key makes installers that refuse to
// install; its dialogs say so before anything is downloaded.
export const installersVerify = (s: Settings = defaults()): boolean => String(s.releasePubKey ?? "").trim() !== "";

// The dialog's starting values: what the API answered, else this console's.
export function registrationDefaults(r: NodeRegistration | undefined): { brokerUrl: string; releaseBase: string } {
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  return { brokerUrl: text(r?.broker_url) || consoleOrigin(), releaseBase: text(r?.release_base) || RELEASE_BASE };
}

// POSIX shell single quotes: nothing inside is special; a quote is closed,
// escaped and reopened.
export function shQuote(v: string): string {
  return `'${String(v).replace(/'/g, `'\\''`)}'`;
}

// PowerShell single quotes: the only special characters are the quote
// itself and its typographic variants, which PowerShell also accepts as
// quotes; each is doubled.
export function psQuote(v: string): string {
  return `'${String(v).replace(/['\u2018\u2019\u201A\u201B]/g, (q) => q + q)}'`;
}

// Text for a comment line: one line, no control characters.
export function commentText(v: string): string {
  return String(v).replace(/[\u0000-\u001f\u007f\u2028\u2029]+/g, " ").trim();
}

export function installerSlug(label: string): string {
  const s = String(label ?? "")
    .replace(/[^a-zA-Z0-9-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-|-$/g, "")
    .toLowerCase();
  return s === "" ? "node" : s;
}

// The storage page names its file after the label with only the odd
// characters replaced.
export function storageInstallerName(label: string): string {
  return `install-${String(label ?? "").replace(/[^a-zA-Z0-9-]/g, "-")}.sh`;
}

export function edgeHostList(urls: (string | null | undefined)[]): string[] {
  const out: string[] = [];
  for (const raw of urls) {
    let h = String(raw ?? "").trim();
    if (h === "") continue;
    h = h.replace(/^[a-zA-Z]+:\/\//, "");
    const slash = h.indexOf("/");
    if (slash >= 0) h = h.slice(0, slash);
    h = h.replace(/:\d+$/, "");
    if (h === "" || out.includes(h)) continue;
    out.push(h);
  }
  return out;
}

export function consoleOrigin(): string {
  const o = typeof window !== "undefined" ? window.location?.origin : undefined;
  return o && o !== "null" ? o : EXAMPLE_ORIGIN;
}

export function downloadText(name: string, text: string, type = "text/plain"): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

// The key as an SPKI PEM for openssl; a bare base64 key is the 32 raw bytes.
export function releaseKeyPem(key: string): string {
  const k = String(key ?? "").trim();
  if (k === "") return "";
  if (k.includes("BEGIN PUBLIC KEY")) return k.replace(/\r/g, "") + "\n";
  const raw = atob(k.replace(/\s+/g, ""));
  if (raw.length !== 32) throw new Error("release public key: expected 32 bytes");
  const der = String.fromCharCode(0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00) + raw;
  const b64 = btoa(der);
  return `-----BEGIN PUBLIC KEY-----\n${b64}\n-----END PUBLIC KEY-----\n`;
}

// PEM text never holds a quote or control character; anything else is
// refused rather than written into a root script.
function pemBody(what: string, v: string | undefined): string {
  const s = String(v ?? "").replace(/\s+$/, "");
  if (!/^[A-Za-z0-9+/=\-\n\r \t:]*$/.test(s)) throw new Error(`${what}: not PEM text`);
  return s.replace(/\r/g, "");
}

interface Skeleton {
  program: string;
  kind: string;
  label: string;
  fileName: string;
  needs: string;
  settings: string[];
  checks?: string[];
  afterInstall: string[];
  envPath: string;
  envDir?: string;
  envBody: string[];
  description: string;
  closing: string[];
  preEnable?: string[];
  // Shell lines that succeed once the started service answers; success is
  // printed only after them. what: what was waited for, for the failure line.
  probe: { what: string; lines: string[] };
}

function shellInstaller(sk: Skeleton, s: Settings): string {
  const pem = releaseKeyPem(s.releasePubKey);
  const L: string[] = [];
  L.push("#!/bin/sh");
  L.push(`# Vostrel ${sk.kind} installer - ${commentText(sk.label)}`);
  L.push("#");
  L.push(`# Run as root:  sudo sh ${sk.fileName}`);
  L.push("#");
  L.push("# This file holds this node's secret credentials and is shown once: keep it");
  L.push("# private and delete it after the install.");
  L.push(`# ${sk.needs}`);
  L.push("# VOSTREL_BASE_URL overrides the release host the programs come from. The");
  L.push("# release signing key is part of this file, not fetched from that host.");
  L.push("set -eu");
  L.push("");
  L.push(`RELEASE_BASE=${shQuote(s.releaseBase)}`);
  L.push('BASE="${VOSTREL_BASE_URL:-$RELEASE_BASE}"');
  L.push(...sk.settings);
  L.push(`DESTDIR="\${DESTDIR:-}"`);
  L.push("OS=linux");
  L.push('ARCH="$(uname -m)"');
  L.push('case "$ARCH" in');
  L.push("  x86_64|amd64) ARCH=amd64 ;;");
  L.push("  aarch64|arm64) ARCH=arm64 ;;");
  L.push('  *) echo "unsupported arch: $ARCH" >&2; exit 1 ;;');
  L.push("esac");
  L.push("");
  L.push('if [ "$(id -u)" -ne 0 ]; then echo "run as root (sudo)" >&2; exit 1; fi');
  L.push("for t in curl openssl install; do");
  L.push('  command -v "$t" >/dev/null 2>&1 || { echo "\'$t\' required" >&2; exit 1; }');
  L.push("done");
  L.push("");
  L.push("# A setting with a line break would add lines to the environment file.");
  L.push("one_line() {");
  L.push('  case "$2" in');
  L.push("    *'");
  L.push("'*) echo \"$1 must be a single line\" >&2; exit 1 ;;");
  L.push("  esac");
  L.push("}");
  if (pem === "") {
    L.push("");
    L.push('echo "this installer was generated without the release signing key - refusing to install unverified programs" >&2');
    L.push("exit 1");
  }
  L.push("");
  L.push('TMP="$(mktemp -d)"');
  L.push("trap 'rm -rf \"$TMP\"' EXIT");
  L.push(`cat > "$TMP/release.pub" <<'VLS_EOF'`);
  L.push(pem.replace(/\n$/, "") || "");
  L.push("VLS_EOF");
  if (sk.checks) {
    L.push("");
    L.push(...sk.checks);
  }
  L.push("");
  L.push(`BIN="${sk.program}-$OS-$ARCH"`);
  L.push('echo "→ downloading $BIN from $BASE …"');
  L.push('curl -fsSL "$BASE/$BIN" -o "$TMP/$BIN"');
  L.push('curl -fsSL "$BASE/$BIN.sig" -o "$TMP/$BIN.sig"');
  L.push('echo "→ verifying Ed25519 signature …"');
  L.push('if ! openssl pkeyutl -verify -pubin -inkey "$TMP/release.pub" -rawin -in "$TMP/$BIN" -sigfile "$TMP/$BIN.sig" >/dev/null 2>&1; then');
  L.push('  echo "✗ signature FAILED - refusing to install" >&2');
  L.push("  exit 1");
  L.push("fi");
  L.push('install -d "$DESTDIR/usr/local/bin"');
  L.push(`install -m 0755 "$TMP/$BIN" "$DESTDIR/usr/local/bin/${sk.program}"`);
  L.push(...sk.afterInstall);
  L.push("");
  L.push(`install -d "$DESTDIR${sk.envDir ?? "/etc"}"`);
  L.push(`cat > "$DESTDIR${sk.envPath}" <<VLS_ENV`);
  L.push(...sk.envBody);
  L.push("VLS_ENV");
  L.push(`chmod 600 "$DESTDIR${sk.envPath}"`);
  L.push("");
  L.push('install -d "$DESTDIR/etc/systemd/system"');
  L.push(`cat > "$DESTDIR/etc/systemd/system/${sk.program}.service" <<'VLS_UNIT'`);
  L.push("[Unit]");
  L.push(`Description=${sk.description}`);
  L.push("After=network-online.target");
  L.push("Wants=network-online.target");
  L.push("");
  L.push("[Service]");
  L.push(`EnvironmentFile=${sk.envPath}`);
  L.push(`ExecStart=/usr/local/bin/${sk.program}`);
  L.push("Restart=always");
  L.push("RestartSec=3");
  L.push("DynamicUser=yes");
  L.push(`StateDirectory=${sk.program}`);
  L.push("NoNewPrivileges=yes");
  L.push("");
  L.push("[Install]");
  L.push("WantedBy=multi-user.target");
  L.push("VLS_UNIT");
  if (sk.preEnable) L.push(...sk.preEnable);
  L.push("");
  L.push("systemctl daemon-reload");
  L.push(`systemctl enable --now ${sk.program}`);
  L.push("");
  L.push(...probeStep(sk.program, sk.probe));
  L.push(...sk.closing);
  return L.join("\n") + "\n";
}

// Waits up to 30 s for the started service to answer; a service that does
// not is reported with what was waited for, its state and its last log
// lines, and the installer fails rather than say it runs.
function probeStep(program: string, probe: { what: string; lines: string[] }): string[] {
  return [
    "service_answers() {",
    ...probe.lines.map((l) => `  ${l}`),
    "}",
    `echo "→ waiting for ${program} to answer (${probe.what}) …"`,
    "tries=0",
    "until service_answers; do",
    "  tries=$((tries + 1))",
    '  if [ "$tries" -ge 30 ]; then',
    `    echo "✗ ${program} does not answer (${probe.what}) after 30 s - it is installed but not serving:" >&2`,
    `    systemctl --no-pager status ${program} >&2 || true`,
    `    journalctl -u ${program} -n 20 --no-pager >&2 || true`,
    "    exit 1",
    "  fi",
    "  sleep 1",
    "done",
  ];
}

// Fetches the packager when it is missing: the release's own build from the
// release host, installed only when its SHA-256 is in the signed checksum
// list (a pinned hash could not follow an outside "latest" download). A
// missing or failed packager only warns.
function packagerStep(): string[] {
  return [
    'if ! command -v ffmpeg >/dev/null 2>&1; then',
    '  echo "⚠ ffmpeg not found on PATH - install it (e.g. apt-get install -y ffmpeg) or transcoding will fail."',
    "fi",
    "packager_warn() {",
    '  echo "⚠ ⚠ packager not installed: $1" >&2',
    '  echo "   Encrypted multi-codec output cannot be produced until it is. Install the packager by hand" >&2',
    '  echo "   (on the PATH as packager, or set VOSTREL_PACKAGER_BIN to its path)." >&2',
    "}",
    'PKG_BIN="packager-$OS-$ARCH"',
    'if ! command -v packager >/dev/null 2>&1; then',
    '  echo "→ packager not found - fetching $BASE/$PKG_BIN (checked against the signed SHA256SUMS) …"',
    '  if ! curl -fsSL "$BASE/SHA256SUMS" -o "$TMP/SHA256SUMS" || ! curl -fsSL "$BASE/SHA256SUMS.sig" -o "$TMP/SHA256SUMS.sig"; then',
    '    packager_warn "could not fetch the checksum list from $BASE"',
    '  elif ! openssl pkeyutl -verify -pubin -inkey "$TMP/release.pub" -rawin -in "$TMP/SHA256SUMS" -sigfile "$TMP/SHA256SUMS.sig" >/dev/null 2>&1; then',
    '    packager_warn "the checksum list signature did not verify"',
    '  elif ! curl -fsSL "$BASE/$PKG_BIN" -o "$TMP/packager"; then',
    '    packager_warn "download failed"',
    "  else",
    "    WANT=\"$(awk -v n=\"$PKG_BIN\" '$2 == n || $2 == \"*\" n { print $1; exit }' \"$TMP/SHA256SUMS\")\"",
    "    GOT=\"$(openssl dgst -sha256 -r \"$TMP/packager\" | cut -d' ' -f1)\"",
    '    if [ -z "$WANT" ] || [ "$WANT" != "$GOT" ]; then',
    '      packager_warn "its SHA-256 does not match the signed checksum list"',
    "    else",
    '      install -d "$DESTDIR/usr/local/bin"',
    '      install -m 0755 "$TMP/packager" "$DESTDIR/usr/local/bin/packager"',
    '      echo "✓ packager installed to /usr/local/bin/packager"',
    "    fi",
    "  fi",
    "fi",
  ];
}

function brokerOf(n: NodeCredentials): string {
  return String(n.brokerUrl ?? "").trim() || consoleOrigin();
}

export function workerShellInstaller(w: NodeCredentials, s: Settings = defaults()): string {
  const slug = installerSlug(w.label);
  return shellInstaller(
    {
      program: "vostrel-worker",
      kind: "worker",
      label: w.label,
      fileName: `install-worker-${slug}.sh`,
      needs: "Needs ffmpeg on this host (a warning is printed without it); no database or Redis.",
      settings: [
        'CONF="/etc/vostrel-worker"',
        `DEFAULT_BROKER_URL=${shQuote(brokerOf(w))}`,
        'BROKER_URL="${VOSTREL_BROKER_URL:-$DEFAULT_BROKER_URL}"',
        `TOKEN=${shQuote(w.token)}`,
      ],
      checks: ['one_line VOSTREL_BROKER_URL "$BROKER_URL"', 'one_line "the broker token" "$TOKEN"', ...packagerStep()],
      afterInstall: [],
      envPath: "/etc/vostrel-worker/vostrel-worker.env",
      envDir: "$CONF",
      envBody: [
        "# Vostrel remote worker (broker mode). Secret: readable by root only.",
        "# Storage access is granted per job by the broker.",
        "VOSTREL_BROKER_URL=$BROKER_URL",
        "VOSTREL_BROKER_TOKEN=$TOKEN",
        "",
        "# auto picks a GPU encoder when one is present, else the CPU.",
        "VOSTREL_ENCODER=auto",
      ],
      description: "Vostrel remote worker (broker mode)",
      // The worker listens on nothing: it answers by staying up (a program
      // that exits is restarted by the service manager, which counts it).
      probe: {
        what: "running 5 s without a restart",
        lines: [
          "systemctl is-active --quiet vostrel-worker || return 1",
          'before="$(systemctl show -p NRestarts --value vostrel-worker 2>/dev/null || true)"',
          "sleep 5",
          'after="$(systemctl show -p NRestarts --value vostrel-worker 2>/dev/null || true)"',
          'systemctl is-active --quiet vostrel-worker && [ "$before" = "$after" ]',
        ],
      },
      closing: [
        'echo "✓ vostrel-worker installed. Talking to broker $BROKER_URL."',
        'echo "  Storage access is granted per job by the broker (scoped token). Check: systemctl status vostrel-worker"',
      ],
    },
    s,
  );
}

// The edge's public URL when neither the dialog nor the environment gave one:
// asked for on a terminal, else this host's name on the edge port.
function edgeBaseStep(): string[] {
  return [
    'if [ -z "$EDGE_BASE_URL" ]; then',
    '  HOST_NAME="$(hostname -f 2>/dev/null || hostname 2>/dev/null || cat /etc/hostname 2>/dev/null || echo localhost)"',
    `  GUESS="http://$HOST_NAME:${EDGE_PORT}"`,
    '  if [ -t 0 ]; then',
    '    printf "Public base URL of this edge [%s]: " "$GUESS"',
    '    read -r EDGE_BASE_URL || EDGE_BASE_URL=""',
    "  fi",
    '  EDGE_BASE_URL="${EDGE_BASE_URL:-$GUESS}"',
    '  echo "→ edge public base URL: $EDGE_BASE_URL (set VOSTREL_EDGE_BASE_URL to choose another)"',
    "fi",
  ];
}

// The edge listens on the port its public URL names, so a URL with a port
// of its own is served there; without one (a proxy or balancer in front on
// 80 or 443), or with a port below 1024 (which the service user may not
// bind), on the edge port. VOSTREL_EDGE_ADDR overrides.
function edgeAddrStep(): string[] {
  return [
    'url_port() {',
    '  hp="${1#*://}"; hp="${hp%%/*}"; hp="${hp%%\\?*}"',
    '  case "$hp" in',
    '    \\[*\\]:*) echo "${hp##*]:}" ;;',
    '    \\[*) ;;',
    '    *:*) echo "${hp##*:}" ;;',
    "  esac",
    "}",
    'PUBLIC_PORT="$(url_port "$EDGE_BASE_URL")"',
    'case "$PUBLIC_PORT" in',
    `  ""|*[!0-9]*) PUBLIC_PORT=${EDGE_PORT} ;;`,
    "esac",
    `if [ "$PUBLIC_PORT" -lt 1024 ]; then PUBLIC_PORT=${EDGE_PORT}; fi`,
    'EDGE_ADDR="${VOSTREL_EDGE_ADDR:-:$PUBLIC_PORT}"',
    'one_line VOSTREL_EDGE_ADDR "$EDGE_ADDR"',
    'EDGE_LISTEN_PORT="${EDGE_ADDR##*:}"',
    'PROBE_HOST="${EDGE_ADDR%:*}"',
    'case "$PROBE_HOST" in ""|0.0.0.0|"[::]") PROBE_HOST=127.0.0.1 ;; esac',
    'echo "→ the edge listens on $EDGE_ADDR (public URL $EDGE_BASE_URL)"',
  ];
}

export function edgeShellInstaller(e: EdgeInstall, s: Settings = defaults()): string {
  const slug = installerSlug(e.label);
  return shellInstaller(
    {
      program: "vostrel-edge",
      kind: "edge",
      label: e.label,
      fileName: `install-edge-${slug}.sh`,
      needs: "Needs no ffmpeg, database, Redis or playback secret on this host.",
      settings: [
        'CONF="/etc/vostrel-edge"',
        `DEFAULT_BROKER_URL=${shQuote(brokerOf(e))}`,
        'BROKER_URL="${VOSTREL_EDGE_BROKER_URL:-$DEFAULT_BROKER_URL}"',
        `DEFAULT_EDGE_BASE_URL=${shQuote(String(e.baseUrl ?? "").trim())}`,
        'EDGE_BASE_URL="${VOSTREL_EDGE_BASE_URL:-$DEFAULT_EDGE_BASE_URL}"',
        `DEFAULT_CORS_ORIGIN=${shQuote(String(e.corsOrigin ?? "").trim() || consoleOrigin())}`,
        'CORS_ORIGIN="${VOSTREL_EDGE_CORS_ORIGIN:-$DEFAULT_CORS_ORIGIN}"',
        `TOKEN=${shQuote(e.token)}`,
        `PLAYBACK_PUBLIC_KEY=${shQuote(e.publicKey ?? "")}`,
      ],
      checks: [
        ...edgeBaseStep(),
        'one_line VOSTREL_EDGE_BROKER_URL "$BROKER_URL"',
        'one_line VOSTREL_EDGE_BASE_URL "$EDGE_BASE_URL"',
        'one_line VOSTREL_EDGE_CORS_ORIGIN "$CORS_ORIGIN"',
        'one_line "the edge token" "$TOKEN"',
        'one_line "the playback public key" "$PLAYBACK_PUBLIC_KEY"',
        ...edgeAddrStep(),
      ],
      afterInstall: [],
      envPath: "/etc/vostrel-edge/vostrel-edge.env",
      envDir: "$CONF",
      envBody: [
        "# Vostrel edge (broker mode). Secret: readable by root only.",
        "# Keys and storage access are resolved per request from the edge broker.",
        "VOSTREL_EDGE_BROKER_URL=$BROKER_URL",
        "VOSTREL_EDGE_TOKEN=$TOKEN",
        "VOSTREL_PLAYBACK_PUBLIC_KEY=$PLAYBACK_PUBLIC_KEY",
        "VOSTREL_EDGE_BASE_URL=$EDGE_BASE_URL",
        "VOSTREL_EDGE_CORS_ORIGIN=$CORS_ORIGIN",
        "VOSTREL_EDGE_ADDR=$EDGE_ADDR",
      ],
      description: "Vostrel edge (broker mode, read-only delivery)",
      probe: {
        what: "GET http://$PROBE_HOST:$EDGE_LISTEN_PORT/healthz",
        lines: ['curl -fsS -o /dev/null --max-time 2 "http://$PROBE_HOST:$EDGE_LISTEN_PORT/healthz"'],
      },
      closing: [
        'echo "✓ vostrel-edge installed. Talking to edge-broker $BROKER_URL."',
        'echo "  Storage access is granted per request by the edge broker (scoped token). Check: systemctl status vostrel-edge"',
      ],
    },
    s,
  );
}

export function storePort(url: string | undefined): number {
  try {
    const u = new URL(String(url ?? ""));
    const n = Number(u.port);
    return u.port && Number.isInteger(n) && n > 0 ? n : STORE_PORT;
  } catch {
    return STORE_PORT;
  }
}

export function storageNodeInstaller(r: StorageRegistration, s: Settings = defaults()): string {
  const port = storePort(r.url);
  const pub = port + 1;
  const readPub = r.read_token_pub ? pemBody("read_token_pub", r.read_token_pub) : "";
  const cert = (name: string, body: string, mode: string) => [
    `cat > "$DESTDIR$CERTS/${name}" <<'VLS_EOF'`,
    body,
    "VLS_EOF",
    `chmod ${mode} "$DESTDIR$CERTS/${name}"`,
  ];
  const files = [
    'echo "→ writing certs to $CERTS …"',
    'install -d "$DESTDIR$CERTS" "$DESTDIR$ROOT"',
    ...cert("node.crt", pemBody("node_cert", r.node_cert), "644"),
    ...cert("node.key", pemBody("node_key", r.node_key), "600"),
    ...cert("ca.crt", pemBody("ca_cert", r.ca_cert), "644"),
    ...(readPub ? cert("read.pub", readPub, "600") : []),
  ];
  const env = [
    "VOSTREL_STORE_ADDR=$ADDR",
    "VOSTREL_STORE_ROOT=$ROOT",
    "VOSTREL_STORE_CERT=$CERTS/node.crt",
    "VOSTREL_STORE_KEY=$CERTS/node.key",
    "VOSTREL_STORE_CA=$CERTS/ca.crt",
    "VOSTREL_STORE_ACCEPT_WRITES=true",
  ];
  if (readPub) {
    env.push(
      "# Public token-gated listener: reads for edges and scoped writes for remote",
      "# workers. Needed for distributed use.",
      `VOSTREL_STORE_PUBLIC_ADDR=:${pub}`,
      "VOSTREL_STORE_READ_PUB=$CERTS/read.pub",
    );
  }
  return shellInstaller(
    {
      program: "vostrel-store",
      kind: "storage node",
      label: r.label,
      fileName: storageInstallerName(r.label),
      needs: `Needs only disk space on this host. VOSTREL_STORE_ROOT overrides the data folder; a generic install helper is on ${commentText(s.releaseBase)}.`,
      settings: ['ROOT="${VOSTREL_STORE_ROOT:-/var/lib/vostrel-store}"', 'CERTS="/etc/vostrel-store"', `ADDR=":${port}"`],
      checks: ['one_line VOSTREL_STORE_ROOT "$ROOT"'],
      afterInstall: ["", ...files],
      envPath: "/etc/vostrel-store.env",
      envBody: env,
      description: "Vostrel storage node",
      preEnable: ['if [ "$ROOT" != "/var/lib/vostrel-store" ]; then chmod 0770 "$DESTDIR$ROOT" || true; fi'],
      // The node's mutual-TLS port must present this node's certificate (a
      // client without one is refused after the server's certificate is sent).
      probe: {
        what: `TLS on 127.0.0.1:${port} presenting node.crt`,
        lines: [
          'want="$(openssl x509 -in "$DESTDIR$CERTS/node.crt" -noout -fingerprint -sha256 2>/dev/null)" || return 1',
          `got="$(openssl s_client -connect 127.0.0.1:${port} </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null)" || return 1`,
          '[ -n "$want" ] && [ "$want" = "$got" ]',
        ],
      },
      closing: [
        'echo "✓ vostrel-store running on $ADDR (data: $ROOT). Check: systemctl status vostrel-store"',
        'echo "  Next, for distributed use: remote workers and edges reach the public listener on :' + pub + ' through this node\'s"',
        'echo "  public URL, which needs a publicly trusted certificate in front of it (a reverse proxy with a free"',
        'echo "  certificate, or a CDN), because that listener presents the platform\'s private CA."',
        'echo "  Then set the node\'s serve mode to token and its public URL in the console; until then the node"',
        'echo "  serves only the API\'s proxy path."',
      ],
    },
    s,
  );
}

export function workerPowerShellInstaller(w: NodeCredentials, s: Settings = defaults()): string {
  const slug = installerSlug(w.label);
  const pem = releaseKeyPem(s.releasePubKey);
  const L: string[] = [];
  L.push("#Requires -RunAsAdministrator");
  L.push("<#");
  L.push(`  Vostrel worker installer for Windows - ${commentText(w.label).replace(/#>/g, "# >")}`);
  L.push("");
  L.push(`  Run in an elevated PowerShell:  powershell -ExecutionPolicy Bypass -File .\\install-worker-${slug}.ps1`);
  L.push("");
  L.push("  This file holds this worker's secret broker token and is shown once: keep it");
  L.push("  private and delete it after the install. Needs ffmpeg (a warning is printed");
  L.push("  without it). VOSTREL_BASE_URL overrides the release host; the release signing");
  L.push("  key is part of this file, not fetched from that host.");
  L.push("#>");
  L.push("$ErrorActionPreference = 'Stop'");
  L.push("");
  L.push(`$Base = if ($env:VOSTREL_BASE_URL) { $env:VOSTREL_BASE_URL } else { ${psQuote(s.releaseBase)} }`);
  L.push(`$BrokerUrl = if ($env:VOSTREL_BROKER_URL) { $env:VOSTREL_BROKER_URL } else { ${psQuote(brokerOf(w))} }`);
  L.push(`$BrokerToken = ${psQuote(w.token)}`);
  L.push(`$ReleaseKey = ${psQuote(pem)}`);
  L.push("$PackagerBin = 'packager-windows-amd64.exe'");
  L.push("$ServiceName = 'VostrelWorker'");
  L.push("$InstallDir = 'C:\\Program Files\\Vostrel'");
  L.push("$Exe = Join-Path $InstallDir 'vostrel-worker.exe'");
  L.push("if (-not $ReleaseKey) { throw 'This installer was generated without the release signing key - refusing to install unverified programs.' }");
  L.push("");
  L.push("$arch = $env:PROCESSOR_ARCHITECTURE");
  L.push("if ($arch -ne 'AMD64') { Write-Warning \"Detected $arch; only amd64 Windows binaries are published - proceeding with amd64.\" }");
  L.push("$Bin = 'vostrel-worker-windows-amd64.exe'");
  L.push("if (-not (Get-Command ffmpeg -ErrorAction SilentlyContinue)) {");
  L.push("  Write-Warning 'ffmpeg not found on PATH - install it (e.g. winget install Gyan.FFmpeg) or transcoding will fail.'");
  L.push("}");
  L.push("");
  L.push("$Tmp = Join-Path ([IO.Path]::GetTempPath()) ('vostrel-install-' + [Guid]::NewGuid().ToString())");
  L.push("New-Item -ItemType Directory -Path $Tmp | Out-Null");
  L.push("try {");
  L.push("  Write-Host \"-> downloading $Bin from $Base ...\"");
  L.push("  Invoke-WebRequest -UseBasicParsing -Uri \"$Base/$Bin\" -OutFile (Join-Path $Tmp $Bin)");
  L.push("  Invoke-WebRequest -UseBasicParsing -Uri \"$Base/$Bin.sig\" -OutFile (Join-Path $Tmp \"$Bin.sig\")");
  L.push("  $KeyFile = Join-Path $Tmp 'release.pub'");
  L.push("  [IO.File]::WriteAllText($KeyFile, $ReleaseKey)");
  L.push("");
  L.push("  $openssl = Get-Command openssl -ErrorAction SilentlyContinue");
  L.push("  if (-not $openssl -and (Get-Command winget -ErrorAction SilentlyContinue)) {");
  L.push("    Write-Host 'openssl is needed to verify the download. winget can install ShiningLight.OpenSSL.Light;'");
  L.push("    Write-Host 'that accepts the winget source agreement and the package license on your behalf.'");
  L.push("    $answer = Read-Host 'Install OpenSSL with winget and accept those agreements? [y/N]'");
  L.push("    if ($answer -match '^(y|yes)$') {");
  L.push("      winget install --id ShiningLight.OpenSSL.Light -e --silent --accept-source-agreements --accept-package-agreements");
  L.push("      $env:Path = [Environment]::GetEnvironmentVariable('Path', 'Machine') + ';' + [Environment]::GetEnvironmentVariable('Path', 'User')");
  L.push("      $openssl = Get-Command openssl -ErrorAction SilentlyContinue");
  L.push("    }");
  L.push("  }");
  L.push("  if (-not $openssl) {");
  L.push(
    "    throw 'Ed25519 signature verification requires openssl, which is not installed and could not be auto-installed. Install it (winget install ShiningLight.OpenSSL.Light), open a NEW elevated PowerShell, and re-run this installer. The binary will NOT be installed unverified.'",
  );
  L.push("  }");
  L.push("  & $openssl.Source pkeyutl -verify -pubin -inkey $KeyFile -rawin -in (Join-Path $Tmp $Bin) -sigfile (Join-Path $Tmp \"$Bin.sig\") | Out-Null");
  L.push("  if ($LASTEXITCODE -ne 0) { throw 'signature verification FAILED - refusing to install' }");
  L.push("");
  L.push("  $svc = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue");
  L.push("  if ($svc) {");
  L.push("    if ($svc.Status -ne 'Stopped') { Stop-Service -Name $ServiceName -Force }");
  L.push("    sc.exe delete $ServiceName | Out-Null");
  L.push("    Start-Sleep -Seconds 2");
  L.push("  }");
  L.push("  New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null");
  L.push("  Copy-Item -Force (Join-Path $Tmp $Bin) $Exe");
  L.push("");
  L.push("  $pkg = Get-Command packager, packager.exe -ErrorAction SilentlyContinue | Select-Object -First 1");
  L.push("  if ($pkg) {");
  L.push("    Write-Host \"packager found: $($pkg.Source)\"");
  L.push("  } elseif ($env:VOSTREL_PACKAGER_BIN -and (Test-Path $env:VOSTREL_PACKAGER_BIN)) {");
  L.push("    Write-Host \"packager found: $env:VOSTREL_PACKAGER_BIN\"");
  L.push("  } else {");
  L.push("    try {");
  L.push("      Invoke-WebRequest -UseBasicParsing -Uri \"$Base/SHA256SUMS\" -OutFile (Join-Path $Tmp 'SHA256SUMS')");
  L.push("      Invoke-WebRequest -UseBasicParsing -Uri \"$Base/SHA256SUMS.sig\" -OutFile (Join-Path $Tmp 'SHA256SUMS.sig')");
  L.push("      & $openssl.Source pkeyutl -verify -pubin -inkey $KeyFile -rawin -in (Join-Path $Tmp 'SHA256SUMS') -sigfile (Join-Path $Tmp 'SHA256SUMS.sig') | Out-Null");
  L.push("      if ($LASTEXITCODE -ne 0) { throw 'the checksum list signature did not verify' }");
  L.push("      $line = Get-Content (Join-Path $Tmp 'SHA256SUMS') | Where-Object { ($_ -split '\\s+')[1] -in @($PackagerBin, ('*' + $PackagerBin)) } | Select-Object -First 1");
  L.push("      if (-not $line) { throw \"$PackagerBin is not in the checksum list\" }");
  L.push("      $want = ($line -split '\\s+')[0].ToLower()");
  L.push("      $PkgTmp = Join-Path $Tmp 'packager.exe'");
  L.push("      Invoke-WebRequest -UseBasicParsing -Uri \"$Base/$PackagerBin\" -OutFile $PkgTmp");
  L.push("      $got = (Get-FileHash -Algorithm SHA256 $PkgTmp).Hash.ToLower()");
  L.push("      if ($got -ne $want) { throw 'its SHA-256 does not match the signed checksum list' }");
  L.push("      $PkgPath = Join-Path $InstallDir 'packager.exe'");
  L.push("      Copy-Item -Force $PkgTmp $PkgPath");
  L.push("      [Environment]::SetEnvironmentVariable('VOSTREL_PACKAGER_BIN', $PkgPath, 'Machine')");
  L.push("      Write-Host \"packager installed: $PkgPath\"");
  L.push("    } catch {");
  L.push("      Write-Warning \"packager not installed: $($_.Exception.Message). Encrypted multi-codec output cannot be produced until it is; put packager.exe on the PATH or set VOSTREL_PACKAGER_BIN.\"");
  L.push("    }");
  L.push("  }");
  L.push("} finally {");
  L.push("  Remove-Item -Recurse -Force $Tmp -ErrorAction SilentlyContinue");
  L.push("}");
  L.push("");
  L.push("[Environment]::SetEnvironmentVariable('VOSTREL_BROKER_URL', $BrokerUrl, 'Machine')");
  L.push("[Environment]::SetEnvironmentVariable('VOSTREL_BROKER_TOKEN', $BrokerToken, 'Machine')");
  L.push("[Environment]::SetEnvironmentVariable('VOSTREL_ENCODER', 'auto', 'Machine')");
  L.push("");
  L.push("New-Service -Name $ServiceName -BinaryPathName ('\"' + $Exe + '\"') -DisplayName 'Vostrel Worker' -Description 'Vostrel remote transcode worker (broker mode)' -StartupType Automatic | Out-Null");
  L.push("sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/5000 | Out-Null");
  L.push("Start-Service -Name $ServiceName");
  // A program that exits at once leaves the service stopped or restarting:
  // success is printed only for one still running after a few seconds.
  L.push("Start-Sleep -Seconds 5");
  L.push("$svc = Get-Service -Name $ServiceName");
  L.push("if ($svc.Status -ne 'Running') { throw \"vostrel-worker service is $($svc.Status), not running - see the Application event log for VostrelWorker\" }");
  L.push("Write-Host \"OK vostrel-worker service running. Broker: $BrokerUrl\"");
  L.push("Write-Host 'Storage access is granted per job by the broker (scoped token).'");
  return L.join("\r\n") + "\r\n";
}

function hostsOrExamples(hosts: string[]): string[] {
  return hosts.length > 0 ? hosts : EXAMPLE_EDGE_HOSTS;
}

// Hosts come from the edges' reported URLs; only host-name characters go
// into a configuration line.
function safeHosts(hosts: string[]): string[] {
  return hostsOrExamples(hosts.filter((h) => /^[A-Za-z0-9.\-\[\]:]+$/.test(h)));
}

export function nginxEdgeConfig(hosts: string[]): string {
  const d = EXAMPLE_DELIVERY_HOST;
  const L = [
    "# Vostrel edge load balancer for nginx: place in /etc/nginx/conf.d/ and reload with",
    "#   nginx -t && systemctl reload nginx",
    "# Open-source nginx has only passive health checks: an edge is ejected after",
    "# repeated failures (max_fails) and retried after fail_timeout. For active",
    "# /healthz probes use vostrel-edges.haproxy.cfg instead.",
    "",
    "# Keep-alive to the edges: a request that asks for no upgrade goes with an",
    "# empty Connection header, so nginx reuses its upstream connections.",
    "map $http_upgrade $vostrel_edge_connection {",
    "    default upgrade;",
    "    ''      \"\";",
    "}",
    "",
    "upstream vostrel_edges {",
    "    least_conn;",
    ...safeHosts(hosts).map((h) => `    server ${h}:${EDGE_PORT} max_fails=3 fail_timeout=30s;`),
    "    keepalive 32;",
    "}",
    "",
    "# Edge answers are signed per request: never cache them here.",
    "proxy_cache off;",
    "",
    "server {",
    "    listen 80;",
    "    listen [::]:80;",
    `    server_name ${d};  # REPLACE with your public delivery host`,
    "    return 301 https://$host$request_uri;",
    "}",
    "",
    "server {",
    // "http2 on;" needs nginx 1.25.1; Debian 12 ships 1.22, which refuses it.
    "    listen 443 ssl http2;",
    "    listen [::]:443 ssl http2;",
    `    server_name ${d};  # REPLACE with your public delivery host`,
    "",
    `    ssl_certificate     /etc/nginx/ssl/${d}.crt;  # placeholder`,
    `    ssl_certificate_key /etc/nginx/ssl/${d}.key;  # placeholder`,
    "    ssl_protocols TLSv1.2 TLSv1.3;",
    "    ssl_ciphers HIGH:!aNULL:!MD5;",
    "    ssl_session_cache shared:SSL:10m;",
    "    ssl_session_timeout 1d;",
    "",
    "    proxy_http_version 1.1;",
    "    proxy_buffering off;",
    "    proxy_request_buffering off;",
    "    proxy_connect_timeout 5s;",
    "    proxy_send_timeout 60s;",
    "    proxy_read_timeout 300s;",
    "    client_max_body_size 0;",
    "",
    "    location /healthz {",
    "        access_log off;",
    "        proxy_pass http://vostrel_edges;",
    "    }",
    "",
    "    location / {",
    "        proxy_pass http://vostrel_edges;",
    "        proxy_set_header Host $host;",
    "        proxy_set_header X-Real-IP $remote_addr;",
    "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
    "        proxy_set_header X-Forwarded-Proto $scheme;",
    "        proxy_set_header CF-IPCountry $http_cf_ipcountry;",
    "        proxy_set_header Upgrade $http_upgrade;",
    "        proxy_set_header Connection $vostrel_edge_connection;",
    "        proxy_next_upstream error timeout http_502 http_503 http_504;",
    "        proxy_next_upstream_tries 2;",
    "    }",
    "}",
  ];
  return L.join("\n") + "\n";
}

export function haproxyEdgeConfig(hosts: string[]): string {
  const d = EXAMPLE_DELIVERY_HOST;
  const L = [
    "# Vostrel edge load balancer for HAProxy: merge into /etc/haproxy/haproxy.cfg",
    "# (keep your existing global and defaults sections) and reload with",
    "#   haproxy -c -f /etc/haproxy/haproxy.cfg && systemctl reload haproxy",
    "",
    "global",
    "    log /dev/log local0",
    "    maxconn 20000",
    "    tune.ssl.default-dh-param 2048",
    "",
    "defaults",
    "    log global",
    "    mode http",
    "    option httplog",
    "    option dontlognull",
    "    option http-server-close",
    "    timeout connect 5s",
    "    timeout client 300s",
    "    timeout server 300s",
    "    timeout http-request 15s",
    "",
    "frontend vostrel_in",
    `    bind :443 ssl crt /etc/haproxy/certs/${d}.pem alpn h2,http/1.1  # placeholder certificate + key`,
    "    bind :80",
    "    http-request redirect scheme https unless { ssl_fc }",
    "    http-request set-header X-Forwarded-Proto https if { ssl_fc }",
    "    http-request set-header X-Real-IP %[src]",
    "    default_backend vostrel_edges",
    "",
    "backend vostrel_edges",
    "    balance leastconn",
    "    option httpchk",
    "    http-check send meth GET uri /healthz",
    "    http-check expect status 200",
    "    default-server inter 5s fall 3 rise 2",
    ...safeHosts(hosts).map((h, i) => `    server edge${i + 1} ${h}:${EDGE_PORT} check inter 5s fall 3 rise 2 slowstart 30s`),
  ];
  return L.join("\n") + "\n";
}
