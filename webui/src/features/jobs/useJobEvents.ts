import { useEffect, useRef, useState } from "react";
import { JobEventStream, type SourceLike } from "./events";
import { applyEvent, newlyFinished, type LiveMap } from "./status";

// Live progress while `active`; `generation` reopens the stream (a new job
// is followed only by a stream opened after it was queued). `onStale` runs
// when a job finished since the last look, `onReconnect` before every
// reopening of a dropped stream.
export function useJobEvents(
  active: boolean,
  generation: number,
  onStale: () => void,
  onReconnect: () => Promise<unknown> | void,
): LiveMap {
  const [live, setLive] = useState<LiveMap>({});
  const seen = useRef<Record<string, string>>({});
  const stale = useRef(onStale);
  stale.current = onStale;
  const again = useRef(onReconnect);
  again.current = onReconnect;

  useEffect(() => {
    if (!active || typeof EventSource === "undefined") return;
    const stream = new JobEventStream({
      url: "/v1/jobs/events",
      open: (url) => new EventSource(url, { withCredentials: true }) as unknown as SourceLike,
      onEvent: (e) => setLive((m) => applyEvent(m, e)),
      onReconnect: () => again.current(),
    });
    stream.start();
    return () => stream.stop();
  }, [active, generation]);

  useEffect(() => {
    const done = newlyFinished(live, seen.current);
    const next: Record<string, string> = { ...seen.current };
    for (const [id, v] of Object.entries(live)) next[id] = v.status;
    seen.current = next;
    if (done.length > 0) stale.current();
  }, [live]);

  return live;
}
