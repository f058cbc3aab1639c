import { useState } from "react";
import { api } from "../../lib/api";
import { useAsync } from "../../hooks/data";
import { Button, Modal } from "../../components/kit";
import { useConfirm } from "../../components/dialog";
import { DataTable, type Column } from "../../components/DataTable";
import { Badge, Check, Field, Head, LoadError, Note, Page, SelectField, useAction } from "../../components/platform";
import { newRung, renditionSummary, rungForSend, toggleCodec, type Rung } from "../logic";
import type { EncodingProfile } from "../../lib/views";

const CODECS: [string, string, string][] = [
  ["h264", "H.264", "21"],
  ["av1", "AV1", "30"],
];
const created = (s?: string) => {
  const d = s ? new Date(s) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(undefined, { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit" }) : "-";
};

function RungEditor({ rungs, onChange }: { rungs: Rung[]; onChange: (r: Rung[]) => void }) {
  const set = (i: number, patch: Partial<Rung>) => onChange(rungs.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div className="flex flex-col gap-3">
      {rungs.length === 0 && <p className="text-sm text-muted">No rungs - add at least one.</p>}
      {rungs.map((r, i) => (
        <fieldset key={r.key ?? i} className="flex flex-col gap-2 rounded border border-line p-3">
          <legend className="px-1 font-mono text-xs text-muted">Rung {i + 1}</legend>
          <div className="grid grid-cols-[1fr_6rem_6rem_auto] items-end gap-2">
            <Field label="Name" value={r.name} onChange={(v) => set(i, { name: v })} placeholder="1080p" />
            <Field label="Height" type="number" min={1} value={String(r.height)} onChange={(v) => set(i, { height: Number(v) })} />
            <Field label="Audio" value={r.audio_bitrate} onChange={(v) => set(i, { audio_bitrate: v })} placeholder="128k" />
            <button type="button" title="Remove rung" aria-label="Remove rung" className="mb-1 rounded border border-line px-2 py-1" onClick={() => onChange(rungs.filter((_, j) => j !== i))}>
              ✕
            </button>
          </div>
          <div className="flex flex-wrap items-end gap-4">
            <div className="flex gap-3" role="group" aria-label="Codecs">
              {CODECS.map(([c, l]) => (
                <Check key={c} label={l} checked={r.codecs.includes(c)} onChange={() => set(i, { codecs: toggleCodec(r.codecs, c) })} />
              ))}
            </div>
            <SelectField label="Quality" value={r.quality_mode} onChange={(v) => set(i, { quality_mode: v })} options={[["crf", "CRF"], ["bitrate", "Bitrate"]]} />
          </div>
          {r.quality_mode === "crf" ? (
            <div className="flex flex-wrap gap-2">
              {CODECS.filter(([c]) => r.codecs.includes(c)).map(([c, l, ph]) => (
                <Field
                  key={c}
                  label={`${l} CRF`}
                  type="number"
                  min={0}
                  value={r.crf[c] === undefined ? "" : String(r.crf[c])}
                  placeholder={ph}
                  onChange={(v) => {
                    const crf = { ...r.crf };
                    if (v === "") delete crf[c];
                    else crf[c] = Number(v);
                    set(i, { crf });
                  }}
                />
              ))}
              <Field label="Max bitrate (VBV)" value={r.max_bitrate} onChange={(v) => set(i, { max_bitrate: v })} placeholder="5000k" />
            </div>
          ) : (
            <Field label="Video bitrate" value={r.video_bitrate} onChange={(v) => set(i, { video_bitrate: v })} placeholder="2500k" />
          )}
        </fieldset>
      ))}
      <Button variant="ghost" className="self-start" onClick={() => onChange([...rungs, newRung()])}>
        + Add rung
      </Button>
    </div>
  );
}

function Editor({ profile, onClose, onSaved }: { profile: EncodingProfile | null; onClose: () => void; onSaved: () => void }) {
  const kind = profile?.kind ?? "ladder";
  const [name, setName] = useState<string>(profile?.name ?? "");
  const [perTitle, setPerTitle] = useState<boolean>(profile ? !!profile.per_title : true);
  const [rungs, setRungs] = useState<Rung[]>(() => (profile?.renditions ?? []).map((r) => ({ ...newRung(), ...r, key: Math.random().toString(36).slice(2) })));
  const { busy, run, toast } = useAction();
  const save = async () => {
    if (!name.trim()) return toast({ kind: "fail", message: "profile name is required" });
    if (kind === "ladder" && rungs.length === 0) return toast({ kind: "fail", message: "ladder profiles need at least one rung" });
    if (rungs.some((r) => !r.name.trim())) return toast({ kind: "fail", message: "all rungs must have a name" });
    const body = { name: name.trim(), kind, renditions: rungs.map(rungForSend), per_title: perTitle };
    const r = await run(() => (profile ? api.platformUpdateProfile(profile.id, body) : api.platformCreateProfile(body)), profile ? "profile updated" : "profile created", "save failed");
    if (r !== undefined) {
      onClose();
      onSaved();
    }
  };
  return (
    <Modal open onClose={onClose} title={profile ? `Edit "${profile.name}"` : "New profile"}>
      <div className="flex flex-col gap-3">
        <Field label="Name" value={name} onChange={setName} placeholder="My HD ladder" />
        {kind === "ladder" && (
          <>
            <Check label="Instant per-title" checked={perTitle} onChange={setPerTitle} />
            <Note>Content-aware bitrate scaling - simple clips encode smaller without quality loss. On by default.</Note>
          </>
        )}
        {kind === "passthrough" ? (
          <Note>Passthrough is now a per-tenant live capability (Tenants → Capabilities), not a VOD profile. This legacy passthrough profile is kept for compatibility.</Note>
        ) : (
          <Note>A VOD encoding profile produces multiple quality renditions (ABR ladder) - viewers get the best quality their connection supports.</Note>
        )}
        {kind === "ladder" && (
          <>
            <h3 className="font-semibold">
              Rungs <span className="text-xs font-normal text-muted">e.g. 720p · 2500k · 128k</span>
            </h3>
            <RungEditor rungs={rungs} onChange={setRungs} />
          </>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={save}>
            {busy ? "Saving…" : profile ? "Save changes" : "Create"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default function PlatformProfiles() {
  const st = useAsync(() => api.platformProfiles());
  const rows = Array.isArray(st.data) ? st.data : [];
  const [editing, setEditing] = useState<EncodingProfile | null | undefined>(undefined);
  const confirm = useConfirm();
  const { run } = useAction();
  const remove = async (p: EncodingProfile) => {
    if (!(await confirm({ title: "Delete profile?", message: `Delete profile "${p.name}"? This cannot be undone.`, confirmLabel: "Delete", danger: true }))) return;
    if ((await run(() => api.platformDeleteProfile(p.id), `"${p.name}" deleted`, "delete failed")) !== undefined) st.reload();
  };
  const columns: Column<EncodingProfile>[] = [
    {
      key: "name",
      label: "Name",
      render: (r) => (
        <span className="inline-flex items-center gap-2">
          {r.name}
          {r.is_default && (
            <Badge tone="accent" title="Global default - used when a tenant has no default profile assigned">
              DEFAULT
            </Badge>
          )}
        </span>
      ),
    },
    { key: "renditions", label: "Renditions", render: renditionSummary },
    { key: "rungs", label: "Rungs", align: "right", render: (r) => (r.kind === "passthrough" ? "-" : String((r.renditions ?? []).length)) },
    { key: "created_at", label: "Created", render: (r) => created(r.created_at) },
    {
      key: "actions",
      label: "Actions",
      render: (r) => (
        <span className="flex gap-2">
          <Button variant="ghost" onClick={() => setEditing(r)}>
            Edit
          </Button>
          <Button variant="ghost" onClick={() => remove(r)}>
            Delete
          </Button>
        </span>
      ),
    },
  ];
  return (
    <Page>
      <Head title="Profiles" sub={`encoding profiles · ${rows.length} total`}>
        <Button onClick={() => setEditing(null)}>New profile</Button>
      </Head>
      <Note>
        Encoding profiles are platform-managed. Tenants select from these; assign a per-tenant default in each tenant's detail page. Until you create a profile here, transcodes use the built-in adaptive ladder automatically - tenants see no profile picker.
      </Note>
      {st.error ? (
        <LoadError error={st.error} onRetry={st.reload} />
      ) : !st.loading && rows.length === 0 ? (
        <section className="flex flex-col items-center gap-2 rounded-lg border border-line bg-surface p-8 text-center">
          <h2 className="font-semibold">No transcode profiles yet</h2>
          <p className="max-w-xl text-sm text-muted">
            Create your first encoding profile to make custom rendition ladders available to tenants. Until then, every transcode uses the built-in adaptive ladder - nothing is broken, profiles are optional.
          </p>
          <Button onClick={() => setEditing(null)}>Create first profile</Button>
        </section>
      ) : (
        <DataTable columns={columns} rows={rows} loading={st.loading && !st.data} emptyText="NO PROFILES" />
      )}
      {editing !== undefined && <Editor profile={editing} onClose={() => setEditing(undefined)} onSaved={st.reload} />}
    </Page>
  );
}
