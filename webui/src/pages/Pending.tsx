// Shown by pages whose content is not part of this build yet.
export function Pending({ name }: { name: string }) {
  return (
    <div className="flex min-h-[40vh] flex-col items-center justify-center gap-2 text-center" data-pending={name}>
      <p className="font-mono text-xs uppercase tracking-widest text-muted">{name}</p>
      <p className="text-muted">This page is not available in this version of the console yet.</p>
    </div>
  );
}
