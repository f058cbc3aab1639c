import { Pending } from "../Pending";

export default function PlatformTenants() {
  return <Pending name="PlatformTenants" />;
}
