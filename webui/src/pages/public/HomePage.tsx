import { useEffect, useState } from "react";
import { Link, Navigate, useNavigate } from "react-router";
import { api } from "../../lib/api";
import { useAuth } from "../../session/auth";
import { Logo, Status } from "../../components/kit";
import { useToast } from "../../components/toast";
import { UploadQueue } from "../../components/upload";
import { PlanGrid, type PublicPlan } from "./PlanGrid";

const FEATURES: [string, string][] = [
  ["Adaptive AV1 + H.264", "Per-title encoding into an adaptive HLS ladder: AV1 where size matters, H.264 where reach does."],
  ["Fast distributed transcoding", "A fleet of transcode workers that grows sideways with your library."],
  ["Secure token-gated delivery", "Edge delivery behind short-lived signed tokens, with hotlink and domain protection."],
  ["Subtitles & multi-audio", "WebVTT captions and alternate audio tracks without re-encoding, right in the player."],
  ["Per-viewer analytics", "Views, watch time, completion, rebuffering and viewer geography for every asset."],
  ["File hosting + sharing", "Any file with public share links, per-quality downloads, QR codes and embeds."],
];

const FAQ: [string, string][] = [
  ["What can I upload?", "Video for adaptive streaming, transcoded to AV1 and H.264 HLS, and any other kind of file. Your plan sets the maximum file size and the storage you have."],
  ["How does sharing work?", "Every asset has a share link and an embeddable player. Anyone with the link can watch or download without an account, while the media itself stays token-gated at the edge."],
  ["Is there a free plan?", "Yes. It works within its storage, transfer and transcode limits, and you can upgrade at any time."],
  ["What are the bandwidth/transfer limits?", "Each plan includes a monthly transfer allowance, shown on the pricing page. It resets every month and you can watch it live on the billing page."],
  ["Do files expire?", "That depends on the plan: paid plans can keep files indefinitely, free-tier files may expire. The expiry is listed with each plan."],
];

function Kicker({ children }: { children: string }) {
  return <p className="font-mono text-xs uppercase tracking-[0.3em] text-accent">{children}</p>;
}

export function HomePage() {
  const { user, loading, ensureBootstrapped } = useAuth();
  const [plans, setPlans] = useState<PublicPlan[]>();
  const toast = useToast();
  const navigate = useNavigate();

  useEffect(() => {
    ensureBootstrapped();
    api.publicPlans().then(
      (l) => setPlans(Array.isArray(l) ? l : []),
      () => setPlans([]),
    );
  }, [ensureBootstrapped]);

  if (loading) return <Status>LOADING</Status>;
  if (user) return <Navigate replace to="/app" />;

  return (
    <div className="flex flex-col gap-20 pb-16">
      <section className="grid items-center gap-10 pt-8 lg:grid-cols-2">
        <div className="flex flex-col gap-6">
          <h1>
            <Logo height={72} />
          </h1>
          <p className="max-w-xl text-lg text-muted">
            Transcode, stream and share video and host any file on one fast platform: AV1 and H.264 adaptive streaming, subtitles, multiple audio tracks and per-viewer analytics.
          </p>
          <div className="flex gap-3">
            <Link to="/signup" className="rounded-md bg-accent px-5 py-2.5 font-semibold text-black">
              Get started
            </Link>
            <Link to="/login" className="rounded-md border border-line px-5 py-2.5 hover:bg-surface-2">
              Log in
            </Link>
          </div>
        </div>
        <UploadQueue
          onSignIn={() => {
            toast({ kind: "info", message: "Log in to upload" });
            navigate("/login");
          }}
        />
      </section>

      <section className="flex flex-col gap-6">
        <Kicker>Why Vostrel</Kicker>
        <h2 className="text-3xl font-bold">Built for video, fast for files</h2>
        <div className="grid gap-4 md:grid-cols-2 lg:grid-cols-3">
          {FEATURES.map(([t, b]) => (
            <div key={t} className="rounded-lg border border-line bg-surface p-5">
              <h3 className="mb-2 font-semibold">{t}</h3>
              <p className="text-sm text-muted">{b}</p>
            </div>
          ))}
        </div>
      </section>

      <section className="flex flex-col gap-6">
        <Kicker>Plans</Kicker>
        <h2 className="text-3xl font-bold">Simple pricing</h2>
        <PlanGrid plans={plans} />
      </section>

      <section className="flex flex-col gap-6">
        <Kicker>FAQ</Kicker>
        <h2 className="text-3xl font-bold">Questions &amp; answers</h2>
        <div className="flex flex-col gap-2">
          {FAQ.map(([q, a]) => (
            <details key={q} className="group rounded-lg border border-line bg-surface px-5 py-3">
              <summary className="flex cursor-pointer list-none items-center justify-between font-medium">
                {q}
                <span className="font-mono text-accent transition group-open:rotate-45">+</span>
              </summary>
              <p className="pt-2 text-sm text-muted">{a}</p>
            </details>
          ))}
        </div>
      </section>
    </div>
  );
}
