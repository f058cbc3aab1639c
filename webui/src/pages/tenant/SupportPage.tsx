import { lazy, Suspense } from "react";
import { Status } from "../../components/kit";

const Support = lazy(() => import("../../features/support/SupportPage"));

export function SupportPage() {
  return (
    <Suspense fallback={<Status>Loading</Status>}>
      <Support />
    </Suspense>
  );
}
