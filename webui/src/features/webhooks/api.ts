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

export interface Delivery {
  id: string;
  webhook_id: string;
  event_id: string;
  event_type: string;
  status: string;
  attempts: number;
  last_status: number;
  last_error: string;
  next_retry_at: string;
  created_at: string;
}

// A delivery's state in words: the dot, the word and what the receiver last
// answered (its HTTP status, or why nothing was sent).
export function deliveryState(d: Pick<Delivery, "status" | "attempts" | "last_status" | "last_error">): { dot: string; word: string; detail: string } {
  const answer = d.last_status > 0 ? `HTTP ${d.last_status}` : "";
  const detail = [answer, d.last_error].filter(Boolean).join(" · ");
  switch (d.status) {
    case "delivered":
      return { dot: "ok", word: "delivered", detail: answer };
    case "failed":
      return { dot: "queued", word: "failed, retrying", detail };
    case "dead":
      return { dot: "failed", word: "failed", detail };
    default:
      return { dot: "running", word: "pending", detail: "" };
  }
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

export const webhooksApi = {
  list: () => api.listWebhooks() as Promise<Webhook[]>,
  create: api.createWebhook,
  remove: api.deleteWebhook,
  events: () => transport.get<{ events?: EventRow[] }>("/events?limit=50").then((r) => (Array.isArray(r?.events) ? r.events : []) as EventRow[]),
  deliveries: () => transport.get<{ deliveries?: Delivery[] }>("/webhooks/deliveries?limit=50").then((r) => (Array.isArray(r?.deliveries) ? r.deliveries : []) as Delivery[]),
};
