import { api } from "../../lib/api";
import { transport } from "../../lib/transport";

export interface Webhook {
  id: string;
  url: string;
  events: string[];
  active: boolean;
  created_at: string;
}
export interface EventRow {
  id: string;
  type: string;
  payload: unknown;
  created_at: string;
}

export const WEBHOOK_EVENTS = [
  "job.queued",
  "job.running",
  "job.completed",
  "job.failed",
  "asset.ingested",
  "live.started",
  "live.ended",
  "payment.approved",
  "payment.rejected",
];

// Toggling keeps the order in which names were checked.
export function toggleEvent(list: string[], name: string): string[] {
  return list.includes(name) ? list.filter((n) => n !== name) : [...list, name];
}

// The events a subscription receives: every event when its list is empty.
export function matches(hook: Webhook, type: string): boolean {
  return !hook.events || hook.events.length === 0 || hook.events.includes(type);
}

export const webhooksApi = {
  list: () => api.listWebhooks() as Promise<Webhook[]>,
  create: api.createWebhook,
  remove: api.deleteWebhook,
  events: () => transport.get("/events?limit=50").then((r: any) => (Array.isArray(r?.events) ? r.events : []) as EventRow[]),
};
