import type { JobEvent } from "./events";
import { isFinished } from "./events";

export interface Job {
  id: string;
  asset_id?: string;
  asset_name?: string;
  status: string;
  progress: number;
  preset?: string;
  error?: string;
}

// What the list shows for a job's asset: its name, or the short id of an
// asset without one.
export const assetLabel = (job: Job) => job.asset_name || (job.asset_id ?? "").slice(0, 8) || "-";

const DOT: Record<string, string> = {
  completed: "ready",
  running: "running",
  processing: "running",
  transcoding: "running",
  failed: "failed",
  canceled: "failed",
  error: "failed",
  queued: "queued",
  pending: "queued",
};
export const jobDot = (status: string) => DOT[status] ?? "idle";

export type LiveMap = Record<string, { progress: number; status: string }>;

export function applyEvent(map: LiveMap, e: JobEvent): LiveMap {
  return { ...map, [e.job_id]: { progress: e.progress, status: e.status } };
}

// The progress bar of a row: its percent and whether it runs.
export function progressOf(job: Job, live?: { progress: number; status: string }): { percent: number; running: boolean } {
  const status = live?.status || job.status;
  if (status === "completed") return { percent: 100, running: false };
  if (status === "failed" || status === "canceled") return { percent: job.progress ?? 0, running: false };
  return { percent: live ? live.progress : job.progress ?? 0, running: true };
}

export function actionsOf(status: string): { cancel: boolean; retry: boolean } {
  return { cancel: !isFinished(status), retry: status === "failed" || status === "canceled" };
}

// Jobs that finished since the last look: each means the rows are stale.
export function newlyFinished(map: LiveMap, seen: Record<string, string>): string[] {
  const out: string[] = [];
  for (const [id, v] of Object.entries(map)) {
    if (isFinished(v.status) && !isFinished(seen[id])) out.push(id);
  }
  return out;
}
