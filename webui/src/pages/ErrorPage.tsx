import { Link, isRouteErrorResponse, useRouteError } from "react-router";

export function ErrorPage({ notFound = false }: { notFound?: boolean }) {
  const err = useRouteError();
  let code = "ERROR";
  let title = "Something went wrong";
  let text = "An unexpected error occurred while rendering this page.";
  if (notFound) {
    code = "404";
    title = "Page not found";
    text = "The page you’re looking for doesn’t exist or has moved.";
  } else if (isRouteErrorResponse(err)) {
    code = String(err.status);
    if (err.status === 404) {
      title = "Page not found";
      text = "The page you’re looking for doesn’t exist or has moved.";
    } else {
      title = err.statusText || title;
      text = typeof err.data === "string" && err.data ? err.data : text;
    }
  }
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-4 p-8 text-center">
      <div className="font-mono text-6xl font-bold text-accent">{code}</div>
      <h1 className="text-2xl font-semibold">{title}</h1>
      <p className="max-w-md text-muted">{text}</p>
      <div className="flex gap-3">
        <Link to="/" className="rounded-md border border-line px-4 py-2 text-sm hover:bg-surface-2">
          Go home
        </Link>
        <button type="button" className="rounded-md bg-accent px-4 py-2 text-sm font-semibold text-black" onClick={() => window.location.reload()}>
          Reload
        </button>
      </div>
    </main>
  );
}

export function NotFoundPage() {
  return <ErrorPage notFound />;
}
