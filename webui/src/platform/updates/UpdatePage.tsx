import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { useUpdateCheck } from "../../hooks/data";
import { Button, Panel } from "../../components/kit";
import { copyText } from "../../lib/clipboard";
import { RELEASE_BASE } from "../../lib/installers";
import { Head, Page, useAction } from "../../components/platform";

const COMMAND = `sudo vostrel-cli update --release-base ${RELEASE_BASE} --install-dir /opt/vostrel`;
const host = (u: string) => {
  try {
    return new URL(u).host;
  } catch {
    return u;
  }
};

export default function PlatformUpdate() {
  const st = useUpdateCheck();
  const s = st.data;
  const { run, toast } = useAction();
  const [following, setFollowing] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  useEffect(() => () => clearInterval(timer.current), []);

  const follow = (target: string) => {
    let polls = 0;
    setFollowing(true);
    const stop = () => {
      clearInterval(timer.current);
      setFollowing(false);
      st.reload();
    };
    timer.current = setInterval(async () => {
      polls++;
      try {
        const r = await api.platformUpdateCheck();
        if (r?.current === target || r?.apply?.state === "success") {
          stop();
          toast({ kind: "ok", message: `updated to ${r?.current}` });
          return;
        }
        if (r?.apply?.state === "failed") {
          stop();
          toast({ kind: "fail", message: r?.apply?.message || "update failed" });
          return;
        }
      } catch {
        // the server is restarting
      }
      if (polls >= 61) stop();
    }, 3000);
  };
  const apply = async () => {
    if (following) return;
    const r = await run(() => api.platformUpdateApply(), "update started - the server will reconnect after restart", "apply failed");
    if (r !== undefined) follow(String(s?.latest ?? ""));
  };

  let line: React.ReactNode;
  if (st.error) line = <span className="text-fail">✗ {st.error}</span>;
  else if (s?.error) line = <span className="text-fail">✗ check failed: {s.error}</span>;
  else if (following)
    line = (
      <span>
        <span className="animate-pulse text-accent">●</span> applying update - reconnecting…
      </span>
    );
  else if (s?.update_available)
    line = (
      <span className="flex items-center gap-3">
        <span className="text-warn">● update available</span>
        <Button onClick={apply}>Update now</Button>
      </span>
    );
  else if (s) line = <span className="text-ok">● up to date</span>;

  return (
    <Page>
      <Head title="Updates" sub={s ? `release host · ${host(String(s.release_base ?? ""))}` : "release channel"}>
        <Button variant="ghost" disabled={st.loading || following} onClick={st.reload}>
          Check for updates
        </Button>
      </Head>
      <Panel>
        <dl className="flex flex-wrap gap-8">
          <div>
            <dt className="font-mono text-xs text-muted">Current</dt>
            <dd className="text-xl font-bold">{s === undefined && !st.error ? "……" : s?.current || "-"}</dd>
          </div>
          {s?.latest && s.latest !== s.current && (
            <div>
              <dt className="font-mono text-xs text-muted">Latest</dt>
              <dd className="text-xl font-bold">{s.latest}</dd>
            </div>
          )}
        </dl>
        <div className="mt-3 text-sm" role="status">
          {line}
        </div>
      </Panel>
      <Panel title="Manual update (host shell)">
        <p className="text-sm text-muted">One-click update above runs this for you on the server. To update from the host shell instead:</p>
        <div className="my-2 flex items-center gap-2">
          <code className="flex-1 overflow-x-auto rounded border border-line bg-bg p-2 font-mono text-xs">{COMMAND}</code>
          <button
            type="button"
            className="rounded border border-line px-2 py-1 text-xs"
            onClick={async () => {
              if (await copyText(COMMAND)) {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              }
            }}
          >
            {copied ? "copied" : "copy"}
          </button>
        </div>
        <p className="text-sm text-muted">Updates are Ed25519-signed and verified before applying; the CLI snapshots the current install and rolls back automatically on failure.</p>
      </Panel>
    </Page>
  );
}
