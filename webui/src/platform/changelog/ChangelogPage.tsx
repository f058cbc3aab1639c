import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Markdown, Modal, Panel } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { Badge, Check, Field, Head, LoadError, Loading, Note, Page, useAction } from "../../components/platform";
import type { Changelog } from "../../lib/views";

export const MD_HINT = "Safe Markdown: **bold** *italic* `code` [link](url) - list # heading";

function Editor({ entry, onClose, onSaved }: { entry: Changelog | null; onClose: () => void; onSaved: () => void }) {
  const [f, setF] = useState({ version: entry?.version ?? "", title: entry?.title ?? "", body: entry?.body ?? "", published: entry ? !!entry.published : false });
  const { busy, run } = useAction();
  const save = async () => {
    const r = await run(() => (entry ? api.platformUpdateChangelog(entry.id, f) : api.platformCreateChangelog(f)), entry ? "changelog updated" : "changelog created", "save failed");
    if (r !== undefined) {
      onClose();
      onSaved();
    }
  };
  return (
    <Modal open onClose={onClose} title={entry ? "Edit changelog" : "Add changelog"}>
      <div className="flex flex-col gap-3">
        <Field label="Version" value={f.version} onChange={(v) => setF({ ...f, version: v })} placeholder="0.23.0" />
        <Field label="Title" value={f.title} onChange={(v) => setF({ ...f, title: v })} placeholder="What's new" />
        <Field label="Body" rows={8} value={f.body} onChange={(v) => setF({ ...f, body: v })} placeholder={"- Faster uploads\n- New player controls"} hint={MD_HINT} />
        {f.body.trim() !== "" && (
          <div>
            <h3 className="font-mono text-xs text-muted">Preview</h3>
            <Markdown source={f.body} className="rounded border border-line p-2 text-sm" />
          </div>
        )}
        <Check label="Published (visible to tenant users)" checked={f.published} onChange={(v) => setF({ ...f, published: v })} />
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy || f.version.trim() === ""} onClick={save}>
            {busy ? "Saving…" : entry ? "Save changes" : "Create"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default function PlatformChangelog() {
  const st = useAsync(() => api.platformChangelogs());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [editing, setEditing] = useState<Changelog | null | undefined>(undefined);
  const confirm = useConfirm();
  const { busy, run } = useAction();
  const toggle = async (c: Changelog) => {
    const body = { version: c.version, title: c.title, body: c.body, published: !c.published };
    if ((await run(() => api.platformUpdateChangelog(c.id, body), c.published ? "unpublished" : "published", "toggle failed")) !== undefined) st.reload();
  };
  const remove = async (c: Changelog) => {
    if (!(await confirm({ title: "Delete changelog?", message: `Delete the v${c.version} changelog entry? This cannot be undone.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await run(() => api.platformDeleteChangelog(c.id), "deleted", "delete failed")) !== undefined) st.reload();
  };
  return (
    <Page>
      <Head title="Changelog" sub={`release notes · ${rows.length} entries`}>
        <Button onClick={() => setEditing(null)}>Add entry</Button>
      </Head>
      <Note>Write a per-version changelog. Published entries appear to tenant users (via the version label in their sidebar).</Note>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : st.loading && !st.data ? (
        <Loading />
      ) : rows.length === 0 ? (
        <p className="text-sm text-muted">No changelog entries</p>
      ) : (
        rows.map((c) => (
          <Panel key={c.id}>
            <div className="flex flex-wrap items-center justify-between gap-3">
              <div className="flex items-center gap-2">
                <span className="font-mono font-bold">v{c.version}</span>
                <span>{c.title || "-"}</span>
                {!c.published && <Badge tone="warn">draft</Badge>}
              </div>
              <div className="flex gap-2">
                <Button variant="ghost" disabled={busy} onClick={() => toggle(c)}>
                  {c.published ? "Unpublish" : "Publish"}
                </Button>
                <Button variant="ghost" onClick={() => setEditing(c)}>
                  Edit
                </Button>
                <Button variant="ghost" onClick={() => remove(c)}>
                  Delete
                </Button>
              </div>
            </div>
          </Panel>
        ))
      )}
      {editing !== undefined && <Editor entry={editing} onClose={() => setEditing(undefined)} onSaved={st.reload} />}
    </Page>
  );
}
