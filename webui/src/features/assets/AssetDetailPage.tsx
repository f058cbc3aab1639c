import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router";
import { useAuth, hasCapability } from "../../session/auth";
import { useAsync } from "../../hooks/data";
import { Button, Modal, Panel, StatusDot } from "../../components/kit";
import { useConfirm, usePrompt } from "../../components/dialog";
import { useToast } from "../../components/toast";
import { formatBytes } from "../../lib/format";
import { PlayerLoader } from "../../player/PlayerLoader";
import { PageContainer } from "../../components/PageContainer";
import { Select } from "../../components/Select";
import { dateTime } from "../../lib/dates";
import { failureText } from "../../lib/failure";
import { assetApi, transcodeChoices, type Asset, type TranscodeOptions } from "./api";
import { assetDot, transcodeBlocked } from "./format";
import { ShareDialog } from "../myfiles/ShareDialog";
import {
  AssetSettingsPanel,
  AudioTracksPanel,
  DownloadAnalyticsPanel,
  EmbedPanel,
  Facts,
  PlaybackAnalyticsPanel,
  RenditionDownloadsPanel,
  StoragePanel,
  SubtitlesPanel,
} from "./panels";

const linkButton = "inline-flex items-center rounded-md border border-line px-3 py-1.5 text-sm hover:bg-surface-2";

export default function AssetDetailPage() {
  const { id = "" } = useParams();
  const st = useAsync(() => assetApi.get(id), [id]);
  if (st.loading && !st.data) {
    return (
      <div role="status" className="flex items-center gap-2 p-6 text-muted">
        <StatusDot status="running" /> Loading
      </div>
    );
  }
  if (st.error || !st.data) {
    return (
      <div className="flex flex-col items-start gap-3 p-6">
        <p className="text-fail" role="alert">
          ✗ {st.error || "asset not found"}
        </p>
        <Link className={linkButton} to="/app/my-files">
          ← Back to assets
        </Link>
      </div>
    );
  }
  return <AssetView asset={st.data} reload={st.reload} />;
}

function useAssetActions(asset: Asset, reload: () => void) {
  const toast = useToast();
  const confirm = useConfirm();
  const prompt = usePrompt();
  const navigate = useNavigate();
  const [renaming, setRenaming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const rename = async () => {
    const name = await prompt({ title: "Rename asset", defaultValue: asset.name, confirmLabel: "Save" });
    if (name === undefined || name.trim() === "" || name.trim() === asset.name) return;
    setRenaming(true);
    try {
      await assetApi.rename(asset.id, name.trim());
      toast({ kind: "ok", message: "asset renamed" });
      reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "rename failed") });
    } finally {
      setRenaming(false);
    }
  };
  const removeAll = async () => {
    const yes = await confirm({
      title: "Delete everything?",
      danger: true,
      confirmLabel: "Delete all",
      message: (
        <>
          Permanently delete <b className="text-fg">{asset.name}</b> - the source file, ALL transcoded renditions, thumbnails and jobs. This cannot be undone.
        </>
      ),
    });
    if (!yes) return;
    setDeleting(true);
    try {
      await assetApi.remove(asset.id);
      toast({ kind: "ok", message: "asset deleted" });
      navigate("/app/my-files");
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
      setDeleting(false);
    }
  };
  const removeSource = async () => {
    const yes = await confirm({
      title: "Delete source file?",
      danger: true,
      confirmLabel: "Delete source",
      message: (
        <>
          Delete only the original source file of <b className="text-fg">{asset.name}</b>. The transcoded video keeps playing, but you won't be able to re-transcode or download the original. This
          frees source storage.
        </>
      ),
    });
    if (!yes) return;
    setDeleting(true);
    try {
      await assetApi.removeSource(asset.id);
      toast({ kind: "ok", message: "source deleted" });
      reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "delete failed") });
    } finally {
      setDeleting(false);
    }
  };
  return { rename, renaming, removeAll, removeSource, deleting };
}

// What can be chosen for a transcode, once listed (null until then).
function useTranscodeOptions(stream: boolean): TranscodeOptions | null {
  const [options, setOptions] = useState<TranscodeOptions | null>(null);
  useEffect(() => {
    if (stream) void transcodeChoices().then(setOptions);
  }, [stream]);
  return options;
}

function TranscodeControls({ asset, reload, stream, options }: { asset: Asset; reload: () => void; stream: boolean; options: TranscodeOptions | null }) {
  const toast = useToast();
  const [picked, setPicked] = useState("");
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const list = options?.choices ?? [];
  const chosen = list.find((c) => c.value === picked) ?? list[0];
  const blocked = transcodeBlocked(stream) ?? options?.advice;
  const run = async () => {
    if (!chosen) return;
    setAsking(false);
    setBusy(true);
    try {
      await assetApi.transcode(asset.id, chosen);
      toast({ kind: "ok", message: `transcode queued (${chosen.label || chosen.value})` });
      reload();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "transcode failed") });
    } finally {
      setBusy(false);
    }
  };
  if (blocked) {
    return (
      <div className="flex flex-wrap items-center gap-2">
        <Button disabled>Transcode</Button>
        <span className="text-sm text-muted">{blocked}</span>
      </div>
    );
  }
  return (
    <div className="flex flex-wrap items-center gap-2">
      <Select
        ariaLabel="encoding profile"
        fullWidth={false}
        value={chosen?.value ?? ""}
        onChange={setPicked}
        options={list.map((c) => ({ value: c.value, label: c.label, hint: c.hint }))}
        placeholder={options ? "Select…" : "Loading…"}
      />
      <Button disabled={busy || !chosen} onClick={() => (asset.has_output ? setAsking(true) : run())}>
        {busy ? "Queuing…" : "Transcode"}
      </Button>
      <Modal open={asking} onClose={() => setAsking(false)} title="Re-transcode asset">
        <div className="flex flex-col gap-4">
          <p className="text-sm text-muted">
            Re-transcode this asset? This replaces the existing transcode and permanently deletes the previous rendition files. This cannot be undone.
          </p>
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setAsking(false)}>
              Cancel
            </Button>
            <Button variant="danger" disabled={busy} onClick={run}>
              {busy ? "Queuing…" : "Re-transcode"}
            </Button>
          </div>
        </div>
      </Modal>
    </div>
  );
}

function AssetView({ asset, reload }: { asset: Asset; reload: () => void }) {
  const { user } = useAuth();
  const stream = hasCapability(user, "stream");
  if (asset.asset_type === "store") return <StoreFileView asset={asset} reload={reload} stream={stream} />;
  return <StreamView asset={asset} reload={reload} stream={stream} downloads={hasCapability(user, "rendition_downloads")} />;
}

function StoreFileView({ asset, reload, stream }: { asset: Asset; reload: () => void; stream: boolean }) {
  const a = useAssetActions(asset, reload);
  const options = useTranscodeOptions(stream);
  const toast = useToast();
  const [sharing, setSharing] = useState(false);
  const video = (asset.content_type ?? "").toLowerCase().startsWith("video/");
  const download = async () => {
    try {
      const r = await assetApi.storeDownload(asset.id);
      if (r?.url) window.open(r.url, "_blank", "noopener");
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "download failed") });
    }
  };
  return (
    <PageContainer variant="form" className="flex flex-col gap-4">
      <header className="flex flex-col gap-2">
        <Link className="text-sm text-muted hover:text-fg" to="/app/my-files">
          ← Files
        </Link>
        <div className="flex flex-wrap items-center justify-between gap-2">
          <h1 className="min-w-0 break-words text-2xl font-bold">{asset.name}</h1>
          <div className="flex gap-2">
            <Button variant="ghost" disabled={a.renaming} onClick={a.rename}>
              {a.renaming ? "Renaming…" : "Rename"}
            </Button>
            <Button variant="danger" disabled={a.deleting} onClick={a.removeAll}>
              {a.deleting ? "Deleting…" : "Delete"}
            </Button>
          </div>
        </div>
        <p className="font-mono text-xs text-muted">{asset.id}</p>
      </header>
      <Panel title="FILE">
        <Facts
          rows={[
            ["Size", formatBytes(asset.size_bytes ?? 0)],
            ["Type", asset.content_type || "-"],
            ["Downloads", asset.download_count ?? 0],
            ["Views", asset.view_count ?? 0],
            ["Created", dateTime(asset.created_at)],
            ...(asset.expires_at ? ([["Expires", dateTime(asset.expires_at)]] as [string, string][]) : []),
          ]}
        />
      </Panel>
      <div className="flex flex-wrap gap-2">
        <Button onClick={download}>Download</Button>
        <Button variant="ghost" onClick={() => setSharing(true)}>
          Share
        </Button>
        <a className={`${linkButton} min-w-0 max-w-full break-all`} href={`/f/${encodeURIComponent(asset.slug || asset.id)}`} target="_blank" rel="noopener noreferrer">
          /f/{asset.slug || asset.id} ↗
        </a>
      </div>
      {sharing && <ShareDialog item={{ id: asset.id, name: asset.name, asset_type: "store" }} onClose={() => setSharing(false)} />}
      <DownloadAnalyticsPanel asset={asset} />
      {stream && video && (
        <>
          {/* Only with something to choose: profiles that are all passthrough cannot transcode. */}
          {options && options.choices.length > 0 && (
            <Panel title="TRANSCODE">
              <div className="flex flex-col gap-2">
                <p className="text-sm text-muted">Transcode this file into an adaptive-bitrate stream.</p>
                <TranscodeControls asset={{ ...asset, has_output: false }} reload={reload} stream={stream} options={options} />
              </div>
            </Panel>
          )}
          <Link className={linkButton} to="/app/jobs">
            View transcode jobs
          </Link>
        </>
      )}
    </PageContainer>
  );
}

function StreamView({ asset, reload, stream, downloads }: { asset: Asset; reload: () => void; stream: boolean; downloads: boolean }) {
  const a = useAssetActions(asset, reload);
  const transcodeOptions = useTranscodeOptions(stream);
  const toast = useToast();
  const ready = asset.status === "ready";
  const [preparing, setPreparing] = useState(false);
  const downloadSource = async () => {
    setPreparing(true);
    try {
      const r = await assetApi.playback(asset.id);
      if (r?.mp4_url) window.open(r.mp4_url, "_blank", "noopener");
      else toast({ kind: "fail", message: "no source download available yet - re-transcode" });
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "download failed") });
    } finally {
      setPreparing(false);
    }
  };
  return (
    <PageContainer variant="wide" className="flex flex-col gap-4">
      <header className="flex flex-col gap-1">
        <Link className="text-sm text-muted hover:text-fg" to="/app/my-files">
          ← Assets
        </Link>
        <h1 className="flex min-w-0 flex-wrap items-center gap-3 break-words text-2xl font-bold">
          {asset.name}
          <span className="inline-flex items-center gap-1.5 text-sm font-normal text-muted">
            <StatusDot status={assetDot(asset.status)} />
            {asset.status}
          </span>
        </h1>
        <p className="break-all font-mono text-xs text-muted">{asset.id}</p>
        {asset.status === "failed" && asset.error && (
          <p role="alert" className="text-sm text-fail">
            ✗ {asset.error}
          </p>
        )}
      </header>
      <div className="grid gap-4 lg:grid-cols-2">
        <Panel title="METADATA">
          <Facts
            rows={[
              ["Status", asset.status ?? "-"],
              ["Dimensions", asset.width && asset.height ? `${asset.width}×${asset.height}` : "-"],
              ["Duration", asset.duration_secs === null || asset.duration_secs === undefined ? "-" : `${asset.duration_secs}s`],
              ["Video codec", asset.video_codec || "-"],
              ["Audio codec", asset.audio_codec || "-"],
              ["Created", dateTime(asset.created_at)],
            ]}
          />
        </Panel>
        <StoragePanel asset={asset} />
      </div>
      {ready && downloads && <RenditionDownloadsPanel asset={asset} />}
      <div className="flex flex-wrap items-center gap-2 rounded-lg border border-line bg-surface p-3">
        <TranscodeControls asset={asset} reload={reload} stream={stream} options={transcodeOptions} />
        <span className="mx-1 hidden h-6 w-px bg-line sm:inline-block" />
        {ready && (
          <Button variant="ghost" disabled={preparing} onClick={downloadSource}>
            {preparing ? "Preparing…" : "Download source"}
          </Button>
        )}
        <Button variant="ghost" disabled={a.renaming} onClick={a.rename}>
          {a.renaming ? "Renaming…" : "Rename"}
        </Button>
        <Link className={linkButton} to="/app/jobs">
          View jobs
        </Link>
        {asset.has_output && asset.source_key && (
          <Button variant="ghost" disabled={a.deleting} onClick={a.removeSource}>
            Delete source
          </Button>
        )}
        <Button variant="danger" disabled={a.deleting} onClick={a.removeAll}>
          {a.deleting ? "Deleting…" : "Delete all"}
        </Button>
      </div>
      <Panel title="PLAYBACK">
        {ready ? (
          <div className="flex flex-col gap-2">
            <div className="mx-auto w-full max-w-4xl">
              <PlayerLoader assetId={asset.id} analytics />
            </div>
            <p className="text-xs text-muted">Playback requires a completed transcode. If the stream fails to load, queue a TRANSCODE and wait for it to finish.</p>
          </div>
        ) : (
          <p className="text-sm text-muted">Transcode this asset to enable playback.</p>
        )}
      </Panel>
      <AssetSettingsPanel asset={asset} onChange={reload} />
      {ready && (
        <>
          <PlaybackAnalyticsPanel asset={asset} />
          <div className="grid gap-4 lg:grid-cols-2">
            <SubtitlesPanel asset={asset} />
            <AudioTracksPanel asset={asset} />
          </div>
          <EmbedPanel slug={asset.slug} />
        </>
      )}
    </PageContainer>
  );
}
