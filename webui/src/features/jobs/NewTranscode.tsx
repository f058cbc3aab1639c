import { useEffect, useState } from "react";
import { Button, Modal } from "../../components/kit";
import { useToast } from "../../components/toast";
import { Select, type SelectOption } from "../../components/Select";
import { failureText } from "../../lib/failure";
import { jobsApi, type Preset, type Profile } from "./api";

// Queues a transcode of one of the tenant's assets: a ladder profile when the
// tenant's profiles can be listed, else one of the built-in presets.
export function NewTranscode({ open, initialAsset, onClose, onQueued }: { open: boolean; initialAsset?: string; onClose: () => void; onQueued: () => void }) {
  const toast = useToast();
  const [assets, setAssets] = useState<SelectOption[] | null>(null);
  const [presets, setPresets] = useState<Preset[]>([]);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [asset, setAsset] = useState(initialAsset ?? "");
  const [choice, setChoice] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!open) return;
    setAsset(initialAsset ?? "");
    setError("");
    jobsApi.assets().then(
      (l) => setAssets((Array.isArray(l) ? l : []).map((a) => ({ value: a.id, label: a.name || a.id.slice(0, 8), hint: a.status }))),
      (e) => {
        setAssets([]);
        setError(failureText(e, "Your assets could not be loaded."));
      },
    );
    jobsApi.presets().then(
      (l) => setPresets(Array.isArray(l) ? l : []),
      () => setPresets([]),
    );
    jobsApi.profiles().then(
      (l) => setProfiles((Array.isArray(l) ? l : []).filter((p) => p.kind === "ladder")),
      () => setProfiles([]),
    );
  }, [open, initialAsset]);

  const options: SelectOption[] = [
    ...profiles.map((p) => ({ value: "profile:" + p.id, label: p.name, hint: `${p.renditions?.length ?? 0} rungs` })),
    ...presets.map((p) => ({ value: "preset:" + p.id, label: p.label || p.id })),
  ];
  const chosen = options.some((o) => o.value === choice) ? choice : options[0]?.value ?? "preset:default";

  const submit = async () => {
    if (!asset) return;
    setBusy(true);
    try {
      const [kind, id] = [chosen.slice(0, chosen.indexOf(":")), chosen.slice(chosen.indexOf(":") + 1)];
      await jobsApi.create(asset, kind === "profile" ? { profile_id: id } : { preset: id });
      toast({ kind: "ok", message: "Transcode queued" });
      onQueued();
      onClose();
    } catch (e) {
      toast({ kind: "fail", message: failureText(e, "transcode failed") });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onClose={onClose} title="New transcode">
      <div className="flex flex-col gap-4">
        {assets === null ? (
          <p className="text-sm text-muted">Loading your assets…</p>
        ) : assets.length === 0 ? (
          <p className="text-sm text-muted">{error || "No assets yet - upload a video first."}</p>
        ) : (
          <Select label="Asset" value={asset} onChange={setAsset} options={assets} placeholder="Choose an asset…" />
        )}
        <Select label="Encoding" value={chosen} onChange={setChoice} options={options.length ? options : [{ value: "preset:default", label: "Default" }]} />
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={busy || !asset} onClick={submit}>
            {busy ? "Queuing…" : "Start transcode"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
