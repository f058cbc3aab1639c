import { useState, type ReactNode } from "react";
import { Link } from "react-router";
import { copyText } from "../../lib/clipboard";

export function CodeBlock({ sample }: { sample: string }) {
  const [copied, setCopied] = useState(false);
  return (
    // The button sits above the code: over it, it would hide what scrolls beneath.
    <div className="flex flex-col items-end gap-1">
      <button
        type="button"
        className="rounded border border-line bg-surface px-2 py-0.5 text-xs text-muted hover:text-fg"
        onClick={async () => {
          if (await copyText(sample)) {
            setCopied(true);
            setTimeout(() => setCopied(false), 1200);
          }
        }}
      >
        {copied ? "Copied" : "Copy"}
      </button>
      <pre tabIndex={0} className="w-full overflow-x-auto rounded-md border border-line bg-bg p-3 font-mono text-xs leading-relaxed">{sample}</pre>
    </div>
  );
}

const METHOD: Record<string, string> = { GET: "text-sky-300", DELETE: "text-fail" };

export function EndpointRow({ method, path, description }: { method: string; path: string; description: string }) {
  return (
    <div className="grid grid-cols-[4.5rem_1fr] gap-x-3 gap-y-0.5 py-1.5 text-sm sm:grid-cols-[4.5rem_18rem_1fr]">
      <span className={`font-mono text-xs font-bold ${METHOD[method] ?? "text-accent"}`}>{method}</span>
      <code className="break-all font-mono text-xs">{path}</code>
      <span className="col-start-2 text-muted sm:col-start-3">{description}</span>
    </div>
  );
}

const ENDPOINTS: [string, string, string][] = [
  ["GET", "/v1/me", "tenant + capabilities"],
  ["POST", "/v1/assets/pull", "ingest from URL"],
  ["POST", "/v1/assets/pull-bulk", "bulk ingest"],
  ["GET", "/v1/assets", "list library"],
  ["GET", "/v1/assets/{id}", "asset detail/status"],
  ["PATCH", "/v1/assets/{id}", "rename"],
  ["DELETE", "/v1/assets/{id}", "delete"],
  ["POST", "/v1/assets/{id}/enabled", "enable/disable"],
  ["POST", "/v1/assets/{id}/slug", "public slug"],
  ["POST", "/v1/assets/{id}/playback", "signed playback URL"],
  ["POST", "/v1/jobs", "trigger transcode"],
  ["GET", "/v1/jobs/{id}", "job status"],
  ["GET", "/v1/jobs/events", "SSE progress stream"],
  ["POST", "/v1/webhooks", "register webhook"],
  ["GET", "/v1/webhooks", "list webhooks"],
];

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3 rounded-lg border border-line bg-surface p-4">
      <h2 className="text-lg font-semibold">{title}</h2>
      {children}
    </section>
  );
}

export function samples(origin: string, host: string) {
  const key = "vk_live_a1b2c3d4_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  return {
    auth: `Authorization: Bearer ${key}`,
    me: `curl ${origin}/v1/me \\\n  -H "Authorization: Bearer ${key}"\n\n{ "tenant_id": "…", "role": "owner", "capabilities": { "stream": true, … } }`,
    pull: `curl -X POST ${origin}/v1/assets/pull \\\n  -H "Authorization: Bearer ${key}" \\\n  -H "Content-Type: application/json" \\\n  -d '{"name":"intro.mp4","url":"https://media.example.com/intro.mp4"}'\n\n{ "asset_id": "…" }`,
    bulk: `curl -X POST ${origin}/v1/assets/pull-bulk \\\n  -H "Authorization: Bearer ${key}" \\\n  -H "Content-Type: application/json" \\\n  -d '{"urls":["https://media.example.com/a.mp4","https://media.example.com/b.mp4"]}'`,
    poll: `curl ${origin}/v1/assets/<uuid> -H "Authorization: Bearer ${key}"\ncurl ${origin}/v1/jobs/<id> -H "Authorization: Bearer ${key}"\n\ncurl -X POST ${origin}/v1/jobs \\\n  -H "Authorization: Bearer ${key}" \\\n  -H "Content-Type: application/json" \\\n  -d '{"asset_id":"<uuid>","preset":"default"}'`,
    playback: `curl -X POST ${origin}/v1/assets/{id}/playback \\\n  -H "Authorization: Bearer ${key}"`,
    playbackAnswer: `// short-lived, signed — mint per viewing session\n{\n  "url": "https://edge.${host}/hls/{id}/master.m3u8?token=…",\n  "poster_url": "…",\n  "mp4_url": "…",\n  "has_output": true,\n  "expires_at": 1767225600\n}`,
    webhook: `curl -X POST ${origin}/v1/webhooks \\\n  -H "Authorization: Bearer ${key}" \\\n  -H "Content-Type: application/json" \\\n  -d '{"url":"https://cms.example.com/hooks/vostrel","events":["job.completed","job.failed"]}'`,
  };
}

export default function ApiDocsPage() {
  const origin = window.location.origin;
  const s = samples(origin, window.location.hostname);
  return (
    <div className="mx-auto flex w-full max-w-[56rem] flex-col gap-4">
      <header className="flex flex-col gap-2">
        <h1 className="text-2xl font-bold">API Documentation</h1>
        <p className="text-muted">
          Use the platform as a programmatic video + file backend from your own CMS, app or server, with no dashboard. Ingested media are transcoded to adaptive HLS (H.264 and optional AV1,
          AES-encrypted) and played through a token-gated playback URL in any player. An API key can do anything the dashboard does over the tenant API.
        </p>
        <p className="text-sm">
          API base for this install: <code className="font-mono text-accent">{origin}</code>
        </p>
      </header>
      <Section title="1 · Authenticate with an API key">
        <p className="text-sm text-muted">
          Mint keys under{" "}
          <Link className="text-accent underline" to="/app/account-settings">
            Account Settings → API Keys
          </Link>
          ; the secret is shown once. Keys look like <code className="font-mono">vk_live_&lt;id&gt;_&lt;secret&gt;</code> and act for your tenant with full owner access. Send them as a bearer
          token:
        </p>
        <CodeBlock sample={s.auth} />
        <p className="text-sm text-muted">
          Bearer requests need no CSRF token, so server-to-server calls work directly. A revoked or expired key is refused with status 401 and "invalid api key". A sanity check:
        </p>
        <CodeBlock sample={s.me} />
      </Section>
      <Section title="2 · Ingest media">
        <p className="text-sm text-muted">Pull from a plain http(s) URL or a Google Drive share link:</p>
        <CodeBlock sample={s.pull} />
        <p className="text-sm text-muted">Or many at once:</p>
        <CodeBlock sample={s.bulk} />
        <p className="text-sm text-muted">
          Resumable direct upload (tus) is available for browser and native clients. Video ingest needs the <code className="font-mono">stream</code> capability; without it the call is refused
          with 403 <code className="font-mono">stream_not_enabled</code>.
        </p>
      </Section>
      <Section title="3 · Watch transcode progress">
        <p className="text-sm text-muted">
          Poll the asset or the job, subscribe to the server-sent event stream, or (preferred for OTT) register a webhook. Trigger a transcode yourself when automatic transcoding is off:
        </p>
        <CodeBlock sample={s.poll} />
      </Section>
      <Section title="4 · Get a playback link">
        <CodeBlock sample={s.playback} />
        <CodeBlock sample={s.playbackAnswer} />
        <p className="text-sm text-muted">
          <code className="font-mono">url</code> is an AES-encrypted HLS master playlist gated by a signed token that the edge verifies (Ed25519), playable in any HLS player (Shaka Player,
          hls.js, Video.js, Safari). Tokens are bound to the viewer's IP address by default; the operator can unbind a tenant's tokens for CDN-cacheable segments. For a chrome-less public page,
          give the asset a slug (<code className="font-mono">POST /v1/assets/{"{id}"}/slug</code>) and embed <code className="font-mono">{origin}/watch/&lt;slug&gt;</code>.
        </p>
      </Section>
      <Section title="5 · Webhooks (push)">
        <p className="text-sm text-muted">
          Needs the <code className="font-mono">webhooks</code> capability. The secret is returned once and verifies delivery signatures.
        </p>
        <CodeBlock sample={s.webhook} />
        <p className="text-sm text-muted">
          Each delivery carries the header <code className="font-mono">X-Vostrel-Event</code> and is signed with the secret. Events: job.completed, job.failed.
        </p>
      </Section>
      <Section title="6 · Endpoint reference">
        <div className="flex flex-col divide-y divide-line/60">
          {ENDPOINTS.map(([m, p, d]) => (
            <EndpointRow key={m + p} method={m} path={p} description={d} />
          ))}
        </div>
      </Section>
      <Section title="Capabilities">
        <p className="text-sm text-muted">
          The platform operator sets capabilities per tenant. <code className="font-mono">GET /v1/me</code> returns the current set.
        </p>
        <dl className="grid grid-cols-1 gap-x-4 gap-y-1 text-sm sm:grid-cols-[12rem_1fr]">
          <dt className="font-mono">stream</dt>
          <dd className="text-muted">video ingest + transcode + playback (plan-gated)</dd>
          <dt className="font-mono">autotranscode</dt>
          <dd className="text-muted">transcode automatically on ingest</dd>
          <dt className="font-mono">webhooks</dt>
          <dd className="text-muted">webhook subscriptions</dd>
          <dt className="font-mono">rendition_downloads</dt>
          <dd className="text-muted">per-rung MP4 download links</dd>
        </dl>
      </Section>
    </div>
  );
}
