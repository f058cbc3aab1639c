export interface Folder {
  id: string;
  name: string;
  parent_id?: string | null;
}

export interface FolderNode extends Folder {
  children: FolderNode[];
}

export function buildFolderTree(folders: Folder[]): FolderNode[] {
  const nodes = new Map<string, FolderNode>();
  for (const f of folders) nodes.set(f.id, { ...f, children: [] });
  const roots: FolderNode[] = [];
  for (const f of folders) {
    const n = nodes.get(f.id)!;
    const parent = f.parent_id ? nodes.get(f.parent_id) : undefined;
    if (parent && parent !== n) parent.children.push(n);
    else roots.push(n);
  }
  const sort = (list: FolderNode[]) => {
    list.sort((a, b) => a.name.localeCompare(b.name));
    list.forEach((c) => sort(c.children));
  };
  sort(roots);
  return roots;
}

export function folderOptions(folders: Folder[], rootLabel = "- root -"): { value: string; label: string }[] {
  const out = [{ value: "", label: rootLabel }];
  const walk = (list: FolderNode[], path: string[], seen: Set<string>) => {
    for (const n of list) {
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      const p = [...path, n.name];
      out.push({ value: n.id, label: p.join(" › ") });
      walk(n.children, p, seen);
    }
  };
  walk(buildFolderTree(folders), [], new Set());
  return out;
}

export function folderDescendants(folders: Folder[], id: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const visit = (fid: string) => {
    if (seen.has(fid)) return;
    seen.add(fid);
    out.push(fid);
    for (const f of folders) if (f.parent_id === fid) visit(f.id);
  };
  visit(id);
  return out;
}
