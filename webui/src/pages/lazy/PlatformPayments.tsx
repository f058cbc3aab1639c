import { Pending } from "../Pending";

export default function PlatformPayments() {
  return <Pending name="PlatformPayments" />;
}
