import { Pending } from "../Pending";

export default function PlatformPlans() {
  return <Pending name="PlatformPlans" />;
}
