import { useEffect, useRef, useState } from "react";
import shaka from "shaka-player/dist/shaka-player.ui";
import "shaka-player/dist/controls.css";
import { api } from "../lib/api";
import type { PlaybackAnswer, PlayerProps } from "./types";
import { renewalDelay, watchedDelta } from "./renewal";
import { endedLiveLabel, sessionTimeBefore } from "./livetime";

shaka.polyfill.installAll();

type Mode = "loading" | "progressive" | "hls";

const RETRY_CODES = new Set([shaka.util.Error.Code.BAD_HTTP_STATUS, shaka.util.Error.Code.HTTP_ERROR, shaka.util.Error.Code.TIMEOUT]);
const MAX_RETRIES = 3;

// A player failure as the player library reports it (shaka.util.Error) or any other throw.
type Failure = { code?: unknown; message?: unknown; severity?: unknown } | null | undefined;

function errorText(thrown: unknown): string {
  const e = thrown as Failure;
  if (e && typeof e === "object" && e.code === shaka.util.Error.Code.BAD_HTTP_STATUS) {
    return "playback unavailable (the stream returned an error - it may need a re-transcode)";
  }
  if (e && typeof e === "object" && typeof e.code === "number") return `playback error (code ${e.code})`;
  if (e && typeof e === "object" && e.message) return String(e.message);
  return "playback failed";
}

const isInterrupted = (e: unknown) => !!e && typeof e === "object" && (e as Failure)?.code === shaka.util.Error.Code.LOAD_INTERRUPTED;

export default function PlayerImpl({ assetId, loader, analytics = true, fill = false }: PlayerProps) {
  const load = loader ?? (() => api.playback(assetId) as Promise<PlaybackAnswer>);
  const loadRef = useRef(load);
  loadRef.current = load;

  const [mode, setMode] = useState<Mode>("loading");
  const [direct, setDirect] = useState<PlaybackAnswer | null>(null);
  const [error, setError] = useState("");
  const [buffering, setBuffering] = useState(true);
  const video = useRef<HTMLVideoElement>(null);
  const container = useRef<HTMLDivElement>(null);
  const critical = useRef("");
  // Beacons name the asset by its id, which the answer gives when the input is a slug.
  const reportId = useRef(assetId);

  // Mode choice per asset.
  useEffect(() => {
    let live = true;
    reportId.current = assetId;
    setMode("loading");
    setDirect(null);
    setError("");
    setBuffering(true);
    loadRef.current().then(
      (a) => {
        if (!live) return;
        if (a?.asset_id) reportId.current = a.asset_id;
        if (a && a.has_output === false && a.source_url) {
          setDirect(a);
          setBuffering(false);
          setMode("progressive");
        } else setMode("hls");
      },
      (e) => {
        if (!live) return;
        setError(errorText(e));
        setBuffering(false);
        setMode("hls");
      },
    );
    return () => {
      live = false;
    };
  }, [assetId]);

  // Adaptive playback with renewal before the signed URL expires.
  useEffect(() => {
    if (mode !== "hls") return;
    const el = video.current;
    const box = container.current;
    if (!el || !box) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let retries = 0;
    let busy = false;
    let player: shaka.Player | null = null;
    let overlay: shaka.ui.Overlay | null = null;
    // Of the live session, for the label once it ends: the seconds before
    // the timeline's start, read from the first media playlist of a load.
    let before: number | null = null;
    let wasLive = false;

    if (!shaka.Player.isBrowserSupported()) {
      setTimeout(() => {
        if (!live) return;
        setError("playback not supported in this browser");
        setBuffering(false);
      }, 0);
      return () => {
        live = false;
      };
    }

    const schedule = (a: PlaybackAnswer) => {
      if (timer) clearTimeout(timer);
      timer = undefined;
      if (a && typeof a.expires_at === "number") {
        timer = setTimeout(() => void run(false), renewalDelay(a.expires_at, Date.now()));
      }
    };

    const run = async (first: boolean) => {
      if (busy || !live || !player) return;
      busy = true;
      try {
        if (first) {
          setBuffering(true);
          setError("");
        }
        const a = await loadRef.current();
        if (!live || !player) return;
        before = null;
        if (first) {
          await player.load(a.url ?? "");
          if (!live) return;
          wasLive = player.isLive() || player.isInProgress();
          for (const s of a.subtitles ?? []) {
            try {
              await player.addTextTrackAsync(s.url, s.lang, "subtitles", "text/vtt", undefined, s.label || s.lang.toUpperCase());
            } catch {
              // a broken track is skipped
            }
          }
          setBuffering(false);
        } else {
          const at = el.currentTime;
          const playing = !el.paused && at > 0;
          await player.load(a.url ?? "");
          if (!live) return;
          wasLive = wasLive || player.isLive() || player.isInProgress();
          if (at > 0) {
            el.currentTime = at;
            if (playing) void el.play().catch(() => {});
          }
        }
        schedule(a);
      } catch (e) {
        if (!live || isInterrupted(e)) return;
        setError(errorText(e));
        if (first) setBuffering(false);
      } finally {
        busy = false;
      }
    };

    (async () => {
      player = new shaka.Player();
      await player.attach(el);
      if (!live) {
        void player.destroy();
        return;
      }
      overlay = new shaka.ui.Overlay(player, box, el);
      // A phone-wide player has no room for every button in one row: the
      // track and speed choices move into the overflow menu there.
      const narrow = box.clientWidth < 480;
      overlay.configure({
        addSeekBar: true,
        controlPanelElements: narrow
          ? ["play_pause", "time_and_duration", "spacer", "mute", "overflow_menu", "fullscreen"]
          : ["play_pause", "time_and_duration", "spacer", "mute", "volume", "captions", "quality", "language", "playback_rate", "fullscreen"],
        overflowMenuButtons: ["captions", "quality", "language", "playback_rate"],
      });
      player.getNetworkingEngine()?.registerResponseFilter((type, resp) => {
        if (before !== null || type !== shaka.net.NetworkingEngine.RequestType.MANIFEST) return;
        before = sessionTimeBefore(new TextDecoder().decode(resp.data));
      });
      // Once a live session has ended the label tells the session's own
      // time, after the overlay's own update of it.
      overlay.getControls()?.addEventListener("timeandseekrangeupdated", () => {
        if (!player || !wasLive || player.isLive() || player.isInProgress() || before === null) return;
        const label = box.querySelector(".shaka-current-time");
        const range = player.seekRange();
        if (!label || !Number.isFinite(range.end)) return;
        const text = endedLiveLabel(el.currentTime, range.end, before);
        if (label.textContent !== text) label.textContent = text;
      });
      player.addEventListener("error", (ev: Event) => {
        const e = (ev as Event & { detail?: { code: number; severity: number } }).detail;
        if (!e) return;
        if (e.severity === shaka.util.Error.Severity.CRITICAL) critical.current = `shaka:${e.code}`;
        if (RETRY_CODES.has(e.code) && retries < MAX_RETRIES) {
          retries++;
          void run(false);
        } else if (!isInterrupted(e)) setError(errorText(e));
      });
      await run(true);
    })().catch((e) => live && setError(errorText(e)));

    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      if (overlay) void overlay.destroy();
      else if (player) void player.destroy();
    };
  }, [mode, assetId]);

  // Viewing report.
  useEffect(() => {
    if (!analytics || mode === "loading") return;
    const el = video.current;
    if (!el) return;
    const session = crypto.randomUUID();
    const start = performance.now();
    let last = el.currentTime || 0;
    let watched = 0;
    let rebuffers = 0;
    let startup = 0;
    critical.current = "";
    const send = () => {
      api
        .beacon({
          asset_id: reportId.current,
          session_id: session,
          position: el.currentTime || 0,
          watched,
          rebuffers,
          startup_ms: startup,
          error: critical.current,
        })
        .catch(() => {});
    };
    const onTime = () => {
      watched += watchedDelta(last, el.currentTime, el.paused);
      last = el.currentTime;
    };
    const onPlaying = () => {
      if (startup === 0) startup = Math.round(performance.now() - start);
    };
    const onWaiting = () => rebuffers++;
    el.addEventListener("timeupdate", onTime);
    el.addEventListener("playing", onPlaying);
    el.addEventListener("waiting", onWaiting);
    window.addEventListener("pagehide", send);
    const tick = setInterval(send, 15000);
    return () => {
      el.removeEventListener("timeupdate", onTime);
      el.removeEventListener("playing", onPlaying);
      el.removeEventListener("waiting", onWaiting);
      window.removeEventListener("pagehide", send);
      clearInterval(tick);
      send();
    };
  }, [analytics, mode, assetId]);

  const frame = fill ? "h-full w-full" : "aspect-video w-full";
  return (
    <div className={`relative bg-black ${frame}`}>
      {mode === "progressive" && direct ? (
        <video
          ref={video}
          className="h-full w-full"
          src={direct.source_url}
          poster={direct.poster_url}
          controls
          playsInline
          crossOrigin="anonymous"
        >
          {(direct.subtitles ?? []).map((s) => (
            <track key={s.url} kind="subtitles" src={s.url} srcLang={s.lang} label={s.label || s.lang.toUpperCase()} />
          ))}
        </video>
      ) : (
        <div ref={container} className="h-full w-full">
          <video ref={video} className="h-full w-full" playsInline crossOrigin="anonymous" />
        </div>
      )}
      {buffering && !error && (
        <div className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center font-mono text-xs tracking-widest text-white/70">BUFFERING…</div>
      )}
      {error && <div role="alert" className="absolute inset-x-0 bottom-0 z-20 bg-fail/90 px-3 py-2 text-sm text-white">{error}</div>}
    </div>
  );
}
