export function NotEnabled({ feature }: { feature: string }) {
  return (
    <div className="flex min-h-[40vh] flex-col items-center justify-center gap-1 text-center">
      <p className="font-semibold">{feature} is not enabled on your plan.</p>
      <p className="text-sm text-muted">Contact your administrator to enable it.</p>
    </div>
  );
}

export default NotEnabled;
