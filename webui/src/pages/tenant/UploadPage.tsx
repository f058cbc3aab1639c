import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import type { Folder } from "../../lib/folders";
import { Panel } from "../../components/kit";
import { UploadPanel } from "../../components/upload";

export function UploadPage() {
  const [folders, setFolders] = useState<Folder[]>([]);
  useEffect(() => {
    api.listFolders().then(
      (l) => setFolders(Array.isArray(l) ? l : []),
      () => setFolders([]),
    );
  }, []);
  return (
    <div className="mx-auto w-full max-w-[48rem]">
      <Panel title="Upload">
        <UploadPanel folders={folders} />
      </Panel>
    </div>
  );
}
