import { Pending } from "../Pending";

export default function Notifications() {
  return <Pending name="Notifications" />;
}
