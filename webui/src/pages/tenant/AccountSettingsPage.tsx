import { Pending } from "../Pending";

export function AccountSettingsPage() {
  return <Pending name="AccountSettingsPage" />;
}
