// Answers asked for while the libraries are still being evaluated: the
// session probe on every path but "/", and on the dashboard's paths the
// calls of its first screen (the layout's notices and the bell's inbox; on
// the upload page its folders), so they do not wait for the session's answer
// and a render. The entry imports this module first and the build puts it in
// the runtime chunk, which depends on nothing, so the requests leave before
// React and the router run (or meet the preloads of the same URLs that the
// server sends with the document: src/api/public/console.cpp keeps the same
// list). The transport takes an early answer once, for the first GET of its
// path, and only a plain 200: anything else (401, 503, a dropped connection)
// is asked again, which renews the session and reads maintenance answers.

// An answer not taken by then is stale: the page asks again.
export const EARLY_TTL_MS = 10_000;

// The GET paths asked for at once on a console path.
export function earlyPaths(pathname: string): string[] {
  if (pathname === "/") return [];
  const paths = ["/me"];
  if (pathname === "/app" || pathname.startsWith("/app/")) paths.push("/notifications", "/notifications/inbox");
  if (pathname === "/app" || pathname === "/app/") paths.push("/folders");
  return paths;
}

const pending = new Map<string, Promise<Response | null>>();
let askedAt = 0;

// Sends the early requests of a page (what the module does for the
// document's own path as it loads).
export function askEarly(pathname: string): void {
  pending.clear();
  askedAt = performance.now();
  for (const p of earlyPaths(pathname)) {
    pending.set(p, fetch("/v1" + p, { credentials: "include" }).catch(() => null));
  }
}

if (typeof window !== "undefined") askEarly(window.location.pathname);

// The early answer of path, once; null when there is none to use.
export async function takeEarly(path: string): Promise<Response | null> {
  const p = pending.get(path);
  if (!p) return null;
  pending.delete(path);
  if (performance.now() - askedAt > EARLY_TTL_MS) return null;
  const res = await p;
  return res && res.status === 200 ? res : null;
}
