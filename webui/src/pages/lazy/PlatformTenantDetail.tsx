import { Pending } from "../Pending";

export default function PlatformTenantDetail() {
  return <Pending name="PlatformTenantDetail" />;
}
