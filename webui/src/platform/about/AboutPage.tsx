import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Markdown, Modal, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { Badge, Field, Head, LoadError, Loading, Note, Page, useAction } from "../../components/platform";
import type { AboutSection } from "../../lib/views";

const MD_HINT = "Safe Markdown: **bold** *italic* `code` [link](url) - list # heading";

export function moved(ids: string[], i: number, dir: -1 | 1): string[] | null {
  const j = i + dir;
  if (j < 0 || j >= ids.length) return null;
  const out = [...ids];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

function Editor({ section, onClose, onSaved }: { section: AboutSection | null; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState({ title: section?.title ?? "", slug: section?.slug ?? "", body: section?.body ?? "" });
  const { busy, run } = useAction();
  const save = async () => {
    const b = { title: f.title, body: f.body, slug: f.slug.trim() || undefined };
    const r = await run(() => (section ? api.platformUpdateAboutSection(section.id, b) : api.platformCreateAboutSection(b)), section ? "section updated" : "section created", "save failed");
    if (r !== undefined) {
      onClose();
      onSaved();
    }
  };
  return (
    <Modal open onClose={onClose} title={section ? "Edit section" : "Add section"}>
      <div className="flex flex-col gap-3">
        <Field label="Title" value={f.title} onChange={(v) => setF({ ...f, title: v })} placeholder="Overview" />
        <Field label="Slug (optional)" value={f.slug} onChange={(v) => setF({ ...f, slug: v })} placeholder="auto from title" />
        <Field label="Body" rows={8} value={f.body} onChange={(v) => setF({ ...f, body: v })} placeholder="Describe this part of the platform in **Markdown**." hint={MD_HINT} />
        {f.body.trim() !== "" && (
          <div>
            <h3 className="font-mono text-xs text-muted">Preview</h3>
            <Markdown source={f.body} className="rounded border border-line p-2 text-sm" />
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={save}>
            {busy ? "Saving…" : section ? "Save changes" : "Create"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default function PlatformAbout() {
  const st = useAsync(() => api.platformAboutSections());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [editing, setEditing] = useState<AboutSection | null | undefined>(undefined);
  const confirm = useConfirm();
  const act = useAction();
  const order = useAction();
  const move = async (i: number, dir: -1 | 1) => {
    if (order.busy) return;
    const ids = moved(rows.map((r) => r.id), i, dir);
    if (!ids) return;
    if ((await order.run(() => api.platformReorderAboutSections(ids), null, "reorder failed")) !== undefined) st.reload();
  };
  const flip = async (s: AboutSection) => {
    const active = s.active !== false;
    if ((await act.run(() => api.platformSetAboutActive(s.id, !active), active ? "section disabled" : "section enabled", "toggle failed")) !== undefined) st.reload();
  };
  const remove = async (s: AboutSection) => {
    if (!(await confirm({ title: "Delete section?", message: `Delete section "${s.title}"? This cannot be undone.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await act.run(() => api.platformDeleteAboutSection(s.id), "section deleted", "delete failed")) !== undefined) st.reload();
  };
  return (
    <Page>
      <Head title="About" sub={`documentation sections · ${rows.length} total`}>
        <Button onClick={() => setEditing(null)}>Add section</Button>
      </Head>
      <Note>These sections power the tenant-facing About page. Reorder them to control the order shown to tenants.</Note>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : st.loading && !st.data ? (
        <Loading />
      ) : rows.length === 0 ? (
        <p className="text-sm text-muted">No sections</p>
      ) : (
        rows.map((s, i) => (
          <Panel key={s.id}>
            <div className="flex flex-wrap items-center justify-between gap-3">
              <div className="flex items-center gap-3">
                <span className="font-mono text-muted">{String(i + 1).padStart(2, "0")}</span>
                <span className="font-medium">{s.title}</span>
                {s.active === false && <Badge tone="warn">disabled</Badge>}
                <span className="font-mono text-xs text-muted">#{s.slug}</span>
              </div>
              <div className="flex gap-2">
                <Button variant="ghost" title="Move up" aria-label="Move up" disabled={i === 0 || order.busy} onClick={() => move(i, -1)}>
                  ↑
                </Button>
                <Button variant="ghost" title="Move down" aria-label="Move down" disabled={i === rows.length - 1 || order.busy} onClick={() => move(i, 1)}>
                  ↓
                </Button>
                <Button variant="ghost" disabled={act.busy} onClick={() => flip(s)}>
                  {s.active === false ? "Enable" : "Disable"}
                </Button>
                <Button variant="ghost" onClick={() => setEditing(s)}>
                  Edit
                </Button>
                <Button variant="ghost" onClick={() => remove(s)}>
                  Delete
                </Button>
              </div>
            </div>
          </Panel>
        ))
      )}
      {editing !== undefined && <Editor section={editing} onClose={() => setEditing(undefined)} onSaved={st.reload} />}
    </Page>
  );
}
