import { Pending } from "../Pending";

export default function PlatformSystem() {
  return <Pending name="PlatformSystem" />;
}
