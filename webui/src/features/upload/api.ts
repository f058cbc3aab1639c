import { api } from "../../lib/api";
import { tusUpload } from "./tus";

export interface AssetRow {
  id: string;
  name: string;
  status?: string;
  created_at?: string;
}

// The upload route answers no asset id: the asset appears in the list under
// the file's name once the server has taken the bytes.
export function findUploaded(list: AssetRow[], name: string, since: number, taken: Set<string>): AssetRow | undefined {
  return list.find((a) => a.name === name && !taken.has(a.id) && Date.parse(a.created_at ?? "") >= since - 5000);
}

export const uploadApi = {
  listFolders: () => api.listFolders(),
  recentAssets: () => api.listAssetsPage(20, 0) as Promise<AssetRow[]>,
  upload: tusUpload,
};
