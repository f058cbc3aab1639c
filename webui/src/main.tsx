import "./session/early";
import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import "./index.css";
import { AuthProvider } from "./session/auth";
import { routes } from "./routes";

const router = createBrowserRouter(routes);

function Loading() {
  return (
    <div role="status" className="flex min-h-screen items-center justify-center font-mono text-sm tracking-widest text-muted">
      Loading
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AuthProvider>
      <Suspense fallback={<Loading />}>
        <RouterProvider router={router} />
      </Suspense>
    </AuthProvider>
  </StrictMode>,
);
