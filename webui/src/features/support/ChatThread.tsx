import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/kit";
import { shortDateTime } from "../../lib/dates";

export interface Message {
  id: string;
  sender: string;
  body: string;
  created_at: string;
  author_name?: string;
  author_email?: string;
}

export function authorOf(m: Message): string {
  if (m.sender === "admin") return "Support";
  return m.author_name || m.author_email || "Tenant";
}

export function ChatThread({
  messages,
  own,
  onSend,
  loading,
  disabled = false,
  placeholder = "Type a message…",
}: {
  messages: Message[];
  own: string;
  onSend: (text: string) => Promise<void>;
  loading: boolean;
  disabled?: boolean;
  placeholder?: string;
}) {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length]);
  const send = async () => {
    const t = text.trim();
    if (t === "" || sending) return;
    setSending(true);
    try {
      await onSend(t);
      setText("");
    } catch {
      // the page reports it; the text stays
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="flex flex-col gap-3">
      <div ref={area} className="flex h-[50vh] min-h-64 flex-col gap-2 overflow-y-auto rounded-lg border border-line bg-surface p-3" aria-live="polite">
        {loading && messages.length === 0 ? (
          <p className="m-auto text-sm text-muted">Loading…</p>
        ) : messages.length === 0 ? (
          <p className="m-auto text-sm text-muted">No messages yet - start the conversation</p>
        ) : (
          messages.map((m) => (
            <div key={m.id} className={`flex max-w-[85%] flex-col gap-0.5 ${m.sender === own ? "self-end items-end" : "self-start items-start"}`}>
              <div className={`whitespace-pre-wrap wrap-anywhere rounded-lg px-3 py-2 text-sm ${m.sender === own ? "bg-accent/15" : "bg-surface-2"}`}>{m.body}</div>
              <div className="font-mono text-xs text-muted">
                {authorOf(m)} · {shortDateTime(m.created_at)}
              </div>
            </div>
          ))
        )}
      </div>
      <div className="flex items-end gap-2">
        <textarea
          rows={2}
          maxLength={4000}
          aria-label="Message"
          placeholder={placeholder}
          value={text}
          disabled={sending || disabled}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
          className="min-w-0 flex-1 resize-none rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg outline-none focus:border-accent disabled:opacity-50"
        />
        <Button disabled={sending || disabled || text.trim() === ""} onClick={send}>
          {sending ? "Sending…" : "Send"}
        </Button>
      </div>
    </div>
  );
}
