import "./session/early";
import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import { domAnimation, LazyMotion } from "motion/react";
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
    {/* The light `m` elements with the animation features alone: the
        layout, drag and projection code of the full components stays out. */}
    <LazyMotion features={domAnimation}>
      <AuthProvider>
        <Suspense fallback={<Loading />}>
          <RouterProvider router={router} />
        </Suspense>
      </AuthProvider>
    </LazyMotion>
  </StrictMode>,
);
