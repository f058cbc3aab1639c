import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { useToast } from "../../components/toast";
import { failureText } from "../../lib/failure";
import { ChatThread, type Message } from "./ChatThread";
import { playSupportChime, shouldChime } from "./chime";

export default function SupportPage() {
  const toast = useToast();
  const [messages, setMessages] = useState<Message[]>([]);
  const [loading, setLoading] = useState(true);
  const admins = useRef<number | null>(null);
  const load = useCallback(async () => {
    try {
      const list = ((await api.supportMessages()) ?? []) as Message[];
      const n = list.filter((m) => m.sender === "admin").length;
      if (shouldChime(admins.current, n)) playSupportChime();
      admins.current = n;
      setMessages(list);
    } catch {
      // the last thread stays
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
    const t = setInterval(load, 8000);
    return () => clearInterval(t);
  }, [load]);
  const send = async (text: string) => {
    try {
      await api.sendSupportMessage(text);
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "send failed") });
      throw e;
    }
    await load();
  };
  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <header>
        <h1 className="text-2xl font-bold">Support</h1>
        <p className="text-sm text-muted">secure chat with the platform team</p>
      </header>
      <ChatThread messages={messages} own="tenant" onSend={send} loading={loading} placeholder="Message the support team…" />
    </div>
  );
}
