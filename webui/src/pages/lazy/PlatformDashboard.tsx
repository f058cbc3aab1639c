import { Pending } from "../Pending";

export default function PlatformDashboard() {
  return <Pending name="PlatformDashboard" />;
}
