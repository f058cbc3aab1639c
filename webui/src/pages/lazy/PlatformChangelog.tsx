import { Pending } from "../Pending";

export default function PlatformChangelog() {
  return <Pending name="PlatformChangelog" />;
}
