// The session probe, sent while the libraries are still being evaluated.
// The entry imports this module first and the build puts it in the runtime
// chunk, which depends on nothing, so the request leaves before React and the
// router run. Only a plain 200 is taken from it: anything else (401, 503,
// a dropped connection) is asked again through the transport, which renews
// the session and reads maintenance answers.
// Whether a page wants the tenant session: not the public home page (it asks
// on demand), and not the operator console, which has its own session and
// must not ask for (or try to renew) a tenant's.
export function wantsTenantSession(pathname: string): boolean {
  return pathname !== "/" && pathname !== "/platform" && !pathname.startsWith("/platform/");
}

let early: Promise<Response | null> | null =
  typeof window !== "undefined" && wantsTenantSession(window.location.pathname)
    ? fetch("/v1/me", { credentials: "include" }).catch(() => null)
    : null;

// The early answer's body, once; null when there is none to use.
export async function takeEarlySession<T>(): Promise<T | null> {
  const p = early;
  early = null;
  if (!p) return null;
  const res = await p;
  if (!res || res.status !== 200) return null;
  try {
    return (await res.json()) as T;
  } catch {
    return null;
  }
}
