// Generates the worker installer the console makes from a registration
// answer and runs it in a scratch root standing for a fresh host, with the
// real curl (the release is served on loopback) and systemctl recorded.
// Prints "RESULT <json>": the run's status and output, the scratch root and
// the systemctl calls; the caller removes the scratch folder.
//   node worker-install.mjs CONFIG.json   {answer, release_pubkey}
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { transformWithEsbuild } from "vite";
import { scratchRoot } from "../scratch-root.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const source = path.join(here, "../../src/lib/installers.ts");
const { code } = await transformWithEsbuild(fs.readFileSync(source, "utf8"), "installers.ts", { loader: "ts", format: "esm" });
const inst = await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);

const d = inst.registrationDefaults(cfg.answer);
const script = inst.workerShellInstaller(
  { label: String(cfg.answer.label), token: String(cfg.answer.token), brokerUrl: d.brokerUrl },
  { releaseBase: d.releaseBase, releasePubKey: cfg.release_pubkey },
);
const s = scratchRoot({}, { realCurl: true });
const r = await s.run(script);
console.log("RESULT " + JSON.stringify({ status: r.status, stdout: r.stdout, stderr: r.stderr, dir: s.dir, root: s.root, systemctl: s.systemctl() }));
