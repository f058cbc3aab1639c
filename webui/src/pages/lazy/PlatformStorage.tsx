import { Pending } from "../Pending";

export default function PlatformStorage() {
  return <Pending name="PlatformStorage" />;
}
