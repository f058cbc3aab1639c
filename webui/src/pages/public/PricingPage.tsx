import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { PlanGrid, type PublicPlan } from "./PlanGrid";

export function PricingPage() {
  const [plans, setPlans] = useState<PublicPlan[]>();
  const [signedIn, setSignedIn] = useState(false);
  useEffect(() => {
    api.publicPlans().then(
      (l) => setPlans(Array.isArray(l) ? l : []),
      () => setPlans([]),
    );
    api.account().then(
      () => setSignedIn(true),
      () => setSignedIn(false),
    );
  }, []);
  return (
    <div className="flex flex-col gap-6 py-6">
      <h1 className="text-4xl font-bold">Pricing</h1>
      <p className="text-muted">Simple, transparent plans.</p>
      <PlanGrid plans={plans} signedIn={signedIn} />
    </div>
  );
}
