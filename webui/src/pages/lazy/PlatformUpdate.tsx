import { Pending } from "../Pending";

export default function PlatformUpdate() {
  return <Pending name="PlatformUpdate" />;
}
