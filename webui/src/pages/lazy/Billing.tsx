import { Pending } from "../Pending";

export default function Billing() {
  return <Pending name="Billing" />;
}
