import { Pending } from "../Pending";

export default function PlatformBilling() {
  return <Pending name="PlatformBilling" />;
}
