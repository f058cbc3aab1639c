import { Pending } from "../Pending";

export default function PlatformUsers() {
  return <Pending name="PlatformUsers" />;
}
