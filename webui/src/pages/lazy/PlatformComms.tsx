import { Pending } from "../Pending";

export default function PlatformComms() {
  return <Pending name="PlatformComms" />;
}
