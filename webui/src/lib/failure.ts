// The sentence a failed action shows: the server's own message, else the
// page's fallback.
export function failureText(e: unknown, fallback: string): string {
  const m = e && typeof e === "object" && "message" in e ? String((e as Error).message ?? "") : "";
  return m.trim() !== "" ? m : fallback;
}
