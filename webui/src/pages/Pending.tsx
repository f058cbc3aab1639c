// Shown by pages whose content is not part of this build yet. `name` is for
// tests and tools only (data-pending); people read a plain sentence.
export function Pending({ name, title }: { name: string; title?: string }) {
  return (
    <div className="flex min-h-[40vh] flex-col items-center justify-center gap-2 text-center" data-pending={name}>
      {title && <h1 className="text-lg font-semibold text-fg">{title}</h1>}
      <p className="text-muted">This page is coming soon.</p>
    </div>
  );
}
