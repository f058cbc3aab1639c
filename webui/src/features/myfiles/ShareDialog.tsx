import { useEffect, useId, useRef, useState } from "react";
import { api } from "../../lib/api";
import { Button, Modal } from "../../components/kit";
import { useToast } from "../../components/toast";
import { copyText } from "../../lib/clipboard";
import { failureText } from "../../lib/failure";
import { bbcodeLink, markdownLink, shareBody, shareTargets } from "./logic";

interface ShareState {
  hotlink_enabled: boolean;
  grab_enabled: boolean;
  max_downloads: number | null;
  has_password: boolean;
}

const DEFAULTS: ShareState = { hotlink_enabled: false, grab_enabled: false, max_downloads: null, has_password: false };

export function ShareDialog({ item, onClose }: { item: { id: string; name: string; asset_type: string }; onClose: () => void }) {
  const toast = useToast();
  const [state, setState] = useState<ShareState>(DEFAULTS);
  const [password, setPassword] = useState("");
  const [max, setMax] = useState("");
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const pwId = useId();
  const maxId = useId();
  const shareUrl = api.storeLandingUrl(item.id);
  const dlUrl = api.storeDownloadUrl(item.id);

  useEffect(() => {
    if (item.asset_type !== "store") return;
    let live = true;
    api.getStoreShare(item.id).then(
      (r) => {
        if (!live || !r) return;
        const s: ShareState = {
          hotlink_enabled: !!r.hotlink_enabled,
          grab_enabled: !!r.grab_enabled,
          max_downloads: typeof r.max_downloads === "number" ? r.max_downloads : null,
          has_password: !!r.has_password,
        };
        setState(s);
        setMax(s.max_downloads === null ? "" : String(s.max_downloads));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [item.id, item.asset_type]);

  const copy = async (text: string, ok: string) => {
    toast((await copyText(text)) ? { kind: "ok", message: ok } : { kind: "fail", message: "copy failed" });
  };
  const save = async () => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    try {
      await api.storeShare(item.id, shareBody(state, password, max));
      toast({ kind: "ok", message: "share settings saved" });
      onClose();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "save failed") });
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };
  const pwLabel = state.has_password ? "Password (set - leave blank to keep)" : "Password (leave blank to remove)";
  const field = "rounded-md border border-line bg-bg px-3 py-2 text-sm text-fg";
  const label = "text-xs font-medium uppercase tracking-wider text-muted";
  return (
    <Modal open onClose={onClose} title={`Share - ${item.name}`}>
      <div className="flex flex-col gap-4">
        <div className="flex flex-col gap-1">
          <label htmlFor={pwId} className={label}>
            {pwLabel}
          </label>
          <input
            id={pwId}
            type="text"
            className={field}
            value={password}
            autoComplete="off"
            placeholder={state.has_password ? "leave blank to keep" : "leave blank to remove"}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        <div className="flex flex-col gap-1">
          <label htmlFor={maxId} className={label}>
            Max downloads (blank = unlimited)
          </label>
          <input id={maxId} type="number" min={1} className={field} value={max} placeholder="e.g. 10" onChange={(e) => setMax(e.target.value)} />
        </div>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={state.hotlink_enabled} onChange={(e) => setState((s) => ({ ...s, hotlink_enabled: e.target.checked }))} />
          Allow hotlink embed
        </label>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={state.grab_enabled} onChange={(e) => setState((s) => ({ ...s, grab_enabled: e.target.checked }))} />
          Allow others to grab (save to their account)
        </label>
        <LinkLine title="Share link (public page)" url={shareUrl} onCopy={() => copy(shareUrl, "share link copied")} />
        <LinkLine title="Direct download link" url={dlUrl} onCopy={() => copy(dlUrl, "link copied")} />
        <div className="flex flex-wrap gap-2">
          <Button variant="ghost" onClick={() => copy(markdownLink(item.name, shareUrl), "markdown copied")}>
            Copy markdown
          </Button>
          <Button variant="ghost" onClick={() => copy(bbcodeLink(item.name, shareUrl), "bbcode copied")}>
            Copy BBCode
          </Button>
        </div>
        <div className="flex flex-col gap-1">
          <span className={label}>Share to</span>
          <div className="flex flex-wrap gap-3 text-sm">
            {shareTargets(shareUrl, item.name).map((t) => (
              <a key={t.label} href={t.href} target="_blank" rel="noopener noreferrer" className="text-accent underline">
                {t.label}
              </a>
            ))}
          </div>
        </div>
        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button variant="ghost" onClick={() => window.open(dlUrl, "_blank", "noopener")}>
            Download
          </Button>
          <Button onClick={save} disabled={saving}>
            {saving ? "Saving..." : "Save settings"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

function LinkLine({ title, url, onCopy }: { title: string; url: string; onCopy: () => void }) {
  return (
    <div className="flex flex-col gap-1">
      <span className="text-xs font-medium uppercase tracking-wider text-muted">{title}</span>
      <div className="flex items-center gap-2">
        <code className="min-w-0 flex-1 truncate rounded bg-surface-2 px-2 py-1 font-mono text-xs" title={url}>
          {url}
        </code>
        <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={onCopy} aria-label={`Copy ${title.toLowerCase()}`}>
          Copy
        </Button>
      </div>
    </div>
  );
}
