// The console's only way to the API: same origin, cookies always sent,
// the CSRF cookie echoed on writes, one shared refresh on a tenant route's
// 401, and the server's error codes turned into sentences (lib/errors.ts).
import { errorSentence } from "./errors";
import { takeEarly } from "../session/early";

export class ApiError extends Error {
  status: number;
  // The server's own error text ("totp_required"), for pages that branch on it.
  code: string;
  // The whole error answer, for the few that carry more (a sign-in's challenge).
  data?: unknown;
  constructor(status: number, message: string, code = message, data?: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

export function readCsrfToken(): string {
  const m = /(?:^|;\s*)vl_csrf=([^;]*)/.exec(document.cookie);
  if (!m) return "";
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

let refreshing: Promise<boolean> | null = null;

export function refreshSession(): Promise<boolean> {
  if (refreshing) return refreshing;
  const p = (async () => {
    try {
      const res = await fetch("/v1/auth/refresh", {
        method: "POST",
        credentials: "include",
        headers: { "X-CSRF-Token": readCsrfToken() },
      });
      // Read the answer to its end: an unread no-store body keeps the
      // request open in the browser.
      await res.text().catch(() => "");
      return res.ok;
    } catch {
      return false;
    }
  })();
  refreshing = p;
  const clear = () => {
    if (refreshing === p) refreshing = null;
  };
  p.then(clear, clear);
  return p;
}

export function isMaintenanceError(e: unknown): e is ApiError {
  return e instanceof ApiError && e.status === 503;
}

// Paths whose 401 is final: the sign-in routes themselves, and the operator
// API, whose session has no renewal (the tenant refresh cannot help it).
function noRenewal(path: string): boolean {
  return path.startsWith("/auth/") || path.startsWith("/platform/");
}

export interface RawBody {
  body: BodyInit;
  contentType: string;
}

export async function apiRequest<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  allowRefresh = true,
  raw?: RawBody,
): Promise<T> {
  const headers: Record<string, string> = {};
  let payload: BodyInit | undefined;
  if (raw) {
    headers["Content-Type"] = raw.contentType;
    payload = raw.body;
  } else if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const m = method.toUpperCase();
  if (m !== "GET" && m !== "HEAD") headers["X-CSRF-Token"] = readCsrfToken();

  // The first GET of a path asked for early takes that answer.
  const early = m === "GET" && allowRefresh && payload === undefined ? await takeEarly(path) : null;
  const res = early ?? (await fetch("/v1" + path, { method: m, headers, body: payload, credentials: "include" }));

  if (res.status === 401 && allowRefresh && !noRenewal(path)) {
    await res.text().catch(() => "");
    if (await refreshSession()) return apiRequest<T>(method, path, body, false, raw);
    throw new ApiError(401, errorSentence("unauthorized", 401), "unauthorized");
  }
  if (res.status < 200 || res.status > 299) {
    let message = "";
    let answer: unknown;
    let reason = "";
    try {
      const data = await res.json();
      if (res.status === 503 && data && data.error === "maintenance") {
        throw new ApiError(503, typeof data.message === "string" && data.message ? data.message : "the platform is undergoing maintenance");
      }
      if (data && data.error !== undefined && data.error !== null && data.error !== "") message = String(data.error);
      if (data && typeof data.message === "string") reason = data.message;
      answer = data;
    } catch (e) {
      if (e instanceof ApiError) throw e;
    }
    throw new ApiError(res.status, errorSentence(message, res.status, reason), message, answer);
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

export const transport = {
  get: <T = unknown>(path: string) => apiRequest<T>("GET", path),
  post: <T = unknown>(path: string, body?: unknown) => apiRequest<T>("POST", path, body),
  postRaw: <T = unknown>(path: string, text: string, contentType: string) =>
    apiRequest<T>("POST", path, undefined, true, { body: text, contentType }),
  postBinary: <T = unknown>(path: string, data: Blob, contentType: string) =>
    apiRequest<T>("POST", path, undefined, true, { body: data, contentType }),
  patch: <T = unknown>(path: string, body: unknown) => apiRequest<T>("PATCH", path, body),
  put: <T = unknown>(path: string, body: unknown) => apiRequest<T>("PUT", path, body),
  del: <T = unknown>(path: string) => apiRequest<T>("DELETE", path),
};
