// A small client of the resumable upload route: create, then send the bytes
// in chunks, asking the server for its offset after a failed chunk.
import { readCsrfToken, refreshSession } from "../../lib/transport";

export class TusError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

const B64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

export function uploadMetadata(filename: string, folderId?: string): string {
  const pairs = [`filename ${B64(filename)}`];
  if (folderId) pairs.push(`folder ${B64(folderId)}`);
  return pairs.join(",");
}

// The route's refusals are plain text "CODE: message"; people see the message.
export function refusalText(body: string, status: number): string {
  const text = body.trim();
  const m = /^[A-Z0-9_]+:\s*(.+)$/s.exec(text);
  if (m) return m[1].trim();
  if (text.startsWith("{")) {
    try {
      const j = JSON.parse(text);
      if (j && typeof j.error === "string" && j.error) return j.error;
    } catch {
      // not JSON after all
    }
  }
  return text && text.length < 200 ? text : `upload failed (${status})`;
}

const BASE = "/v1/uploads/";
const CHUNK = 16 << 20;
const TRIES = 3;

async function create(file: Blob & { name?: string }, folderId: string | undefined, retried = false): Promise<string> {
  const res = await fetch(BASE, {
    method: "POST",
    credentials: "include",
    headers: {
      "Tus-Resumable": "1.0.0",
      "Upload-Length": String(file.size),
      "Upload-Metadata": uploadMetadata(file.name || "upload", folderId),
      "X-CSRF-Token": readCsrfToken(),
    },
  });
  if (res.status === 401 && !retried && (await refreshSession())) return create(file, folderId, true);
  if (res.status !== 201) throw new TusError(refusalText(await res.text().catch(() => ""), res.status), res.status);
  const loc = res.headers.get("Location");
  if (!loc) throw new TusError("upload failed (no location)", res.status);
  return new URL(loc, window.location.origin).pathname;
}

async function offsetOf(url: string): Promise<number> {
  const res = await fetch(url, { method: "HEAD", credentials: "include", headers: { "Tus-Resumable": "1.0.0" } });
  if (res.status === 401 && (await refreshSession())) return offsetOf(url);
  if (!res.ok) throw new TusError(`upload failed (${res.status})`, res.status);
  return Number(res.headers.get("Upload-Offset") ?? "0");
}

function patch(url: string, chunk: Blob, offset: number, onSent: (n: number) => void): Promise<number> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("PATCH", url);
    xhr.withCredentials = true;
    xhr.setRequestHeader("Tus-Resumable", "1.0.0");
    xhr.setRequestHeader("Upload-Offset", String(offset));
    xhr.setRequestHeader("Content-Type", "application/offset+octet-stream");
    xhr.upload.onprogress = (ev) => onSent(ev.loaded);
    xhr.onload = () => {
      if (xhr.status === 204) resolve(Number(xhr.getResponseHeader("Upload-Offset") ?? offset + chunk.size));
      else reject(new TusError(refusalText(xhr.responseText, xhr.status), xhr.status));
    };
    xhr.onerror = () => reject(new TusError("network error", 0));
    xhr.send(chunk);
  });
}

export async function tusUpload(file: Blob & { name?: string }, folderId: string | undefined, onProgress: (pct: number) => void): Promise<{ url: string }> {
  const url = await create(file, folderId);
  let offset = 0;
  let failures = 0;
  const report = (n: number) => onProgress(file.size > 0 ? Math.min(100, Math.round((n / file.size) * 100)) : 100);
  while (offset < file.size) {
    const end = Math.min(file.size, offset + CHUNK);
    try {
      offset = await patch(url, file.slice(offset, end), offset, (n) => report(offset + n));
      failures = 0;
    } catch (e) {
      const status = e instanceof TusError ? e.status : 0;
      // A refusal is final; a lost connection or a conflict resumes from the server's offset.
      if ((status !== 0 && status !== 409 && status !== 401 && status < 500) || ++failures >= TRIES) throw e;
      if (status === 401) await refreshSession();
      await new Promise((r) => setTimeout(r, 500 * failures));
      offset = await offsetOf(url);
    }
    report(offset);
  }
  return { url };
}
