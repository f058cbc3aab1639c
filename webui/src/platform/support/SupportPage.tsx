import { useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { usePolling } from "../../hooks/data";
import { ChatThread } from "../../features/support/ChatThread";
import { playSupportChime } from "../../features/support/chime";
import { useToast } from "../../components/toast";
import { failureText } from "../../lib/failure";
import { Head, Page } from "../../components/platform";
import type { SupportThread } from "../../lib/views";

export function unreadSum(threads: { unread_for_admin?: number }[]): number {
  return threads.reduce((a, t) => a + Number(t.unread_for_admin ?? 0), 0);
}

function Conversation({ thread, onSent }: { thread: SupportThread; onSent: () => void }) {
  const st = usePolling(() => api.platformSupportThread(thread.tenant_id), 8000, [thread.tenant_id]);
  const toast = useToast();
  const messages = Array.isArray(st.data) ? st.data : [];
  return (
    <div className="flex h-full flex-col gap-2">
      <div>
        <h2 className="font-semibold">{thread.tenant_name || "Tenant"}</h2>
        <p className="font-mono text-xs text-muted">{thread.tenant_slug}</p>
      </div>
      <ChatThread
        messages={messages}
        own="admin"
        loading={st.loading && !st.data}
        placeholder="Reply to this tenant…"
        onSend={async (text) => {
          try {
            await api.platformSupportReply(thread.tenant_id, text);
          } catch (e) {
            toast({ kind: "fail", message: failureText(e, "send failed") });
            throw e;
          }
          st.reload();
          onSent();
        }}
      />
    </div>
  );
}

export default function PlatformSupport() {
  const st = usePolling(() => api.platformSupportThreads(), 8000);
  const threads = Array.isArray(st.data) ? st.data : [];
  const [sel, setSel] = useState<string>();
  const last = useRef<number | null>(null);
  useEffect(() => {
    if (!Array.isArray(st.data)) return;
    const sum = unreadSum(st.data);
    if (last.current !== null && sum > last.current) playSupportChime();
    last.current = sum;
  }, [st.data]);
  const current = threads.find((t) => t.tenant_id === sel);
  return (
    <Page>
      <Head title="Support" sub={`tenant conversations · ${threads.length} threads`} />
      <div className="grid min-h-[60vh] gap-4 md:grid-cols-[18rem_1fr]">
        <nav aria-label="Conversations" className="rounded-lg border border-line bg-surface">
          {threads.length === 0 ? (
            <p className="p-4 text-sm text-muted">No conversations yet</p>
          ) : (
            <ul>
              {threads.map((t) => (
                <li key={t.tenant_id}>
                  <button
                    type="button"
                    aria-current={t.tenant_id === sel ? "true" : undefined}
                    onClick={() => setSel(t.tenant_id)}
                    className={`flex w-full flex-col gap-0.5 border-b border-line px-3 py-2 text-left ${t.tenant_id === sel ? "bg-surface-2" : "hover:bg-surface-2"}`}
                  >
                    <span className="flex items-center justify-between">
                      <span className="font-medium">{t.tenant_name}</span>
                      {Number(t.unread_for_admin) > 0 && <span className="rounded-full bg-accent px-1.5 font-mono text-xs text-black">{t.unread_for_admin}</span>}
                    </span>
                    <span className="truncate text-xs text-muted">{t.last_body}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </nav>
        <section className="rounded-lg border border-line bg-surface p-4">
          {current ? <Conversation key={current.tenant_id} thread={current} onSent={st.reload} /> : <p className="text-sm text-muted">Select a conversation</p>}
        </section>
      </div>
    </Page>
  );
}
