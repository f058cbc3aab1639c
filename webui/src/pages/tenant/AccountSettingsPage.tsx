import { lazy, Suspense } from "react";
import { Status } from "../../components/kit";

// Kept out of the first load: the two-factor QR code generator comes with it.
const AccountSettings = lazy(() => import("../../features/account/AccountSettings"));

export function AccountSettingsPage() {
  return (
    <Suspense fallback={<Status>Loading</Status>}>
      <AccountSettings />
    </Suspense>
  );
}
