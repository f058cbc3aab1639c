import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, apiRequest, readCsrfToken } from "../../src/lib/transport";
import { api, storeUpload } from "../../src/lib/api";
import { askEarly, earlyPaths, EARLY_TTL_MS } from "../../src/session/early";

type Call = { url: string; method: string; headers: Record<string, string>; body?: string };
let calls: Call[] = [];

function json(status: number, body: unknown, statusText = "") {
  return new Response(body === undefined ? null : JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json" } });
}

// A fake server: each handler gets the call and answers.
function serve(handler: (c: Call, n: number) => Response | Promise<Response>) {
  let n = 0;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    const c: Call = { url, method: init.method ?? "GET", headers: (init.headers ?? {}) as Record<string, string>, body: init.body as string };
    calls.push(c);
    return handler(c, n++);
  });
}

function clearCookies() {
  for (const c of document.cookie.split(";")) {
    const name = c.split("=")[0].trim();
    if (name) document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  }
}

beforeEach(() => {
  calls = [];
  clearCookies();
});
afterEach(() => vi.unstubAllGlobals());

describe("shared refresh", () => {
  it("two 401s share one refresh and each request is sent again once", async () => {
    let refreshed = false;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    serve(async (c) => {
      if (c.url === "/v1/auth/refresh") {
        await gate;
        refreshed = true;
        return json(200, { ok: true });
      }
      return refreshed ? json(200, { path: c.url }) : json(401, { error: "unauthorized" });
    });
    const a = apiRequest("GET", "/assets");
    const b = apiRequest("GET", "/jobs");
    await vi.waitFor(() => expect(calls.filter((c) => c.url !== "/v1/auth/refresh").length).toBe(2));
    release();
    await expect(a).resolves.toEqual({ path: "/v1/assets" });
    await expect(b).resolves.toEqual({ path: "/v1/jobs" });
    expect(calls.filter((c) => c.url === "/v1/auth/refresh")).toHaveLength(1);
    expect(calls.map((c) => c.url).sort()).toEqual(["/v1/assets", "/v1/assets", "/v1/auth/refresh", "/v1/jobs", "/v1/jobs"]);
  });

  it("a second 401 after the refresh fails with the server's message, no further refresh", async () => {
    serve((c) => (c.url === "/v1/auth/refresh" ? json(200, {}) : json(401, { error: "token revoked" })));
    await expect(apiRequest("GET", "/me")).rejects.toMatchObject({ status: 401, message: "Token revoked.", code: "token revoked" });
    expect(calls.filter((c) => c.url === "/v1/auth/refresh")).toHaveLength(1);
    // The slot is cleared: a later 401 starts a new refresh.
    await expect(apiRequest("GET", "/me")).rejects.toBeInstanceOf(ApiError);
    expect(calls.filter((c) => c.url === "/v1/auth/refresh")).toHaveLength(2);
  });

  it("a failed refresh rejects with 401 unauthorized", async () => {
    serve((c) => (c.url === "/v1/auth/refresh" ? json(401, { error: "no session" }) : json(401, { error: "expired" })));
    await expect(apiRequest("GET", "/account")).rejects.toMatchObject({
      name: "ApiError",
      status: 401,
      message: "Your session has ended. Please sign in again.",
      code: "unauthorized",
    });
  });

  it.each(["/auth/login", "/platform/auth/login"])("a 401 from %s never refreshes", async (path) => {
    serve(() => json(401, { error: "invalid credentials" }));
    await expect(apiRequest("POST", path, { email: "a@b.c" })).rejects.toMatchObject({
      status: 401,
      message: "The email address or password is not right.",
      code: "invalid credentials",
    });
    expect(calls).toHaveLength(1);
  });
});

describe("CSRF header", () => {
  it.each([
    ["GET", false],
    ["HEAD", false],
    ["POST", true],
    ["PUT", true],
    ["PATCH", true],
    ["DELETE", true],
  ])("%s carries the header: %s", async (method, carries) => {
    document.cookie = "other=1";
    document.cookie = "vl_csrf=tok%2Fen%3D";
    serve(() => new Response(null, { status: 204 }));
    await apiRequest(method, "/x");
    if (carries) expect(calls[0].headers["X-CSRF-Token"]).toBe("tok/en=");
    else expect(calls[0].headers).not.toHaveProperty("X-CSRF-Token");
  });

  it("is sent empty on writes without the cookie", async () => {
    serve(() => json(200, {}));
    await apiRequest("POST", "/x");
    expect(calls[0].headers["X-CSRF-Token"]).toBe("");
    expect(calls[0].headers).not.toHaveProperty("Content-Type");
    expect(calls[0].body).toBeUndefined();
  });

  it("reads only the exact cookie name", () => {
    document.cookie = "xvl_csrf=wrong";
    expect(readCsrfToken()).toBe("");
    document.cookie = "vl_csrf=right";
    expect(readCsrfToken()).toBe("right");
  });

  it("the refresh call carries it too", async () => {
    document.cookie = "vl_csrf=abc";
    serve((c) => (c.url === "/v1/auth/refresh" ? json(200, {}) : calls.length > 2 ? json(200, {}) : json(401, {})));
    await apiRequest("GET", "/me");
    expect(calls.find((c) => c.url === "/v1/auth/refresh")!.headers["X-CSRF-Token"]).toBe("abc");
  });
});

describe("error answers", () => {
  it.each([
    [503, { error: "maintenance" }, "the platform is undergoing maintenance"],
    [503, { error: "maintenance", message: "back at noon" }, "back at noon"],
    [503, { error: "upstream down" }, "Upstream down."],
    [500, "not json", "The server could not do that right now. Please try again shortly."],
    [404, { error: "not found" }, "Not found."],
  ])("status %i %j gives %s", async (status, body, message) => {
    serve(() =>
      typeof body === "string" ? new Response(body, { status, statusText: "Internal Server Error" }) : json(status, body, "Status Text"),
    );
    await expect(apiRequest("GET", "/x")).rejects.toMatchObject({ status, message });
  });

  it("204 resolves with nothing and JSON bodies are sent with their type", async () => {
    serve(() => new Response(null, { status: 204 }));
    await expect(apiRequest("PATCH", "/assets/1", { name: "n" })).resolves.toBeUndefined();
    expect(calls[0].headers["Content-Type"]).toBe("application/json");
    expect(calls[0].body).toBe('{"name":"n"}');
  });
});

describe("path values", () => {
  it("are encoded as one segment, so a crafted id cannot reach another route", async () => {
    serve(() => json(200, {}));
    await api.publicPlayback("../../auth/logout");
    await api.getAsset("x/../../api-keys?y=1#z");
    await api.deleteAudioTrack("a b", "c/d");
    await api.platformDeletePlan("pro plan/é");
    expect(calls.map((c) => c.url)).toEqual([
      "/v1/public/watch/..%2F..%2Fauth%2Flogout/playback",
      "/v1/assets/x%2F..%2F..%2Fapi-keys%3Fy%3D1%23z",
      "/v1/assets/a%20b/audio-tracks/c%2Fd",
      "/v1/platform/plans/pro%20plan%2F%C3%A9",
    ]);
  });

  it.each(["", ".", ".."])("refuses the value %j without sending anything", async (v) => {
    serve(() => json(200, {}));
    await expect(api.publicPlayback(v)).rejects.toMatchObject({ status: 400 });
    await expect(api.deleteAsset(v)).rejects.toBeInstanceOf(ApiError);
    expect(calls).toHaveLength(0);
  });

  it("query builders: optional keys, usage forms, encoded values", async () => {
    serve(() => json(200, {}));
    await api.platformUsers({});
    await api.platformUsers({ email: "a+b@c.d", role: "owner" });
    await api.usage({ from: "2026-01-01", to: "2026-02-01" });
    await api.usage();
    await api.library({ type: "video", active: false });
    await api.verifyEmail("a&b=c");
    expect(calls.map((c) => c.url)).toEqual([
      "/v1/platform/users",
      "/v1/platform/users?email=a%2Bb%40c.d&role=owner",
      "/v1/usage?from=2026-01-01&to=2026-02-01",
      "/v1/usage?days=30",
      "/v1/library?type=video&active=0",
      "/v1/auth/verify?token=a%26b%3Dc",
    ]);
  });
});

describe("multipart upload", () => {
  class FakeXHR {
    static last: FakeXHR;
    status = 0;
    responseText = "";
    headers: Record<string, string> = {};
    upload: { onprogress?: (e: any) => void } = {};
    onload?: () => void;
    onerror?: () => void;
    withCredentials = false;
    url = "";
    constructor() {
      FakeXHR.last = this;
    }
    open(_m: string, url: string) {
      this.url = url;
    }
    setRequestHeader(k: string, v: string) {
      this.headers[k] = v;
    }
    send() {}
  }
  beforeEach(() => vi.stubGlobal("XMLHttpRequest", FakeXHR));

  it("reports progress and the answer", async () => {
    document.cookie = "vl_csrf=c1";
    const seen: number[] = [];
    const p = storeUpload(new Blob(["abc"]), "f1", { onProgress: (n) => seen.push(n) });
    const x = FakeXHR.last;
    x.upload.onprogress!({ lengthComputable: true, loaded: 1, total: 3 });
    x.upload.onprogress!({ lengthComputable: false, loaded: 2, total: 0 });
    x.status = 201;
    x.responseText = '{"asset_id":"a1"}';
    x.onload!();
    await expect(p).resolves.toEqual({ asset_id: "a1" });
    expect(seen).toEqual([33]);
    expect(x.headers["X-CSRF-Token"]).toBe("c1");
    expect(x.withCredentials).toBe(true);
  });

  it.each([
    [413, '{"error":"file too large"}', "File too large."],
    [413, '{"error":"storage quota exceeded"}', "Your storage is full. Delete files or upgrade your plan."],
    [502, "<html>bad gateway</html>", "Upload failed (502)."],
    [200, "not json", "bad response"],
  ])("status %i with %s fails with %s", async (status, body, message) => {
    const p = storeUpload(new Blob(["x"]));
    const x = FakeXHR.last;
    x.status = status;
    x.responseText = body;
    x.onload!();
    await expect(p).rejects.toMatchObject({ message, status });
    await expect(p).rejects.not.toBeInstanceOf(ApiError);
  });

  it("a network error has status 0", async () => {
    const p = storeUpload(new Blob(["x"]));
    FakeXHR.last.onerror!();
    await expect(p).rejects.toMatchObject({ message: "The connection was lost. Please try again.", status: 0 });
  });
});

describe("early answers", () => {
  afterEach(() => askEarly("/"));
  it.each([
    ["/", []],
    ["/login", ["/me"]],
    ["/application", ["/me"]],
    ["/app", ["/me", "/notifications", "/notifications/inbox", "/folders"]],
    ["/app/", ["/me", "/notifications", "/notifications/inbox", "/folders"]],
    ["/app/my-files", ["/me", "/notifications", "/notifications/inbox"]],
  ])("%s asks for %j at once", (pathname, paths) => {
    expect(earlyPaths(pathname)).toEqual(paths);
  });

  it("the first GET of a path takes its early 200 once; other answers, later GETs and writes are asked again", async () => {
    let round = 0;
    serve((c) => {
      if (c.url === "/v1/auth/refresh") return json(200, {});
      if (c.url === "/v1/me") return round === 0 ? json(401, { error: "expired" }) : json(200, { user_id: "u" });
      return json(200, { url: c.url, round });
    });
    askEarly("/app");
    expect(calls.map((c) => c.url)).toEqual(["/v1/me", "/v1/notifications", "/v1/notifications/inbox", "/v1/folders"]);
    round = 1;
    await expect(apiRequest("GET", "/folders")).resolves.toEqual({ url: "/v1/folders", round: 0 });
    await expect(apiRequest("GET", "/folders")).resolves.toEqual({ url: "/v1/folders", round: 1 });
    // The early 401 is not taken: the session is asked again.
    await expect(apiRequest("GET", "/me")).resolves.toEqual({ user_id: "u" });
    await expect(apiRequest("POST", "/notifications", {})).resolves.toEqual({ url: "/v1/notifications", round: 1 });
    await expect(apiRequest("GET", "/notifications")).resolves.toEqual({ url: "/v1/notifications", round: 0 });
    expect(calls.map((c) => c.url)).toEqual([
      "/v1/me", "/v1/notifications", "/v1/notifications/inbox", "/v1/folders", "/v1/folders", "/v1/me", "/v1/notifications",
    ]);
  });

  it("an answer not taken in time is asked again", async () => {
    let round = 0;
    serve((c) => json(200, { url: c.url, round }));
    const now = vi.spyOn(performance, "now");
    now.mockReturnValue(1000);
    askEarly("/app");
    round = 1;
    now.mockReturnValue(1000 + EARLY_TTL_MS + 1);
    await expect(apiRequest("GET", "/notifications/inbox")).resolves.toEqual({ url: "/v1/notifications/inbox", round: 1 });
    now.mockRestore();
  });
});
