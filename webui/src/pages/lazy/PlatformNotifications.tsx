import { Pending } from "../Pending";

export default function PlatformNotifications() {
  return <Pending name="PlatformNotifications" />;
}
