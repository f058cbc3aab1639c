import { useEffect, useState } from "react";
import { hasCapability, useAuth } from "../../session/auth";
import { api } from "../../lib/api";
import { type Folder } from "../../lib/folders";
import { Panel } from "../../components/kit";
import { UploadPanel } from "../../components/upload";

// Files sent here go into the file store, one multipart request each.
export function UploadPage() {
  const { user } = useAuth();
  const [folders, setFolders] = useState<Folder[]>([]);
  const loadFolders = () =>
    api.listFolders().then(
      (l) => setFolders(Array.isArray(l) ? l : []),
      () => setFolders([]),
    );
  useEffect(() => {
    void loadFolders();
  }, []);

  if (!hasCapability(user, "store")) {
    return (
      <div className="flex min-h-[40vh] flex-col items-center justify-center gap-1 text-center">
        <p className="font-semibold">Storage is not enabled on your plan.</p>
        <p className="text-sm text-muted">Contact your administrator to enable uploads.</p>
      </div>
    );
  }

  return (
    <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4">
      <h1 className="text-2xl font-bold">Upload</h1>
      <Panel>
        <UploadPanel folders={folders} onChange={() => void loadFolders()} />
      </Panel>
    </div>
  );
}
