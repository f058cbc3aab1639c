import { Pending } from "../Pending";

export default function PlatformPatreon() {
  return <Pending name="PlatformPatreon" />;
}
