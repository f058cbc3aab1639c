// Pages whose service is not part of this installation yet.
export function Unavailable({ title }: { title: string }) {
  return (
    <div className="mx-auto flex min-h-[40vh] w-full max-w-[48rem] flex-col items-center justify-center gap-2 text-center">
      <h1 className="text-2xl font-bold">{title}</h1>
      <p className="text-muted">This page is not available yet.</p>
      <p className="text-sm text-muted">Your uploads, jobs and settings are in the other pages of the dashboard.</p>
    </div>
  );
}
